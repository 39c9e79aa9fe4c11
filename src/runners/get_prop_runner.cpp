// Property-read task: sends the read once the target is logged in and takes
// the answer to that read (and nothing else the device sends meanwhile).
#include "runners/get_prop_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "device/ump_client.h"
#include "device/ump_requests.h"
#include "runners/target_login_wait.h"

namespace {

enum GetPropStatus : int32_t {
  GET_PROP_WAITING = 1,
};

}  // namespace

void initGetPropRunner(GetPropRunner* runner) {
  memset(runner, 0, sizeof(*runner));
  runner->head.userData = runner;
  runner->head.onTimer = GetPropRunnerOnTimer;
  runner->head.onDevicePacket = GetPropRunnerOnDevicePacket;
}

void startGetPropRunner(GetPropRunner* runner, const char* session, UmpClient* target, const char* page,
                        const char* tag) {
  initRunnerSession(&runner->head, session, target, "getprop");
  runner->page = 0;
  runner->tag = 0;
  parseHexNumber(page, 0xFF, &runner->page);
  parseHexNumber(tag, 0xFF, &runner->tag);
  runner->answer[0] = '\0';
}

int32_t GetPropRunnerOnTimer(void* userData) {
  auto* runner = static_cast<GetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW || head->status == RUNNER_WAIT_TARGET) {
    if (!awaitTargetLogin(head, kPropTimeoutTicks, 200, "TIMEOUT")) return head->result;
    requestGetProp(head->target, static_cast<uint8_t>(runner->page), static_cast<uint8_t>(runner->tag));
    switchToAnswerWait(head, GET_PROP_WAITING);
  } else if (head->status == GET_PROP_WAITING && head->ticks > kPropTimeoutTicks) {
    abortRunner(head, 200, "TIMEOUT");
  }
  return head->result;
}

void GetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<GetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != GET_PROP_WAITING) return;
  if (!isPropertyAnswer(packet, length, runner->page, runner->tag)) return;
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  static char hex[kPropAnswerTextSize];
  stringToHex(payload, payloadLength, hex, sizeof(hex), runner->page, runner->tag);
  printPropertyAnswer(payload, payloadLength, hex);
  formatText(runner->answer, sizeof(runner->answer), "%s OK %s", head->session, hex);
  // reply keeps what fits (console, deposit); the UI gets the whole line.
  copyText(head->reply, runner->answer);
  head->wideReply = runner->answer;
  switchRunnerStatus(head, RUNNER_OK);
  head->result = 1;
}
