// The save task ("save" with a station file path): reads a calibration file
// record from the station, checks its structure, writes it into the device's
// file store under the name its head carries, waits, reads it back and
// compares the answer to the read-back with what was written.
#pragma once

#include <cstdint>

#include "core/runner.h"

constexpr int kFileContentSize = 4096;
constexpr int kFileContentLimit = 4000;   // a record this long or longer is refused
constexpr int32_t kSaveWaitTicks = 1000;  // after the save, and after the read-back request

struct SaveRunner {
  RunnerHead head;
  char deviceName[64];
  char pcPath[512];
  uint8_t content[kFileContentSize];
  int32_t contentLength;
};

void initSaveRunner(SaveRunner* runner);
void startSaveRunner(SaveRunner* runner, const char* session, UmpClient* target, const char* pcPath);
int32_t saveRunnerOnTimer(void* userData);
void saveRunnerOnFileResponse(void* userData, int msgType, const uint8_t* data, int length);
// Reads pcPath into content, checks it and sends it; aborts the task with
// the failure line when the file cannot be used (nothing is sent then).
void requestFileSave(SaveRunner* runner);
