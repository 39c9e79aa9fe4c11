// UI datagrams through the dispatcher and every command handler. The input
// is the station's side of a session: one datagram per line, three ticks
// after each (so a task sends its first request); an empty line lets the
// running task end (ticks until it has). The engine has a ready target with
// a session key (so device commands start their tasks), instruments that
// connect and answer every read with a short numeric reply, and a ping that
// finds every host.
//
// No device ever answers here, so a device task ends only by its own
// time-out, counted tick by tick: left alone, those ticks were most of what
// an input cost. They are bounded: the empty lines of an input share one
// budget of settling ticks, enough for the common 300-tick answer waits
// (reads and writes of properties, cpuid, board registration, "load") and
// the tone's settling, and the end of an input ticks only a few times more
// (a task that ends by itself soon, such as an instrument check, still
// ends; a wait that should run out needs an empty line before the end).
// Once the budget is spent, a task still running stays so until the input
// ends, and later commands get the busy reply ("interrupt" and "?" still
// act). Not reached per input: the time-outs of a second task, and the
// waits longer than the budget: the 1,000-tick answer waits (LED, clean,
// self-test, the save's read-back), the button press, the phase noise
// measurement's settling, the search's 800-tick pass, the reboot's and
// upgrade's restart waits, the upgrade's work and the mesh build. The
// reports target's tick records (up to 6,000 ticks per input) run out the
// answer waits, the button press, the phase noise settling and the restart
// waits; the calfile target the save's read-back; the mdns target the
// search's passes; the runners' unit tests every one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_harness.h"
#include "fuzz_edge.h"

namespace {

constexpr int kTicksBetween = 3;
// The settling ticks of one input (see above).
constexpr int kSettleBudget = 400;
// The ticks after the last line.
constexpr int kEndTicks = 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProxyServer* server = engine_harness::reset();
  engine_harness::addTarget(server, UCS_AS_OLD_DEV, true);
  fuzz_edge::setInstrumentFallback("-12.5,-40.25,-41.5\n");
  int budget = kSettleBudget;
  size_t start = 0;
  while (start < size) {
    const void* newline = memchr(data + start, '\n', size - start);
    size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - data) : size;
    if (end == start) {
      budget -= engine_harness::settle(server, budget);
    } else {
      engine_harness::deliverUi(server, data + start, end - start);
      for (int i = 0; i < kTicksBetween; ++i) engine_harness::tick(server);
    }
    start = end + 1;
  }
  engine_harness::settle(server, budget < kEndTicks ? budget : kEndTicks);
  engine_harness::finish(server);
  return 0;
}
