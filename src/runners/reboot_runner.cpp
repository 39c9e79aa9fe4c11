// Reboot task: request, 1501 ticks for the device to go down and come up,
// then a forced new login with 3000 ticks to complete.
#include "runners/reboot_runner.h"

#include <cstring>

#include "device/ump_client.h"
#include "device/ump_requests.h"
#include "runners/target_login_wait.h"

namespace {

enum RebootStatus : int32_t {
  REBOOT_RESTARTING = 1,
  REBOOT_RECONNECTING = 2,
};

}  // namespace

void initReboorRunner(RebootRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = RebootRunnerOnTimer;
}

void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "reboot");
  runner->head.ticks = 0;
}

int32_t RebootRunnerOnTimer(void* userData) {
  auto* runner = static_cast<RebootRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  switch (head->status) {
    case RUNNER_NEW:
    case RUNNER_WAIT_TARGET:
      if (!awaitTargetLogin(head, kRebootReconnectTicks, -12, "等待重启超时")) break;
      requestClientReboot(head->target);
      switchRunnerStatus(head, REBOOT_RESTARTING);
      setRunnerProgress(head, "开始重启 ...");
      break;
    case REBOOT_RESTARTING:
      if (head->ticks > kRebootRestartTicks) {
        reconnectClient(head->target);
        switchRunnerStatus(head, REBOOT_RECONNECTING);
      }
      break;
    case REBOOT_RECONNECTING:
      if (isUmpClientReady(head->target)) {
        presetRunner(head, 1, "重启结束");
        submitRunner(head);
      } else if (head->ticks > kRebootReconnectTicks) {
        abortRunner(head, -12, "等待重启超时");
      }
      break;
    default:
      break;
  }
  return head->result;
}
