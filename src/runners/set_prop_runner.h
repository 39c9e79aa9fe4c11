// The property-write task ("setprop" with a page, a tag, a width and a
// value): one property write of the target, answered with the device's
// answer payload rendered as hexadecimal text.
#pragma once

#include <cstdint>

#include "core/runner.h"
#include "runners/property_answer.h"

struct SetPropRunner {
  RunnerHead head;
  uint32_t page;
  uint32_t tag;
  uint32_t value;
  int32_t width;  // 1, 2 or 4 bytes; any other width sends the page alone
  char answer[kPropReplySize];
};

// The largest value a width can carry; widths other than 1, 2 and 4 carry
// no value, so any value is accepted for them.
uint32_t propertyValueLimit(int32_t width);

void initSetPropRunner(SetPropRunner* runner);
// The handler has read the numbers from the request and checked them (page
// and tag at most 0xff, a value that fits the width).
void startSetPropRunner(SetPropRunner* runner, const char* session, UmpClient* target, uint32_t page, uint32_t tag,
                        uint32_t value, int32_t width);
int32_t SetPropRunnerOnTimer(void* userData);
void SetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);
