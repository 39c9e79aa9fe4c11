// The firmware upgrade task ("upgrade mcu" and "upgrade app"): asks the
// device to download and install an image, publishes the device's progress
// reports as progress lines, waits for the restart and for the connection's
// fresh login. Writes a run log.
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"

constexpr int32_t kUpgradeWorkTicks = 16000;     // download and installation
constexpr int32_t kRestartWaitTicks = 1500;      // after installation or the reboot request
constexpr int32_t kReconnectWaitTicks = 3000;    // for the fresh login
constexpr int kUpgradeReportMessageOffset = 25;  // payload bytes before the report's message

struct UpgradeRunner {
  RunnerHead head;
  FabConfig* config;
  int32_t upgradeTarget;  // 1 rom, 2 mcu, 3 app
  char md5[64];
  char url[512];
};

// Checks the handler makes before an upgrade starts: the MD5 text must be 32
// hexadecimal digits and the URL must fit the request's field (127
// characters), since either would otherwise be cut silently on the wire.
bool isUpgradeMd5(const char* md5);
bool isUpgradeUrl(const char* url);

void initUpgradeRunner(UpgradeRunner* runner, FabConfig* config);
void startUpgradeRunner(UpgradeRunner* runner, const char* session, UmpClient* target, int32_t upgradeTarget,
                        const char* md5, const char* url);
int32_t upgradeRunnerOnTimer(void* userData);
void upgradeRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);
