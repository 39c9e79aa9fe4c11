// Clean-up tasks: one fab operation, and the first fab answer decides. Any
// answer counts as done except one beginning with "ERROR:", which is the
// device's refusal: the task fails with the device's text and nothing is
// changed on the station.
#include "runners/clean_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/serial_numbers.h"
#include "device/ump_requests.h"
#include "runners/fab_answer.h"

namespace {

enum CleanStatus : int32_t {
  CLEAN_WAITING = 1,
};

int32_t cleanOnTimer(RunnerHead* head, const char* operation) {
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    requestClientFabOper(head->target, operation);
    switchRunnerStatus(head, CLEAN_WAITING);
  } else if (head->status == CLEAN_WAITING && head->ticks > kCleanTimeoutTicks) {
    abortRunner(head, 200, "TIMEOUT");
  }
  return head->result;
}

// True when the device did it.
bool cleanOnAnswer(RunnerHead* head, const char* text) {
  if (head->status != CLEAN_WAITING) return false;
  printFabAnswer(text);
  if (isFabErrorAnswer(text)) {
    abortRunner(head, -2, text);
    return false;
  }
  formatText(head->reply, sizeof(head->reply), "%s OK %s", head->session, "clean success");
  switchRunnerStatus(head, RUNNER_OK);
  head->result = 1;
  return true;
}

}  // namespace

void initCleanRunner(CleanRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = cleanRunnerOnTimer;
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
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = clearDeviceRunnerOnTimer;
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
