// Holding a task's first sealed request until its target has logged in.
#include "runners/target_login_wait.h"

#include "config/console.h"
#include "device/ump_client.h"

bool isTargetLoginUnderWay(const UmpClient* target) {
  return target != nullptr &&
         (target->status == UCS_INIT || target->status == UCS_LOGGED_IN || target->status == UCS_WAITING);
}

bool awaitTargetLogin(RunnerHead* head, int32_t timeoutTicks, int32_t code, const char* text) {
  // A ready target, no target (the requests go nowhere anyway) or a login
  // that is over without success: nothing to wait for.
  if (!isTargetLoginUnderWay(head->target)) {
    if (head->status == RUNNER_WAIT_TARGET) {
      head->status = RUNNER_NEW;  // ticks keep the time already spent
    } else {
      head->ticks = 0;
    }
    return true;
  }
  if (head->status != RUNNER_WAIT_TARGET) {
    consoleLine("  %s: waiting for the device to finish its login", head->command);
    switchRunnerStatus(head, RUNNER_WAIT_TARGET);
    head->ticks = 1;  // this tick counts
  } else if (head->ticks > timeoutTicks) {
    abortRunner(head, code, text);
  }
  return false;
}

void switchToAnswerWait(RunnerHead* head, int32_t status) {
  int32_t spent = head->ticks;
  switchRunnerStatus(head, status);
  head->ticks = spent;
}
