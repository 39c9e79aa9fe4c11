// Property-write task: sends the write once the target is logged in and
// takes the answer to that write (and nothing else the device sends).
#include "runners/set_prop_runner.h"

#include <cstring>

#include "device/ump_requests.h"

// A value must not exceed the limit for its width. For width 2 the limit is 0xFFFF, so 0x10000
// does not fit. Width 4, and any width other than 1 or 2, allows the full 32-bit range.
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
  initRunnerRecord(runner, SetPropRunnerOnTimer);
  runner->head.onDevicePacket = SetPropRunnerOnDevicePacket;
}

void startSetPropRunner(SetPropRunner* runner, const char* session, UmpClient* target, uint32_t page, uint32_t tag,
                        uint32_t value, int32_t width) {
  initRunnerSession(&runner->head, session, target, "setprop");
  runner->page = page;
  runner->tag = tag;
  runner->value = value;
  runner->width = width;
  runner->answer[0] = '\0';
}

int32_t SetPropRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SetPropRunner*>(userData);
  RunnerHead* head = &runner->head;
  // isRequestDue decides the tick on which the single write goes out, using the wait described by
  // kPropertyAnswer.
  if (isRequestDue(head, &kPropertyAnswer)) {
    // Narrowing page and tag to 8 bits loses nothing, because the handler has already checked both
    // against 0xff.
    requestSetProp(head->target, static_cast<uint8_t>(runner->page), static_cast<uint8_t>(runner->tag), runner->value,
                   runner->width);
  }
  return head->result;
}

void SetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<SetPropRunner*>(userData);
  // finishOnPropertyAnswer is given the page and tag that were written, so it can match the answer
  // to this write; the rendered payload goes into runner->answer.
  finishOnPropertyAnswer(&runner->head, packet, length, runner->page, runner->tag, runner->answer,
                         sizeof(runner->answer));
}
