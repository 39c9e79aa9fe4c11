// Reboot task: request, 1501 ticks for the device to go down and come up,
// then a forced new login with 3000 ticks to complete.
#include "runners/reboot_runner.h"

#include <cstring>

#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/target_login_wait.h"

namespace {

enum RebootStatus : int32_t {
  REBOOT_RESTARTING = 1,
  REBOOT_RECONNECTING = 2,
};

constexpr RestartWait kRestart = {REBOOT_RESTARTING, kRebootRestartTicks, REBOOT_RECONNECTING, kRebootReconnectTicks,
                                  "重启结束"};

}  // namespace

// No onTestResponse handler is installed, so the device's answers never reach this task.
void initReboorRunner(RebootRunner* runner) { initRunnerRecord(runner, RebootRunnerOnTimer); }

void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "reboot");
  // Ticks restart at zero, so the first login wait counts from the start of this run.
  runner->head.ticks = 0;
}

int32_t RebootRunnerOnTimer(void* userData) {
  RunnerHead* head = &static_cast<RebootRunner*>(userData)->head;
  head->ticks++;
  // The reboot request goes out only after awaitTargetLogin reports the target ready. Until then
  // the tick returns the head's current result, with -12 and its text as the failure
  // kRebootReconnectTicks allows.
  if (head->status == RUNNER_NEW || head->status == RUNNER_WAIT_TARGET) {
    if (!awaitTargetLogin(head, kRebootReconnectTicks, -12, "等待重启超时")) return head->result;
    requestClientReboot(head->target);
    switchRunnerStatus(head, REBOOT_RESTARTING);
    setRunnerProgress(head, "开始重启 ...");
  } else {
    // followRestart drives both later phases from kRestart, using the ticks this function counts.
    followRestart(head, &kRestart);
  }
  return head->result;
}
