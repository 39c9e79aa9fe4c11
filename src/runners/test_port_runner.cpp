// Data port check: "mcurate" request, answer, next request, until the run
// has its samples; each request has its own time limit.
#include "runners/test_port_runner.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/fab_answer.h"

// These are running sums of the rx and tx counts over one run. finishRun turns them into averages,
// and they are cleared both at the start of a run and after it ends.
int32_t average_rx = 0;
int32_t average_tx = 0;

namespace {

enum TestPortStatus : int32_t {
  TEST_PORT_WAITING = 1,
};

// Each "mcurate" request has its own time limit.
constexpr RunnerWait kAnswer = {TEST_PORT_WAITING, kTestPortAnswerTicks, -12, "device not response to fab-oper", false};

const char* const kStatusWrong = "rxStatus or txStatus wrong!";

// A member that is missing or not a number reads as 0, so a missing rxstatus or txstatus counts as
// a good status.
int32_t numberMember(const cJSON* json, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(json, name);
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

// A device reporting huge counts must not wrap the sums around.
int32_t addSaturating(int32_t sum, int32_t value) {
  // The sum is computed in 64 bits and clamped, so INT32_MAX - 5 plus 10 stays at INT32_MAX
  // instead of wrapping negative.
  int64_t total = static_cast<int64_t>(sum) + value;
  if (total > INT32_MAX) return INT32_MAX;
  if (total < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(total);
}

void finishRun(TestPortRunner* runner) {
  RunnerHead* head = &runner->head;
  consoleLine("test port ok !!!!!!!!!!!!!!!!!!!!!!!!!!!");
  // The averages are over the samples taken (the UI asks for ten).
  int32_t samples = runner->sampleCount > 0 ? runner->sampleCount : 1;
  average_tx = average_tx / samples;
  average_rx = average_rx / samples;
  consoleLine("average_tx = %d", average_tx);
  consoleLine("average_rx = %d", average_rx);
  // One wrong status in any sample fails the whole run with -13, even though the averages were
  // computed and printed.
  if (runner->statusWrong) {
    abortRunner(head, -13, kStatusWrong);
  } else {
    char averages[64];
    formatText(averages, sizeof(averages), "rx=%d tx=%d", average_rx, average_tx);
    addRunnerMeasurement(head, "rx", average_rx, "");
    addRunnerMeasurement(head, "tx", average_tx, "");
    completeRunner(head, averages);
  }
  average_rx = 0;
  average_tx = 0;
}

}  // namespace

void initTestPortRunner(TestPortRunner* runner) {
  initRunnerRecord(runner, testPortRunnerOnTimer);
  runner->head.onFabResponse = testPortRunnerOnFabResponse;
}

void startTestPortRunner(TestPortRunner* runner, const char* session, UmpClient* target, int32_t sampleCount) {
  initRunnerSession(&runner->head, session, target, "test port");
  // The tick count restarts at zero, so the first request's time limit is counted from the start
  // of this run.
  runner->head.ticks = 0;
  runner->queryCount = 0;
  runner->sampleCount = sampleCount;
  runner->statusWrong = false;
  average_rx = 0;
  average_tx = 0;
}

int32_t testPortRunnerOnTimer(void* userData) {
  RunnerHead* head = &static_cast<TestPortRunner*>(userData)->head;
  // Only the first "mcurate" is sent from the timer; each later one is sent from the answer
  // handler.
  if (isRequestDue(head, &kAnswer)) requestClientFabOper(head->target, "mcurate");
  return head->result;
}

void testPortRunnerOnFabResponse(void* userData, const char* text) {
  auto* runner = static_cast<TestPortRunner*>(userData);
  RunnerHead* head = &runner->head;
  cJSON* json = nullptr;
  // Only a "mcurate" answer that arrives while the task is waiting is taken. takeFabAnswer hands
  // over the parsed JSON, and this handler deletes it after reading the four members.
  if (head->status != TEST_PORT_WAITING || !takeFabAnswer(head, text, "mcurate", &json)) return;
  int32_t rx = numberMember(json, "rx");
  int32_t tx = numberMember(json, "tx");
  int32_t rxStatus = numberMember(json, "rxstatus");
  int32_t txStatus = numberMember(json, "txstatus");
  cJSON_Delete(json);
  consoleLine("%ld: rxCount=%d rxState=%d txCount=%d txState=%d", static_cast<long>(currentMSecsSinceEpoch()), rx,
              rxStatus, tx, txStatus);
  if (rxStatus != 0 || txStatus != 0) {
    consoleLine("%s", kStatusWrong);
    runner->statusWrong = true;
  }
  average_rx = addSaturating(average_rx, rx);
  average_tx = addSaturating(average_tx, tx);
  runner->queryCount += 1;
  // With sampleCount 10, the tenth answer ends the run. A sampleCount of zero or less ends it
  // after the first answer.
  if (runner->queryCount < runner->sampleCount) {
    consoleLine("runner->queryCount = %d", runner->queryCount);
    requestClientFabOper(head->target, "mcurate");
    // Switching to the same status restarts the tick count, which gives this new request its own
    // kTestPortAnswerTicks limit.
    switchRunnerStatus(head, TEST_PORT_WAITING);
  } else {
    finishRun(runner);
  }
}
