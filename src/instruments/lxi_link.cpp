// The drivers' calls into the LXI client library.
#include "instruments/lxi_link.h"

#include <arpa/inet.h>
#include <lxi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"

namespace {

// The library writes to its TCP sockets without suppressing SIGPIPE, so an
// instrument that drops the connection would end the whole engine on the
// next command. Failed writes must come back as failed sends instead. A
// handler the process installed itself is left alone.
void ignoreBrokenPipe() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

// Asks the portmapper on port 111 of the address for its NULL procedure
// over UDP and waits, within the connect time-out, for any reply to it.
//
// Why: the RPC library under liblxi keeps a cache of the portmappers it has
// reached, and when a cached one no longer answers (the instrument was
// switched off or restarted since the last session) it frees the same
// memory twice and the engine aborts. An instrument that does not answer
// here is reported as not reachable without calling into the library.
// Addresses that are not dotted IPv4 go to the library unchecked.
bool portmapperAnswers(const char* address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(111);
  if (inet_pton(AF_INET, address, &peer.sin_addr) != 1) return true;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no verdict: leave it to the library
  // A connected socket reports "port unreachable" at once.
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    close(fd);
    return false;
  }
  static uint32_t xid = 0x51C0000u;
  ++xid;
  // CALL, RPC version 2, portmapper program 100000 version 2, NULL; no credentials.
  const uint32_t call[] = {xid, 0, 2, 100000, 2, 0, 0, 0, 0, 0};
  uint8_t request[sizeof(call)];
  for (size_t i = 0; i < sizeof(call) / sizeof(call[0]); ++i) putU32be(request + 4 * i, call[i]);
  constexpr int kTries = 3;
  bool answered = false;
  for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
    if (send(fd, request, sizeof(request), 0) < 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, kInstrumentTimeoutMs / kTries) <= 0) continue;
    uint8_t reply[64];
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (n < 0) break;  // refused: nothing serves the portmapper there
    answered = n >= 8 && getU32be(reply) == xid && getU32be(reply + 4) == 1;
  }
  close(fd);
  return answered;
}

}  // namespace

int32_t connectInstrument(const char* address) {
  ignoreBrokenPipe();
  if (!portmapperAnswers(address)) return LXI_ERROR;
  return lxi_connect(address, 0, nullptr, kInstrumentTimeoutMs, VXI11);
}

void disconnectInstrument(int32_t handle) { lxi_disconnect(handle); }

int sendInstrumentCommand(int32_t handle, char* tx, size_t capacity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatTextV(tx, capacity, format, ap);
  va_end(ap);
  return sendInstrumentText(handle, tx);
}

int sendInstrumentText(int32_t handle, const char* text) {
  return lxi_send(handle, text, static_cast<int>(strlen(text)), kInstrumentTimeoutMs);
}

int receiveInstrumentReply(int32_t handle, char* rx, size_t capacity, size_t limit, int timeoutMs) {
  if (capacity == 0) return -1;
  size_t wanted = limit < capacity ? limit : capacity;
  int received = lxi_receive(handle, rx, static_cast<int>(wanted), timeoutMs);
  if (received < 0) {
    rx[0] = '\0';
    return received;
  }
  size_t end = static_cast<size_t>(received);
  rx[end < capacity ? end : capacity - 1] = '\0';
  return received;
}
