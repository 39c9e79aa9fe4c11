// The factory self-test task: turns a parameter text of key=value words into
// one factory self-test request (type and payload), sends it to the target
// and reports the device's text answer, judged as success or failure.
// "test fac_sip" and the shortcut commands (gpio, extopen, channel, bypass,
// register model/device, getsn model/device, upgrade ram/rom) all use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runner.h"

// Ticks to wait for the answer: the task fails when ticks exceeds it.
constexpr int32_t kFacSipTimeoutTicks = 1000;
constexpr int kFacSipPayloadMax = 165;

struct FacSipTestRunner {
  RunnerHead head;
  char parameters[256];
};

// One request as built from a parameter text.
struct FacSipRequest {
  uint8_t type;
  uint8_t payload[kFacSipPayloadMax];
  uint16_t length;
  char console[512];  // the console line after its time stamp, ending in a line feed
};

void initFacSipTestRunner(FacSipTestRunner* runner);
void startFacSipTestRunner(FacSipTestRunner* runner, const char* session, UmpClient* target, const char* parameters);
int32_t facSipTestRunnerOnTimer(void* userData);
void facSipTestRunnerOnFacSipTestResponse(void* userData, const char* text);

// Builds the request of a parameter text. Returns null on success, or the
// failure text when a required parameter is missing (nothing is to be sent).
const char* buildFacSipRequest(const char* parameters, FacSipRequest* request);

// Finds the value of key among the blank-separated words (the first word that
// sets it when first is true, otherwise the last). A value in double quotes
// runs to the next quote or the end of its word. False when no word sets it.
bool findFacSipParameter(const char* parameters, const char* key, bool first, char* value, size_t capacity);

// The device's answer is a success when it contains "OK", "SUCCESS" or
// "success", or none of "ERROR", "error" and "failed".
bool isFacSipAnswerSuccess(const char* text);
