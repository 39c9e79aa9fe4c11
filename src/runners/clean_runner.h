// The clean-up tasks: "clean" clears the data written on the production
// line (fab operation "clear"); "cleardevicesn" clears the device serial
// number (fab operation "clear_devicesn") and, once the device has done so,
// forgets it on the station too. One machine serves both.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct CleanRunner {
  RunnerHead head;
};

struct ClearDeviceRunner {
  RunnerHead head;
};

void initCleanRunner(CleanRunner* runner);
void startCleanRunner(CleanRunner* runner, const char* session, UmpClient* target);
int32_t cleanRunnerOnTimer(void* userData);
void CleanRunnerOnFabResponse(void* userData, const char* text);

void initClearDeviceRunner(ClearDeviceRunner* runner);
void startClearDeviceRunner(ClearDeviceRunner* runner, const char* session, UmpClient* target);
int32_t clearDeviceRunnerOnTimer(void* userData);
void clearDeviceRunnerOnFabResponse(void* userData, const char* text);
