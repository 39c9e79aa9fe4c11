// The data port check ("test port"): samples the counters of the device's
// internal data port ("mcurate") a number of times and reports the average
// receive and transmit counts. A non-zero port status in any sample fails
// the check once all samples are in: a broken port must not pass.
#pragma once

#include <cstdint>

#include "core/runner.h"

constexpr int32_t kTestPortAnswerTicks = 100;  // per request
constexpr int32_t kTestPortSamples = 10;       // what "test port" asks for

struct TestPortRunner {
  RunnerHead head;
  int32_t queryCount;
  int32_t sampleCount;
  bool statusWrong;  // a sample of this run had a non-zero rxstatus or txstatus
};

// Sums of the current run, replaced by the averages when it completes;
// zeroed at every start and after the reply is written.
extern int32_t average_rx;
extern int32_t average_tx;

void initTestPortRunner(TestPortRunner* runner);
void startTestPortRunner(TestPortRunner* runner, const char* session, UmpClient* target, int32_t sampleCount);
int32_t testPortRunnerOnTimer(void* userData);
void testPortRunnerOnFabResponse(void* userData, const char* text);
