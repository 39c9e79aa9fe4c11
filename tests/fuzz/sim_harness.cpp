// The simulator's loop for its fuzz targets (see sim_harness.h).
#include "sim_harness.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_edge.h"
#include "sim_loop.h"

namespace sim_harness {
namespace {

// Upper bound on registered descriptors: simWatch refuses once it is reached, and closeAccepted
// uses it to bound its loop.
constexpr int kMaxWatches = 128;
constexpr int kMaxTicks = 16;
constexpr uint32_t kEngineIp = 0x0100007f;

// Kept in registration order, so an index names the same watch until a watch before it is removed.
Watch gWatches[kMaxWatches];
int gWatchCount = 0;
// The watch count right after setUp; every watch beyond it belongs to a connection accepted later.
int gSetUpCount = 0;
struct Tick {
  SimTick tick;
  void* context;
};
Tick gTicks[kMaxTicks];
int gTickCount = 0;
// The ticks registered before the instruments': the devices' and the mDNS
// responder's.
int gDeviceTickCount = 0;
// Starts at 1000 and moves 10 ms on each runTicks call.
int64_t gNowMs = 1000;
bool gReady = false;

}  // namespace

// Runs once per process, since gReady is set first; any failure to build the bench aborts, so a
// target never runs on a half-built simulator.
void setUp(const char* scenarioPath) {
  if (gReady) return;
  gReady = true;
  fuzz_edge::quietConsole();
  std::string path = std::string(QUORIN_SOURCE_DIR "/") + scenarioPath;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cJSON* scenario = cJSON_Parse(text.c_str());
  bool ready = scenario != nullptr && setupSimDevices(scenario) && setupSimMdns(scenario);
  // Recorded before the instruments register their ticks, so tickDevices runs only the devices'
  // and the responder's.
  gDeviceTickCount = gTickCount;
  if (!ready || !setupSimInstruments(scenario)) {
    fprintf(stderr, "fuzz: cannot set the bench up from %s\n", path.c_str());
    abort();
  }
  cJSON_Delete(scenario);
  gSetUpCount = gWatchCount;
}

int watchCount() { return gWatchCount; }
const Watch* watchAt(int index) { return index >= 0 && index < gWatchCount ? &gWatches[index] : nullptr; }

// An index out of range delivers nothing.
void deliver(int index, const uint8_t* data, size_t length) {
  const Watch* watch = watchAt(index);
  if (watch == nullptr) return;
  // A copy, because the handler may call simUnwatch, which shifts the array under the pointer.
  Watch copy = *watch;
  // Every datagram appears to come from the engine's address at port 40001; the queue is cleared
  // afterwards so the next handler reads nothing stale.
  fuzz_edge::queueInbound(data, length, kEngineIp, 40001);
  copy.onReadable(copy.context, copy.fd);
  fuzz_edge::clearInbound();
}

namespace {
void runTicks(int count) {
  // The clock moves once per call, so every tick of one call sees the same time.
  gNowMs += 10;
  for (int i = 0; i < count; ++i) gTicks[i].tick(gTicks[i].context, gNowMs);
}
}  // namespace

void tick() { runTicks(gTickCount); }

void tickDevices() { runTicks(gDeviceTickCount); }

void closeAccepted() {
  // Each handler removes its own watch when it sees the end of the stream.
  for (int guard = 0; gWatchCount > gSetUpCount && guard < kMaxWatches; ++guard) {
    deliver(gWatchCount - 1, nullptr, 0);
  }
}

}  // namespace sim_harness

// Appends in order; fails when the table is full or the descriptor is negative.
bool simWatch(int fd, SimReadable onReadable, void* context) {
  using sim_harness::gWatchCount;
  if (gWatchCount >= sim_harness::kMaxWatches || fd < 0) return false;
  sim_harness::gWatches[gWatchCount++] = {fd, onReadable, context};
  return true;
}

// Removes only the first watch with this descriptor; an unknown descriptor is ignored.
void simUnwatch(int fd) {
  using sim_harness::gWatchCount;
  for (int i = 0; i < gWatchCount; ++i) {
    if (sim_harness::gWatches[i].fd == fd) {
      // Order is kept: the targets address watches by their index.
      for (int j = i + 1; j < gWatchCount; ++j) sim_harness::gWatches[j - 1] = sim_harness::gWatches[j];
      --gWatchCount;
      return;
    }
  }
}

// Fails once kMaxTicks ticks are registered.
bool simEveryTick(SimTick tick, void* context) {
  if (sim_harness::gTickCount >= sim_harness::kMaxTicks) return false;
  sim_harness::gTicks[sim_harness::gTickCount++] = {tick, context};
  return true;
}

// Nothing to stop: the targets run no loop of their own.
void simStop() {}
