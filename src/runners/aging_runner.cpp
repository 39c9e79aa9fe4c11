// Aging task: one open-loop transmission request, logged with its text.
#include "runners/aging_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

namespace {

const char* const kStartFailed = "启动频谱发射失败";

}  // namespace

void initAgingRunner(AgingRunner* runner, FabConfig* config) {
  memset(runner, 0, sizeof(*runner));
  runner->config = config;
  runner->head.userData = runner;
  runner->head.onTimer = agingRunnerOnTimer;
  runner->head.onTestResponse = agingRunnerOnTestResponse;
}

void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* target, const AgingCtrl* aging) {
  initRunnerSession(&runner->head, session, target, "start aging");
  runner->aging = *aging;
  clearText(runner->operation);
}

int32_t agingRunnerOnTimer(void* userData) {
  auto* runner = static_cast<AgingRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    const AgingCtrl* a = &runner->aging;
    formatText(runner->operation, sizeof(runner->operation), "test_run_tssi ctrl=open&freq=%d&max_rf=%d&duty_ratio=%d",
               a->freq, a->maxGain, a->duty);
    logRunner(head, "%ld: start aging - %s\n", static_cast<long>(currentMSecsSinceEpoch()), runner->operation);
    requestClientTestOper(head->target, runner->operation);
    switchRunnerStatus(head, AGING_STARTING);
  } else if (head->status == AGING_STARTING && head->ticks > kAgingStartTicks) {
    abortRunner(head, -12, kStartFailed);
  }
  return head->result;
}

void agingRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<AgingRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != AGING_STARTING) return;
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) {
    formatText(head->reply, sizeof(head->reply), "%s OK", head->session);
    switchRunnerStatus(head, RUNNER_OK);
    head->result = 1;
    return;
  }
  consoleLine("  ERR: un-expect device response - %s", text);
  if (parsed) {
    abortRunner(head, -2, "设备操作失败");
  } else {
    abortRunner(head, -1, "设备操作结果解析失败");
  }
}
