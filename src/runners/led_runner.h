// The LED check ("led" with a mode): starts the device's LED self-test in
// the given mode; mode 99 walks through modes 1, 2 and 3 a second apart and
// ends with mode 0.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct LedRunner {
  RunnerHead head;
  int32_t ledMode;
};

void initLedRunner(LedRunner* runner);
// The mode text is read as a decimal integer; no digits give 0.
void startLedRunner(LedRunner* runner, const char* session, UmpClient* target, const char* mode);
int32_t LedRunnerOnTimer(void* userData);
void LedRunnerOnFabResponse(void* userData, const char* text);

// The one-second pause of mode 99 (it holds the whole service loop); tests
// replace it. Null restores the real pause.
using LedPause = void (*)();
void setLedPause(LedPause pause);
