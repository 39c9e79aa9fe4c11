// Property-write task: sends the write once the target is logged in and
// takes the answer to that write (and nothing else the device sends).
#include "runners/set_prop_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "device/ump_client.h"
#include "device/ump_requests.h"
#include "runners/target_login_wait.h"

namespace {

enum SetPropStatus : int32_t {
  SET_PROP_WAITING = 1,
};

}  // namespace

uint32_t propertyValueLimit(int32_t width) {
  switch (width) {
    case 1:
      return 0xFF;
    case 2:
      return 0xFFFF;
    default:
      return 0xFFFFFFFFu;
  }
}

void initSetPropRunner(SetPropRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = SetPropRunnerOnTimer;
  runner->head.onDevicePacket = SetPropRunnerOnDevicePacket;
}

void startSetPropRunner(SetPropRunner* runner, const char* session, UmpClient* target, const char* page,
                        const char* tag, const char* value, const char* width) {
  initRunnerSession(&runner->head, session, target, "setprop");
  runner->page = 0;
  runner->tag = 0;
  runner->value = 0;
  runner->width = 0;
  parseHexNumber(page, 0xFF, &runner->page);
  parseHexNumber(tag, 0xFF, &runner->tag);
  parseUnsignedNumber(value, 0xFFFFFFFFu, &runner->value);
  parseSignedNumber(width, &runner->width);
  runner->answer[0] = '\0';
  consoleLine("page = %x, tag = %x, data = %u, len = %d", runner->page, runner->tag, runner->value, runner->width);
  consoleLine("data = %s", value);
}

int32_t SetPropRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW || head->status == RUNNER_WAIT_TARGET) {
    if (!awaitTargetLogin(head, kPropTimeoutTicks, 200, "TIMEOUT")) return head->result;
    requestSetProp(head->target, static_cast<uint8_t>(runner->page), static_cast<uint8_t>(runner->tag), runner->value,
                   runner->width);
    switchToAnswerWait(head, SET_PROP_WAITING);
  } else if (head->status == SET_PROP_WAITING && head->ticks > kPropTimeoutTicks) {
    abortRunner(head, 200, "TIMEOUT");
  }
  return head->result;
}

void SetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<SetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != SET_PROP_WAITING) return;
  if (!isPropertyAnswer(packet, length, runner->page, runner->tag)) return;
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  static char hex[kPropAnswerTextSize];
  stringToHex(payload, payloadLength, hex, sizeof(hex), runner->page, runner->tag);
  printPropertyAnswer(payload, payloadLength, hex);
  formatText(runner->answer, sizeof(runner->answer), "%s OK %s", head->session, hex);
  copyText(head->reply, runner->answer);
  head->wideReply = runner->answer;
  switchRunnerStatus(head, RUNNER_OK);
  head->result = 1;
}
