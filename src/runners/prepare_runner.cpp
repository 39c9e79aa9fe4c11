// Prepare task: "test_dev_init" until the device answers "status": "done".
//
// The device answers with "VALUE:" and a JSON object while it initialises;
// any "status" text other than "done" means "not yet", and the request is
// repeated at the next re-send limit. An answer that is no such object is a
// protocol fault and ends the task.
#include "runners/prepare_runner.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

namespace {

const char* const kOperation = "test_dev_init";
const char* const kNotReady = "device not ready for test";

void sendInit(PrepareRunner* runner) { requestClientTestOper(runner->head.target, kOperation); }

}  // namespace

void initPrepareRunner(PrepareRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = prepareRunnerOnTimer;
  runner->head.onTestResponse = prepareRunnerOnTestResponse;
}

void startPrepareRunner(PrepareRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "prepare");
  runner->queryCount = 0;
}

int32_t prepareRunnerOnTimer(void* userData) {
  auto* runner = static_cast<PrepareRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    sendInit(runner);
    switchRunnerStatus(head, PREPARE_WAITING);
    runner->queryCount = 1;
  } else if (head->status == PREPARE_WAITING && head->ticks > kPrepareResendTicks) {
    runner->queryCount += 1;
    consoleLine("runner->queryCount = %d", runner->queryCount);
    if (runner->queryCount > kPrepareMaxQueries) {
      abortRunner(head, -12, kNotReady);
    } else {
      sendInit(runner);
      head->ticks = 0;
    }
  }
  return head->result;
}

void prepareRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<PrepareRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != PREPARE_WAITING) return;
  TestResponse answer;
  if (!parseTestResponse(text, &answer)) {
    abortRunner(head, -1, "response parse error");
    return;
  }
  if (!answer.ok) {
    abortRunner(head, -2, "device failed operation");
    return;
  }
  consoleLine("%ld: got response '%s'", static_cast<long>(currentMSecsSinceEpoch()), answer.json);
  cJSON* json = cJSON_Parse(answer.json);
  if (json == nullptr) {
    abortRunner(head, -1, "json parse error");
    return;
  }
  const cJSON* status = cJSON_GetObjectItem(json, "status");
  if (!cJSON_IsString(status)) {
    abortRunner(head, -1, "device status expected!");
  } else if (strcmp(status->valuestring, "done") == 0) {
    formatText(head->reply, sizeof(head->reply), "%s OK", head->session);
    switchRunnerStatus(head, RUNNER_OK);
    head->result = 1;
  }
  cJSON_Delete(json);
}
