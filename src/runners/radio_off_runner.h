// The radio-off task ("stop tone", "stop spectrum"): tells the device under
// test to stop any test transmission ("test_stop"), repeating the request
// until the device confirms.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct RadioOffRunner {
  RunnerHead head;
  int32_t queryCount;  // "test_stop" requests sent in this run
};

void initRadioOffRunner(RadioOffRunner* runner);
void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* target);
int32_t radioOffRunnerOnTimer(void* userData);
void radioOffRunnerOnTestResponse(void* userData, const char* text);
