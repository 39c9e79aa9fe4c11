// Factory reset without a logged-in connection: one raw Ethernet broadcast
// (EtherType 0x2023) on a named interface, carrying a check text derived from
// the device's serial number. Needs the right to open a packet socket.
#pragma once

#include <cstdint>

constexpr int kResetFrameSize = 62;
constexpr uint16_t kResetEtherType = 0x2023;
constexpr uint32_t kResetFrameMagic = 0x5E782C87;
constexpr int kResetCheckTextCapacity = 14;  // at most 13 characters and a NUL

// The check text: the serial number's last five characters (all of it when
// shorter) and (crc16 XOR 0x4d1f63a5) as eight lowercase hex digits. out must
// hold kResetCheckTextCapacity bytes. Returns the text length.
int calc_sn_check_cert(char* out, const char* serialNumber);

// Builds the 62-byte frame with the sender's hardware address.
void buildResetFrame(uint8_t frame[kResetFrameSize], const uint8_t sourceMac[6], const char* serialNumber);

// Sends the reset frame on interface. Returns 0 on success; on failure prints
// the system error with perror and the failing step ("socket()",
// "SIOCGIFINDEX", "SIOCGIFHWADDR", "sendto()"), writes "<step>: <error text>"
// into error (capacity bytes) and returns -1. The engine keeps running.
int requestDeviceReset(const char* interfaceName, const char* serialNumber, char* error, int capacity);
