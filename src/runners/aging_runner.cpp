// Aging task: one open-loop transmission request, logged with its text.
#include "runners/aging_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

enum AgingStatus : int32_t {
  AGING_STARTING = 1,  // transmission requested
};

// The device confirms the transmission within 100 ticks.
constexpr RunnerWait kStarted = {AGING_STARTING, 100, -12, "启动频谱发射失败", false};

}  // namespace

void initAgingRunner(AgingRunner* runner, FabConfig* config) {
  initRunnerRecord(runner, agingRunnerOnTimer);
  runner->config = config;
  runner->head.onTestResponse = agingRunnerOnTestResponse;
}

// The AgingCtrl is copied into the runner, so the caller's struct is not needed after the call.
// Clearing operation makes sure an earlier run's text is not what gets sent or logged.
void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* target, const AgingCtrl* aging) {
  initRunnerSession(&runner->head, session, target, "start aging");
  runner->aging = *aging;
  clearText(runner->operation);
}

// On the first tick isRequestDue moves the task into AGING_STARTING and returns true, so the
// request goes out once. Later ticks only check the 100-tick limit and fail the task with -12 and
// kStarted's text. For example, freq 2400, maxGain 20 and duty 50 give "test_run_tssi
// ctrl=open&freq=2400&max_rf=20&duty_ratio=50".
int32_t agingRunnerOnTimer(void* userData) {
  auto* runner = static_cast<AgingRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (!isRequestDue(head, &kStarted)) return head->result;
  const AgingCtrl* a = &runner->aging;
  formatText(runner->operation, sizeof(runner->operation), "test_run_tssi ctrl=open&freq=%d&max_rf=%d&duty_ratio=%d",
             a->freq, a->maxGain, a->duty);
  logRunner(head, "%ld: start aging - %s\n", static_cast<long>(currentMSecsSinceEpoch()), runner->operation);
  requestClientTestOper(head->target, runner->operation);
  return head->result;
}

// Answers are taken only while AGING_STARTING, so a late or unrequested answer never decides.
// acceptTestAnswer fails the task on a refusal (-2) or an unreadable text (-1); otherwise the task
// completes with no reply text.
void agingRunnerOnTestResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<AgingRunner*>(userData)->head;
  if (head->status != AGING_STARTING) return;
  if (acceptTestAnswer(head, text, "设备操作失败", "设备操作结果解析失败")) completeRunner(head, nullptr);
}
