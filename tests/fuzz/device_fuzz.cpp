// Device datagrams through the connection table and the connection, in every
// login state, clear and sealed. The first byte chooses the connection's
// state: its low bits the login state, 0x40 an outstanding handshake or
// login request, 0x80 a session key. Then each record is one event:
//   0 raw: u8 sender (0: the target, else a stranger), chunk = the datagram
//   1 clear frame: u16 type, chunk body
//   2 sealed frame: u16 type, chunk body, sealed with the connection's key
//   3 sealed tunnel: chunk UMP frame, in a record with the connection's token
//   4 handshake answer with the device's real public key (so the
//     connection agrees a key that later sealed frames then use)
//   5 tick
// A task is not running here: tunnel frames of a ready connection end at
// the engine's entry point. The service tasks' reports have their own target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/wire.h"
#include "device/link_security.h"
#include "device/ump_client.h"
#include "engine_harness.h"
#include "fuzz_reader.h"

namespace {

const int32_t kStates[] = {UCS_INIT, UCS_LOGGED_IN, UCS_WAITING, UCS_AS_OLD_DEV, UCS_AS_NEW_DEV, UCS_AUTH_FAILED};
constexpr uint32_t kStrangerIp = 0x0900007f;  // 127.0.0.9

uint8_t gFrame[kDeviceDatagramCapacity];
uint8_t gHandshake[8 + kEccDerCapacity];
int gHandshakeLength = 0;
// Kept for the process: the engine only needs its public half.
ecc_key* gDeviceKey = nullptr;

// The device's side of the key agreement: one key pair for the process.
void makeDeviceKey() {
  gDeviceKey = newEccKey();
  int der = gDeviceKey != nullptr ? makeEccKeyDer(gDeviceKey, gHandshake + 8, kEccDerCapacity) : -1;
  if (der <= 0) abort();
  gHandshake[5] = 1;  // ECDH and AES-GCM
  putU16le(gHandshake + 6, static_cast<uint16_t>(der));
  gHandshakeLength = 8 + der;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  makeDeviceKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  uint8_t setup = in.u8();
  ProxyServer* server = engine_harness::reset();
  UmpClient* client = engine_harness::addTarget(server, kStates[(setup & 0x3f) % 6], (setup & 0x80) != 0);
  client->loginAnswerExpected = (setup & 0x40) != 0;
  while (!in.empty()) {
    uint8_t kind = in.u8() % 6;
    size_t taken = 0;
    int length = 0;
    uint32_t from = engine_harness::kTargetIp;
    if (kind == 0) {
      if (in.u8() != 0) from = kStrangerIp;
      const uint8_t* bytes = in.chunk(&taken);
      engine_harness::deliverDevice(server, bytes, taken, from);
      continue;
    }
    if (kind == 5) {
      engine_harness::tick(server);
      continue;
    }
    if (kind == 1 || kind == 2) {
      uint16_t type = in.u16();
      const uint8_t* body = in.chunk(&taken);
      length = kind == 1
                   ? engine_harness::clearFrame(type, body, static_cast<int>(taken), gFrame, sizeof(gFrame))
                   : engine_harness::sealFrame(client, type, body, static_cast<int>(taken), gFrame, sizeof(gFrame));
    } else if (kind == 3) {
      const uint8_t* ump = in.chunk(&taken);
      length = engine_harness::sealTunnel(client, ump, static_cast<int>(taken), gFrame, sizeof(gFrame));
    } else {
      length = engine_harness::clearFrame(TSP_HANDSHAKE, gHandshake, gHandshakeLength, gFrame, sizeof(gFrame));
    }
    if (length > 0) engine_harness::deliverDevice(server, gFrame, static_cast<size_t>(length), from);
  }
  engine_harness::finish(server);
  return 0;
}
