// Radio-off task: "test_stop", repeated every 101 ticks, at most five times.
#include "runners/radio_off_runner.h"

#include <cstring>

#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

// This is the task's only waiting state; answers that arrive in any other state are dropped.
enum RadioOffStatus : int32_t {
  RADIO_OFF_WAITING = 1,  // "test_stop" sent
};

// No confirmation within 101 ticks: the request again, five at the most.
constexpr RepeatedRequest kStop = {RADIO_OFF_WAITING, 100, 5, -12, "device not response to radio off"};

}  // namespace

void initRadioOffRunner(RadioOffRunner* runner) {
  initRunnerRecord(runner, radioOffRunnerOnTimer);
  runner->head.onTestResponse = radioOffRunnerOnTestResponse;
}

void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "radioOff");
  runner->queryCount = 0;
}

int32_t radioOffRunnerOnTimer(void* userData) {
  auto* runner = static_cast<RadioOffRunner*>(userData);
  RunnerHead* head = &runner->head;
  // A request goes out only when repeatRequestTick returns REPEAT_SEND; kStop supplies the limits
  // it applies.
  if (repeatRequestTick(head, &kStop, &runner->queryCount) == REPEAT_SEND) {
    requestClientTestOper(head->target, "test_stop");
  }
  return head->result;
}

void radioOffRunnerOnTestResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<RadioOffRunner*>(userData)->head;
  if (head->status != RADIO_OFF_WAITING) return;
  // acceptTestAnswer takes two texts, one for a refused answer and one for an unparsable one. When
  // it returns false, the task is not completed here.
  if (!acceptTestAnswer(head, text, "停止TX失败！", "response parse error")) return;
  consoleLine("%ld: stop radio OK", static_cast<long>(currentMSecsSinceEpoch()));
  // The outcome is prepared with code 1 and then submitted at once, because confirming the stop is
  // the whole task.
  presetRunner(head, 1, "停止TX成功");
  submitRunner(head);
}
