// LED check: one "led N" fab operation (four for the walk), then the first
// fab answer decides: an "ERROR:" answer is the device's refusal.
#include "runners/led_runner.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/fab_answer.h"

namespace {

enum LedStatus : int32_t {
  LED_WAITING = 1,
};

// The first fab answer within 999 ticks decides.
constexpr RunnerWait kAnswer = {LED_WAITING, 999, 200, "TIMEOUT", false};
constexpr int32_t kLedWalkMode = 99;

void sleepOneSecond() { sleep(1); }
LedPause gLedPause = sleepOneSecond;

void sendLedMode(UmpClient* target, int mode) {
  char text[32];
  formatText(text, sizeof(text), "led %d", mode);
  requestClientFabOper(target, text);
}

}  // namespace

void setLedPause(LedPause pause) { gLedPause = pause != nullptr ? pause : sleepOneSecond; }

void initLedRunner(LedRunner* runner) {
  initRunnerRecord(runner, LedRunnerOnTimer);
  runner->head.onFabResponse = LedRunnerOnFabResponse;
}

void startLedRunner(LedRunner* runner, const char* session, UmpClient* target, const char* mode) {
  initRunnerSession(&runner->head, session, target, "led");
  runner->head.ticks = 0;
  // atoi's reading (leading digits, none give 0) without its overflow.
  long value = mode != nullptr ? strtol(mode, nullptr, 10) : 0;
  if (value > 2147483647L) value = 2147483647L;
  if (value < -2147483647L) value = -2147483647L;
  runner->ledMode = static_cast<int32_t>(value);
}

int32_t LedRunnerOnTimer(void* userData) {
  auto* runner = static_cast<LedRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (!isRequestDue(head, &kAnswer)) return head->result;
  if (runner->ledMode == kLedWalkMode) {
    for (int mode = 1; mode <= 3; ++mode) {
      sendLedMode(head->target, mode);
      gLedPause();
    }
    sendLedMode(head->target, 0);
  } else {
    sendLedMode(head->target, runner->ledMode);
  }
  return head->result;
}

void LedRunnerOnFabResponse(void* userData, const char* text) {
  auto* runner = static_cast<LedRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status == LED_WAITING && acceptFabAnswer(head, text)) completeRunner(head, "start led self-test");
}
