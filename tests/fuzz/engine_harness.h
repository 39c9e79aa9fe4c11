// The engine as the fuzz targets drive it: the ProxyServer with the example
// station configuration (instruments on names that skip the portmapper
// probe, run logs in a private directory, no results store), a pretend
// clock that moves 10 ms per tick, and a ready target device with a session
// key and a token, so sealed answers and tasks get past every check.
//
// Every input starts from the same state: reset() sets a fresh engine up,
// and finish() tears it down at the end of the input (key objects, sockets,
// run log, mDNS search), so that an input releases all it allocated. An
// input that ends with more allocations than releases is run a second
// time by libFuzzer, and then once more under a leak check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proxy_server.h"

namespace engine_harness {

constexpr uint32_t kTargetIp = 0x0200007f;  // 127.0.0.2, network byte order
constexpr uint32_t kUiIp = 0x0100007f;      // 127.0.0.1
constexpr uint16_t kUiPeerPort = 40000;
constexpr uint32_t kTargetToken = 0x1234abcd;
// The session key every prepared target starts with.
extern const uint8_t kSessionKey[16];

// Once per process: configuration, clocks, quiet console.
void setUp();
// A fresh engine; returns it.
ProxyServer* reset();
// Tears the engine down; every input ends with it.
void finish(ProxyServer* server);
// Adds the target connection in the given state with the fixed session key
// (when sealed) and token, and makes it the target.
UmpClient* addTarget(ProxyServer* server, int32_t status, bool sealed);

// One UI datagram through the engine's receive path.
void deliverUi(ProxyServer* server, const uint8_t* data, size_t length);
// One device datagram from ip through the connection table's receive path.
void deliverDevice(ProxyServer* server, const uint8_t* data, size_t length, uint32_t ip);
// One pass of the tick: the current task's timer, then the login polls
// (only the clock moves when the engine would find nothing to tick).
void tick(ProxyServer* server);
// Ticks until no task runs (at most limit ticks); returns the ticks run.
int settle(ProxyServer* server, int limit);

// Device-side frames for the target's connection.
// A TSP frame sealed with the connection's session key (the fixed key when
// it has none); returns the frame length (0 when it cannot be built).
int sealFrame(const UmpClient* client, uint16_t type, const uint8_t* body, int length, uint8_t* out, int capacity);
// A UMP frame in a tunnel record with the connection's token, sealed.
int sealTunnel(const UmpClient* client, const uint8_t* ump, int length, uint8_t* out, int capacity);
// A clear TSP frame; returns its length (0 when it does not fit).
int clearFrame(uint16_t type, const uint8_t* body, int length, uint8_t* out, int capacity);

}  // namespace engine_harness
