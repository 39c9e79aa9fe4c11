// The radio-off task ("stop tone", "stop spectrum"): tells the device under
// test to stop any test transmission ("test_stop"), repeating the request
// until the device confirms.
#pragma once

#include <cstdint>

#include "core/runner.h"

// Ticks between two requests: a request is repeated when ticks exceeds it.
constexpr int32_t kRadioOffResendTicks = 100;
// Requests sent before the task gives up.
constexpr int32_t kRadioOffMaxQueries = 5;

enum RadioOffStatus : int32_t {
  RADIO_OFF_WAITING = 1,  // "test_stop" sent
};

struct RadioOffRunner {
  RunnerHead head;
  int32_t queryCount;  // "test_stop" requests sent in this run
};

void initRadioOffRunner(RadioOffRunner* runner);
void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* target);
int32_t radioOffRunnerOnTimer(void* userData);
void radioOffRunnerOnTestResponse(void* userData, const char* text);
