// The aging task ("start aging"): starts an open-loop transmission on the
// device for aging. The transmission stays on after the task ends, until
// the device is told "test_stop".
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"

struct AgingRunner {
  RunnerHead head;
  FabConfig* config;
  AgingCtrl aging;
  char operation[256];
};

void initAgingRunner(AgingRunner* runner, FabConfig* config);
void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* target, const AgingCtrl* aging);
int32_t agingRunnerOnTimer(void* userData);
void agingRunnerOnTestResponse(void* userData, const char* text);
