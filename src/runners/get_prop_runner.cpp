// Property-read task: sends the read once the target is logged in and takes
// the answer to that read (and nothing else the device sends meanwhile).
#include "runners/get_prop_runner.h"

#include <cstring>

#include "device/ump_requests.h"

void initGetPropRunner(GetPropRunner* runner) {
  initRunnerRecord(runner, GetPropRunnerOnTimer);
  runner->head.onDevicePacket = GetPropRunnerOnDevicePacket;
}

void startGetPropRunner(GetPropRunner* runner, const char* session, UmpClient* target, uint32_t page, uint32_t tag) {
  initRunnerSession(&runner->head, session, target, "getprop");
  runner->page = page;
  runner->tag = tag;
  runner->answer[0] = '\0';
}

int32_t GetPropRunnerOnTimer(void* userData) {
  auto* runner = static_cast<GetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (isRequestDue(head, &kPropertyAnswer)) {
    requestGetProp(head->target, static_cast<uint8_t>(runner->page), static_cast<uint8_t>(runner->tag));
  }
  return head->result;
}

void GetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<GetPropRunner*>(userData);
  finishOnPropertyAnswer(&runner->head, packet, length, runner->page, runner->tag, runner->answer,
                         sizeof(runner->answer));
}
