// The button check ("test button"): nothing is sent; the operator presses
// the device's button and the device reports the press by itself as a fab
// answer of type "button".
#pragma once

#include <cstdint>

#include "core/runner.h"

struct ButtonRunner {
  RunnerHead head;
};

void initButtonRunner(ButtonRunner* runner);
// Every check gets its full time, also after an interrupted one.
void startButtonRunner(ButtonRunner* runner, const char* session, UmpClient* target);
int32_t buttonRunnerOnTimer(void* userData);
void buttonRunnerOnFabResponse(void* userData, const char* text);
