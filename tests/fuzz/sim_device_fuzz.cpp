// The simulated bench's device side: datagrams an engine (or anything else)
// sends to the simulated devices and to their mDNS responder. The bench is
// the one of sim_scenario.json: device 0 (which also answers mDNS) and
// device 1 (whose sealed answers are spoiled). Each record is one event:
//   0 raw datagram        u8 device, chunk
//   1 clear frame         u8 device, u16 type, chunk body
//   2 sealed frame        u8 device, u16 type, chunk body, sealed with the
//                         device's session key (a fixed key before one)
//   3 sealed tunnel       u8 device, chunk UMP frame, with the device's token
//   4 handshake           u8 device: the engine's public key, so the device
//                         agrees a session key that later records use
//   5 mDNS question       chunk, to the responder
//   6 ticks               u8 count
// Each input starts with both devices logged out and online, holding no
// session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/wire.h"
#include "device/link_security.h"
#include "device/ump_codec.h"
#include "fuzz_edge.h"
#include "fuzz_reader.h"
#include "sim_device.h"
#include "sim_harness.h"

namespace {

constexpr int kDevices = 2;
constexpr int kResponderWatch = 2;
const uint8_t kFallbackKey[16] = {0x2f, 0x11, 0x90, 0x4c, 0x05, 0xd7, 0x6a, 0x38,
                                  0xe2, 0x71, 0x0b, 0x9e, 0x43, 0xc6, 0x5a, 0x87};

uint8_t gFrame[kDeviceDatagramCapacity + 64];
uint8_t gRecord[kDeviceDatagramCapacity];
uint8_t gHandshake[8 + kEccDerCapacity];
int gHandshakeLength = 0;
ecc_key* gEngineKey = nullptr;  // kept for the process

SimDevice* deviceAt(int index) { return static_cast<SimDevice*>(sim_harness::watchAt(index)->context); }

const uint8_t* keyOf(const SimDevice* device) { return device->hasSessionKey ? device->sessionKey : kFallbackKey; }

// Both devices logged out and online, with no keys and nothing held back:
// how every input finds them and leaves them, so that the keys an input
// made are also released within it.
void restartDevices() {
  for (int i = 0; i < kDevices; ++i) {
    SimDevice* device = deviceAt(i);
    simDeviceForgetSession(device);
    device->offline = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim_harness::setUp("tests/fuzz/sim_scenario.json");
  gEngineKey = newEccKey();
  int der = gEngineKey != nullptr ? makeEccKeyDer(gEngineKey, gHandshake + 8, kEccDerCapacity) : -1;
  if (der <= 0) abort();
  gHandshake[5] = 1;  // ECDH and AES-GCM
  putU16le(gHandshake + 6, static_cast<uint16_t>(der));
  gHandshakeLength = 8 + der;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_edge::restartInput();
  restartDevices();
  FuzzReader in(data, size);
  while (!in.empty()) {
    uint8_t kind = in.u8() % 7;
    size_t taken = 0;
    if (kind == 5) {
      const uint8_t* question = in.chunk(&taken);
      sim_harness::deliver(kResponderWatch, question, taken);
      continue;
    }
    if (kind == 6) {
      int ticks = in.u8();
      for (int i = 0; i < ticks; ++i) sim_harness::tick();
      continue;
    }
    int index = in.u8() % kDevices;
    SimDevice* device = deviceAt(index);
    int length = 0;
    if (kind == 0) {
      const uint8_t* datagram = in.chunk(&taken);
      sim_harness::deliver(index, datagram, taken);
      continue;
    }
    if (kind == 1 || kind == 2) {
      uint16_t type = in.u16();
      const uint8_t* body = in.chunk(&taken);
      if (kind == 1) {
        length = writeTspFrame(gFrame, type, body, static_cast<int>(taken));
      } else {
        length = writeSealedTspFrame(gFrame, type, body, static_cast<int>(taken), keyOf(device), 16);
      }
    } else if (kind == 3) {
      const uint8_t* ump = in.chunk(&taken);
      if (taken > sizeof(gRecord) - kTunnelHeadSize) taken = sizeof(gRecord) - kTunnelHeadSize;
      int n = writeTunnelRecord(gRecord, device->token, static_cast<uint16_t>(taken), ump, static_cast<int>(taken));
      length = writeSealedTspFrame(gFrame, TSP_UMP, gRecord, n, keyOf(device), 16);
    } else {
      length = writeTspFrame(gFrame, TSP_HANDSHAKE, gHandshake, gHandshakeLength);
    }
    if (length > 0) sim_harness::deliver(index, gFrame, static_cast<size_t>(length));
  }
  restartDevices();
  return 0;
}
