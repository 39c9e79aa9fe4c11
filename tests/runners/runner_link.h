// A ready target connection for runner tests: the connection of the link
// fixture (no session key, so requests travel in clear) with a capture
// socket playing the device, helpers that take the requests apart by their
// fixed layout, and device answers assembled from literal head bytes.
#pragma once

#include <string>

#include "config/clock.h"
#include "device/device_test_support.h"
#include "device/ump_client.h"

struct SentRequest {
  uint16_t type = 0;
  Bytes body;
  // TSP_UMP in clear: tunnel record (6), UMP head (24), payload.
  uint16_t umpCmd() const { return body.size() >= 30 ? static_cast<uint16_t>(body[18] | body[19] << 8) : 0; }
  uint32_t umpSeq() const { return body.size() >= 30 ? getU32le(body.data() + 24) : 0; }
  Bytes umpPayload() const { return body.size() >= 30 ? Bytes(body.begin() + 30, body.end()) : Bytes{}; }
  // TSP_FAB_OPER: number (4), length (2), text with its NUL.
  std::string fabText() const {
    return body.size() > 6 ? std::string(reinterpret_cast<const char*>(body.data() + 6)) : std::string();
  }
};

struct RunnerLink : LinkFixture {
  RunnerLink() { client->status = UCS_AS_NEW_DEV; }
  SentRequest next() {
    Bytes datagram = device.receive();
    SentRequest sent;
    if (datagram.size() < 12) return sent;
    sent.type = static_cast<uint16_t>(datagram[4] | datagram[5] << 8);
    sent.body = Bytes(datagram.begin() + 12, datagram.end());
    return sent;
  }
  bool quiet() { return device.idle(); }
};

// A UMP frame as the device sends it: magic, flags 0x05, cmd (12), payload
// length (14), seq (18); the checksums are not looked at by the tasks.
inline Bytes deviceUmp(uint16_t cmd, uint32_t seq, const Bytes& payload) {
  Bytes frame = {0x53,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0x05,
                 static_cast<uint8_t>(cmd),
                 static_cast<uint8_t>(cmd >> 8),
                 static_cast<uint8_t>(payload.size()),
                 static_cast<uint8_t>(payload.size() >> 8),
                 0,
                 0,
                 static_cast<uint8_t>(seq),
                 static_cast<uint8_t>(seq >> 8),
                 static_cast<uint8_t>(seq >> 16),
                 static_cast<uint8_t>(seq >> 24),
                 0,
                 0};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

inline int64_t fixedRunnerClock() { return 1700000000123; }

// Replaces the clock for one test.
struct FixedClock {
  FixedClock() { setClockSource(fixedRunnerClock); }
  ~FixedClock() { setClockSource(nullptr); }
};
