// The load task ("load" with a device file name and a station path): reads
// a file record out of the device's file store and writes exactly its bytes
// to the station path. The path is only ever used as a path.
#pragma once

#include <cstdint>

#include "core/runner.h"

constexpr int32_t kLoadTimeoutTicks = 300;

struct LoadRunner {
  RunnerHead head;
  char deviceName[64];
  char pcPath[512];
  uint8_t content[4096];  // unused by the load; the record layout is shared with the save task
  int32_t contentLength;
};

void initLoadRunner(LoadRunner* runner);
void startLoadRunner(LoadRunner* runner, const char* session, UmpClient* target, const char* deviceName,
                     const char* pcPath);
int32_t loadRunnerOnTimer(void* userData);
void loadRunnerOnFileResponse(void* userData, int msgType, const uint8_t* data, int length);

// Writes the bytes to a temporary file beside path, checks every write and
// the close, then renames it over path; on any failure the temporary file is
// removed and path stays as it was. A path that is a symbolic link writes the
// regular file the link names and leaves the link. Where no temporary file
// can be made beside the file (a directory the station may not write), the
// file is rewritten in place, every write and the close checked; a failure
// there can leave the file cut, and is reported like any other. A path
// naming a directory, pipe or device (directly or through a link) is refused
// and left alone. Returns false on failure, with errno telling why (EINVAL:
// not a regular file).
bool writeFileReplacing(const char* path, const uint8_t* data, int length);
