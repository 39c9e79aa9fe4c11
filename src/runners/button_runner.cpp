// Button check: waits in its first status for the device's button report.
#include "runners/button_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "runners/fab_answer.h"

void initButtonRunner(ButtonRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = buttonRunnerOnTimer;
  runner->head.onFabResponse = buttonRunnerOnFabResponse;
}

void startButtonRunner(ButtonRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "test button");
  // The check never switches status, so its limit counts from here; a count
  // left by an interrupted check would cut the operator's time short.
  runner->head.ticks = 0;
}

int32_t buttonRunnerOnTimer(void* userData) {
  auto* runner = static_cast<ButtonRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW && head->ticks > kButtonWaitTicks) abortRunner(head, -12, "未检测到按键信号");
  return head->result;
}

void buttonRunnerOnFabResponse(void* userData, const char* text) {
  auto* runner = static_cast<ButtonRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != RUNNER_NEW) return;
  printFabAnswer(text);
  if (rejectFabAnswer(head, readFabAnswer(text, "button", nullptr), text)) return;
  consoleLine("test key ok !!!!!!!!!!!!!!!!!!!!!!!!!!!");
  formatText(head->reply, sizeof(head->reply), "%s OK", head->session);
  switchRunnerStatus(head, RUNNER_OK);
  head->result = 1;
}
