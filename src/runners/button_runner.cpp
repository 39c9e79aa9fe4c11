// Button check: waits in its first status for the device's button report.
#include "runners/button_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "runners/device_task.h"
#include "runners/fab_answer.h"

namespace {

// Nothing is sent: the check waits in its first status for the press.
// The operator has 2000 ticks to press it.
constexpr RunnerWait kPress = {RUNNER_NEW, 2000, -12, "未检测到按键信号", false};

}  // namespace

void initButtonRunner(ButtonRunner* runner) {
  initRunnerRecord(runner, buttonRunnerOnTimer);
  runner->head.onFabResponse = buttonRunnerOnFabResponse;
}

void startButtonRunner(ButtonRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "test button");
  // The check never switches status, so its limit counts from here; a count
  // left by an interrupted check would cut the operator's time short.
  runner->head.ticks = 0;
}

int32_t buttonRunnerOnTimer(void* userData) {
  RunnerHead* head = &static_cast<ButtonRunner*>(userData)->head;
  head->ticks++;
  endLateWait(head, &kPress);
  return head->result;
}

void buttonRunnerOnFabResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<ButtonRunner*>(userData)->head;
  if (head->status != RUNNER_NEW || !takeFabAnswer(head, text, "button", nullptr)) return;
  consoleLine("test key ok !!!!!!!!!!!!!!!!!!!!!!!!!!!");
  completeRunner(head, nullptr);
}
