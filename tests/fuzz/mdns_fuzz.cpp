// mDNS answers through the search: "check target" starts the search task,
// then each record of the input is either an answer datagram, read by the
// search's own receive path and handed to the task, or ten ticks:
//   u8 sender: 0xff ticks; else the datagram's sender is 10.99.0.<sender>
//   chunk     the datagram (for a sender other than 0xff)
// A found device becomes a connection that logs in on the ticks (nobody
// answers it), and the search gives up on its own time-out.
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "discovery/mdns_tool.h"
#include "engine_harness.h"
#include "fuzz_edge.h"
#include "fuzz_reader.h"

namespace {

constexpr uint8_t kTicks = 0xff;
constexpr int kTicksPerRecord = 10;

void deliverAnswer(ProxyServer* server, const uint8_t* data, size_t length, uint32_t ip) {
  if (!isMdnsInSearch()) return;
  fd_set readable;
  FD_ZERO(&readable);
  for (int i = 0; i < gMdnsContext.socketCount; ++i) {
    if (gMdnsContext.sockets[i] >= 0) FD_SET(gMdnsContext.sockets[i], &readable);
  }
  fuzz_edge::queueInbound(data, length, ip, kMdnsPort);
  checkMdnsReply(&readable, server, onMdnsFound);
  fuzz_edge::clearInbound();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProxyServer* server = engine_harness::reset();
  static const char kStart[] = "s1 check target";
  engine_harness::deliverUi(server, reinterpret_cast<const uint8_t*>(kStart), sizeof(kStart) - 1);
  // The task opens the search and sends its question on its first tick.
  engine_harness::tick(server);
  FuzzReader in(data, size);
  while (!in.empty()) {
    uint8_t sender = in.u8();
    if (sender == kTicks) {
      for (int i = 0; i < kTicksPerRecord; ++i) engine_harness::tick(server);
      continue;
    }
    size_t taken = 0;
    const uint8_t* datagram = in.chunk(&taken);
    deliverAnswer(server, datagram, taken, htonl(0x0a630000u | sender));
  }
  engine_harness::finish(server);
  return 0;
}
