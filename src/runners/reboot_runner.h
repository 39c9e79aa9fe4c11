// The reboot task ("reboot"): asks the device to restart, waits a fixed
// time without listening to it, then forces a fresh login of the connection
// and succeeds once it completes.
#pragma once

#include <cstdint>

#include "core/runner.h"

constexpr int32_t kRebootRestartTicks = 1500;    // after the request, before the new login
constexpr int32_t kRebootReconnectTicks = 3000;  // for the new login

struct RebootRunner {
  RunnerHead head;
};

void initReboorRunner(RebootRunner* runner);
void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* target);
int32_t RebootRunnerOnTimer(void* userData);
