// The identity-read task: reads one identity item of the device under test
// from its property pages ("cpuid", "module", "device" or "board") and
// answers with it; the device and board serial numbers are also remembered
// in g_devicesn and g_boardsn.
#pragma once

#include <cstdint>

#include "core/runner.h"

// Ticks to wait for the property answer: the task fails when ticks exceeds it.
constexpr int32_t kCpuidTimeoutTicks = 299;

struct CpuidRunner {
  RunnerHead head;
  char item[128];
};

void initCpuidRunner(CpuidRunner* runner);
// The item name is also the task's command name.
void startCpuidRunner(CpuidRunner* runner, const char* session, UmpClient* target, const char* item);
int32_t CpuidRunnerOnTimer(void* userData);
void CpuidRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);

// The property tag of an identity item, or 0 for a name outside the table.
uint8_t identityItemTag(const char* item);
