// The board registration task ("register board"): sends the factory
// registration record with the board serial number, the board model derived
// from it and the registration key, and waits until the connection reports a
// successful registration (or turns out to be an already registered device).
#pragma once

#include <cstdint>

#include "config/serial_numbers.h"
#include "core/runner.h"
#include "device/ump_requests.h"

struct FabConfig;

// Ticks to wait for the registration: the task fails when ticks exceeds it.
constexpr int32_t kBoardRegTimeoutTicks = 299;
// The registration key the devices accept, as 32 hexadecimal digits. The
// configuration's "registerKey" replaces it when set.
constexpr const char* kDefaultRegisterKey = "51756f72696e2d46616252656701a5c3";

struct BoardRegRunner {
  RunnerHead head;
  char boardSn[64];
  char boardModel[64];
  const FabConfig* config;  // for the optional registration key; may be null
  // The board serial number stored before this registration, put back when
  // the registration does not succeed so that a retry asks the device again.
  char previousBoardSn[kSerialNumberSize];
};

void initBoardRegRunner(BoardRegRunner* runner, const FabConfig* config);
// Stores serialNumber as the board serial number (g_boardsn) at once, as the
// "register board" command promises, remembering the previous one.
void startBoardRegRunner(BoardRegRunner* runner, const char* session, UmpClient* target, const char* model,
                         const char* serialNumber);
int32_t boardRegRunnerOnTimer(void* userData);
// The task was interrupted: the registration did not succeed, so the stored
// board serial number goes back to what it was before.
void abandonBoardRegRunner(BoardRegRunner* runner);
void boardRegRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);

// The key text in use: the configuration's "registerKey" when set, else the
// built-in one.
const char* boardRegisterKey(const FabConfig* config);

// Fills the 132-byte registration record for a board: serial number at 49
// (32 bytes, no terminator when it fills them), model at 81 (byte 113 always
// zero), the key decoded from keyHex at 114; every other byte zero.
void fillBoardRegRecord(uint8_t record[kRegisterRecordSize], const char* boardSn, const char* boardModel,
                        const char* keyHex);
