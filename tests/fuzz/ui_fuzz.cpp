// UI datagrams through the dispatcher and every command handler. The input
// is the station's side of a session: one datagram per line, three ticks
// after each; an empty line lets the running task end (ticks until it has),
// and so does the end of the input. The
// engine has a ready target with a session key (so device commands start
// their tasks), instruments that connect and answer every read with a
// short numeric reply, and a ping that finds every host.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_harness.h"
#include "fuzz_edge.h"

namespace {

constexpr int kTicksBetween = 3;
// Long enough for every task's own time-out, which is what ends a task
// whose device never answers.
constexpr int kSettleTicks = 2500;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProxyServer* server = engine_harness::reset();
  engine_harness::addTarget(server, UCS_AS_OLD_DEV, true);
  fuzz_edge::setInstrumentFallback("-12.5,-40.25,-41.5\n");
  size_t start = 0;
  while (start < size) {
    const void* newline = memchr(data + start, '\n', size - start);
    size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - data) : size;
    if (end == start) {
      engine_harness::settle(server, kSettleTicks);
    } else {
      engine_harness::deliverUi(server, data + start, end - start);
      for (int i = 0; i < kTicksBetween; ++i) engine_harness::tick(server);
    }
    start = end + 1;
  }
  engine_harness::settle(server, kSettleTicks);
  engine_harness::finish(server);
  return 0;
}
