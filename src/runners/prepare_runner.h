// The prepare task: asks the device under test to initialise its test mode
// ("test_dev_init") and repeats the request until the device reports itself
// ready with a JSON answer whose "status" is "done".
#pragma once

#include <cstdint>

#include "core/runner.h"

// Ticks between two requests: a request is repeated when ticks exceeds it.
constexpr int32_t kPrepareResendTicks = 100;
// Requests sent before the task gives up.
constexpr int32_t kPrepareMaxQueries = 15;

enum PrepareStatus : int32_t {
  PREPARE_WAITING = 1,  // "test_dev_init" sent, waiting for "done"
};

struct PrepareRunner {
  RunnerHead head;
  int32_t queryCount;  // "test_dev_init" requests sent in this run
};

void initPrepareRunner(PrepareRunner* runner);
void startPrepareRunner(PrepareRunner* runner, const char* session, UmpClient* target);
int32_t prepareRunnerOnTimer(void* userData);
void prepareRunnerOnTestResponse(void* userData, const char* text);
