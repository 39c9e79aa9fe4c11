// Clean-up tasks: one fab operation, and the first fab answer decides. Any
// answer counts as done except one beginning with "ERROR:", which is the
// device's refusal: the task fails with the device's text and nothing is
// changed on the station.
#include "runners/clean_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/serial_numbers.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/fab_answer.h"

namespace {

enum CleanStatus : int32_t {
  CLEAN_WAITING = 1,
};

// The first fab answer within 999 ticks decides.
constexpr RunnerWait kAnswer = {CLEAN_WAITING, 999, 200, "TIMEOUT", false};

int32_t cleanOnTimer(RunnerHead* head, const char* operation) {
  if (isRequestDue(head, &kAnswer)) requestClientFabOper(head->target, operation);
  return head->result;
}

// True when the device did it.
bool cleanOnAnswer(RunnerHead* head, const char* text) {
  if (head->status != CLEAN_WAITING || !acceptFabAnswer(head, text)) return false;
  completeRunner(head, "clean success");
  return true;
}

}  // namespace

void initCleanRunner(CleanRunner* runner) {
  initRunnerRecord(runner, cleanRunnerOnTimer);
  runner->head.onFabResponse = CleanRunnerOnFabResponse;
}

void startCleanRunner(CleanRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "clean");
  runner->head.ticks = 0;
}

int32_t cleanRunnerOnTimer(void* userData) { return cleanOnTimer(&static_cast<CleanRunner*>(userData)->head, "clear"); }

void CleanRunnerOnFabResponse(void* userData, const char* text) {
  cleanOnAnswer(&static_cast<CleanRunner*>(userData)->head, text);
}

void initClearDeviceRunner(ClearDeviceRunner* runner) {
  initRunnerRecord(runner, clearDeviceRunnerOnTimer);
  runner->head.onFabResponse = clearDeviceRunnerOnFabResponse;
}

void startClearDeviceRunner(ClearDeviceRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "clearDevice");
  runner->head.ticks = 0;
}

int32_t clearDeviceRunnerOnTimer(void* userData) {
  return cleanOnTimer(&static_cast<ClearDeviceRunner*>(userData)->head, "clear_devicesn");
}

void clearDeviceRunnerOnFabResponse(void* userData, const char* text) {
  if (cleanOnAnswer(&static_cast<ClearDeviceRunner*>(userData)->head, text)) clearText(g_devicesn);
}
