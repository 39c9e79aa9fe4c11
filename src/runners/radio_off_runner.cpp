// Radio-off task: "test_stop", repeated every 101 ticks, at most five times.
#include "runners/radio_off_runner.h"

#include <cstring>

#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

namespace {

const char* const kOperation = "test_stop";
const char* const kNoResponse = "device not response to radio off";
const char* const kStopped = "停止TX成功";

}  // namespace

void initRadioOffRunner(RadioOffRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = radioOffRunnerOnTimer;
  runner->head.onTestResponse = radioOffRunnerOnTestResponse;
}

void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "radioOff");
  runner->queryCount = 0;
}

int32_t radioOffRunnerOnTimer(void* userData) {
  auto* runner = static_cast<RadioOffRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    requestClientTestOper(head->target, kOperation);
    switchRunnerStatus(head, RADIO_OFF_WAITING);
    runner->queryCount += 1;
  } else if (head->status == RADIO_OFF_WAITING && head->ticks > kRadioOffResendTicks) {
    runner->queryCount += 1;
    if (runner->queryCount > kRadioOffMaxQueries) {
      abortRunner(head, -12, kNoResponse);
    } else {
      requestClientTestOper(head->target, kOperation);
      head->ticks = 0;
    }
  }
  return head->result;
}

void radioOffRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<RadioOffRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != RADIO_OFF_WAITING) return;
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) {
    consoleLine("%ld: stop radio OK", static_cast<long>(currentMSecsSinceEpoch()));
    presetRunner(head, 1, kStopped);
    submitRunner(head);
    return;
  }
  consoleLine("  ERR: un-expect device response - %s", text);
  if (parsed) {
    abortRunner(head, -2, "停止TX失败！");
  } else {
    abortRunner(head, -1, "response parse error");
  }
}
