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
#include "runners/device_task.h"

namespace {

constexpr RepeatedRequest kInit = {PREPARE_WAITING, kPrepareResendTicks, kPrepareMaxQueries, -12,
                                   "device not ready for test"};

}  // namespace

void initPrepareRunner(PrepareRunner* runner) {
  initRunnerRecord(runner, prepareRunnerOnTimer);
  runner->head.onTestResponse = prepareRunnerOnTestResponse;
}

void startPrepareRunner(PrepareRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "prepare");
  runner->queryCount = 0;
}

int32_t prepareRunnerOnTimer(void* userData) {
  auto* runner = static_cast<PrepareRunner*>(userData);
  RunnerHead* head = &runner->head;
  RepeatTick tick = repeatRequestTick(head, &kInit, &runner->queryCount);
  // Every request after the first is counted on the console.
  if (tick != REPEAT_IDLE && runner->queryCount > 1) consoleLine("runner->queryCount = %d", runner->queryCount);
  if (tick == REPEAT_SEND) requestClientTestOper(head->target, "test_dev_init");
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
    completeRunner(head, nullptr);
  }
  cJSON_Delete(json);
}
