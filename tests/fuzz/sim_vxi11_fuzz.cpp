// The simulated bench's instrument side: ONC RPC and VXI-11 as a client
// sends them, to the portmappers (UDP and TCP) and the core channels of the
// simulated analyzer and generator of sim_scenario.json. Each record is
//   u8 watch, chunk
// and hands the chunk to the watched socket at that index (modulo the
// count): a datagram to a UDP portmapper, a new connection for a listening
// socket (the chunk is not used), or the next bytes of the stream of an
// accepted connection (an empty chunk ends that stream). 0xff instead of a
// watch index runs ten ticks. Connections still open at the end of an
// input are closed.
#include <cstddef>
#include <cstdint>

#include "fuzz_reader.h"
#include "sim_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim_harness::setUp("tests/fuzz/sim_scenario.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  while (!in.empty()) {
    uint8_t watch = in.u8();
    if (watch == 0xff) {
      for (int i = 0; i < 10; ++i) sim_harness::tick();
      continue;
    }
    size_t taken = 0;
    const uint8_t* bytes = in.chunk(&taken);
    sim_harness::deliver(watch % sim_harness::watchCount(), bytes, taken);
  }
  sim_harness::closeAccepted();
  return 0;
}
