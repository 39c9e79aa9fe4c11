// Holding a task's first request until its target has logged in.
#include "runners/target_login_wait.h"

#include <cstdio>

#include "device/ump_client.h"

bool awaitTargetLogin(RunnerHead* head, int32_t timeoutTicks, int32_t code, const char* text) {
  // Without a target the requests go nowhere anyway; nothing to wait for.
  if (head->target == nullptr || isUmpClientReady(head->target)) {
    if (head->status == RUNNER_WAIT_TARGET) switchRunnerStatus(head, RUNNER_NEW);
    return true;
  }
  if (head->status != RUNNER_WAIT_TARGET) {
    printf("  %s: waiting for the device to finish its login\n", head->command);
    switchRunnerStatus(head, RUNNER_WAIT_TARGET);
  } else if (head->ticks > timeoutTicks) {
    abortRunner(head, code, text);
  }
  return false;
}
