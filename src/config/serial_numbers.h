// Process-wide serial numbers of the device under test: emptied by "check",
// filled from the device's answers at login and by the identity tasks.
#pragma once

constexpr int kSerialNumberSize = 128;
extern char g_boardsn[kSerialNumberSize];
extern char g_devicesn[kSerialNumberSize];
