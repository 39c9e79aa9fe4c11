// The property-read task ("getprop" with a page and a tag): one property
// read of the target, answered with the device's answer payload rendered as
// hexadecimal text, whatever its length.
#pragma once

#include <cstdint>

#include "core/runner.h"
#include "runners/property_answer.h"

struct GetPropRunner {
  RunnerHead head;
  uint32_t page;
  uint32_t tag;
  char answer[kPropReplySize];
};

void initGetPropRunner(GetPropRunner* runner);
// Page and tag at most 0xff: the handler has read them from the request.
void startGetPropRunner(GetPropRunner* runner, const char* session, UmpClient* target, uint32_t page, uint32_t tag);
int32_t GetPropRunnerOnTimer(void* userData);
void GetPropRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);
