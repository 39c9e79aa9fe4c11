// The bench simulator's loop as its fuzz targets drive it: simWatch and
// simEveryTick record what the simulator's parts register (the targets are
// linked without the simulator's own main and poll loop), and the target
// calls a watched descriptor's handler after queueing the bytes it reads.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

namespace sim_harness {

using Handler = void (*)(void* context, int fd);

struct Watch {
  int fd;
  Handler onReadable;
  void* context;
};

// Sets the simulator up from the scenario file (path relative to the source
// tree) once per process: devices, mDNS responder and instruments.
void setUp(const char* scenarioPath);
int watchCount();
const Watch* watchAt(int index);
// Queues bytes (from 127.0.0.1) and runs the handler of the watch at index.
void deliver(int index, const uint8_t* data, size_t length);
// Runs every registered tick with a clock that moves 10 ms per call.
void tick();
// The same without the instruments' ticks, which act only on connections
// accepted on the instruments' sockets: for a target that never reaches
// those sockets they do nothing but cost most of a tick.
void tickDevices();
// Closes every connection accepted since setUp (its handler reads the end
// of the stream), so each input starts with the listening sockets alone.
void closeAccepted();

}  // namespace sim_harness
