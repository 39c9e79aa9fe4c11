// The drivers' calls into the LXI client library.
#include "instruments/lxi_link.h"

#include <arpa/inet.h>
#include <lxi.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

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

// Why the RPC clients are tracked here: liblxi passes every VXI-11 call to
// the RPC library with that library's fixed 25 s wait and never changes it,
// so an instrument that accepts the link and then stops answering would hold
// the engine's single service thread for 25 s per call, and again for the
// destroy_link call of the disconnect. liblxi creates its RPC client with
// clnt_create and keeps it to itself; the definition below takes that call
// (the program's own definition comes first in symbol lookup), creates the
// client with a bounded connect, and remembers it so that each exchange
// can set its own wait on it.
struct LinkSlot {
  CLIENT* client;
  bool failed;  // an exchange lost the link: the instrument stopped answering
};
constexpr int kLinkSlots = 64;
LinkSlot g_links[kLinkSlots];
// The client of the lxi_connect under way; liblxi creates it on a thread of
// its own and hands the session over when that thread has ended.
std::atomic<CLIENT*> g_createdClient{nullptr};

// The instrument's own io_timeout ends an exchange it cannot complete with
// an error reply; the RPC wait is that long plus this much for the reply to
// arrive, so a slow but working instrument still answers in time.
constexpr int kRpcMarginMs = 500;

LinkSlot* linkSlot(int32_t handle) {
  if (handle < 0 || handle >= kLinkSlots) return nullptr;
  return &g_links[handle];
}

timeval millisToTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

void setRpcWait(CLIENT* client, int ms) {
  if (client == nullptr) return;
  timeval tv = millisToTimeval(ms);
  clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
}

// Arms the RPC wait for one exchange; false when the link has already
// failed, so the exchange fails at once instead of waiting again.
bool beginExchange(int32_t handle, int timeoutMs) {
  LinkSlot* slot = linkSlot(handle);
  if (slot == nullptr) return true;
  if (slot->failed) return false;
  setRpcWait(slot->client, timeoutMs + kRpcMarginMs);
  return true;
}

// After a failed exchange: no answer in time, or a connection that dropped
// or was cut in mid-reply, means the link is lost. A failure the instrument
// reported itself (its own time-out, a refused command) or a whole reply
// that could not be decoded leaves the link usable: the next call finds the
// stream at a record boundary.
void endExchange(int32_t handle, int result) {
  LinkSlot* slot = linkSlot(handle);
  if (result >= 0 || slot == nullptr || slot->client == nullptr) return;
  rpc_err error{};
  clnt_geterr(slot->client, &error);
  if (error.re_status == RPC_TIMEDOUT || error.re_status == RPC_CANTRECV || error.re_status == RPC_CANTSEND) {
    slot->failed = true;
  }
}

// liblxi opens the link (client creation, then create_link) on a thread of
// its own and cancels that thread when the connect time-out passes.
// Cancelling it inside the RPC library can leave the library's locks taken,
// and the next session then blocks for good. The portmapper lookup, the
// connection and create_link together are therefore bounded here, well
// before liblxi's own timer, so the thread always ends by itself.
constexpr int kLinkOpenMs = kInstrumentTimeoutMs - 500;

int64_t elapsedMsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

}  // namespace

extern "C" CLIENT* clnt_create(const char* host, const rpcprog_t program, const rpcvers_t version,
                               const char* protocol) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  timeval wait = millisToTimeval(kLinkOpenMs);
  CLIENT* client = clnt_create_timed(host, program, version, protocol, &wait);
  // create_link, the first call on the new client, gets what is left.
  int64_t left = kLinkOpenMs - elapsedMsSince(start);
  setRpcWait(client, left > 1 ? static_cast<int>(left) : 1);
  g_createdClient.store(client);
  return client;
}

bool isInstrumentLinkLost(int32_t handle) {
  const LinkSlot* slot = linkSlot(handle);
  return slot != nullptr && slot->failed;
}

int32_t connectInstrument(const char* address) {
  ignoreBrokenPipe();
  if (!portmapperAnswers(address)) return LXI_ERROR;
  g_createdClient.store(nullptr);
  int32_t handle = lxi_connect(address, 0, nullptr, kInstrumentTimeoutMs, VXI11);
  if (LinkSlot* slot = linkSlot(handle)) *slot = LinkSlot{g_createdClient.load(), false};
  g_createdClient.store(nullptr);
  return handle;
}

void disconnectInstrument(int32_t handle) {
  LinkSlot* slot = linkSlot(handle);
  // A lost link cannot answer destroy_link either: give that call no wait,
  // the connection is closed right after it.
  if (slot != nullptr && slot->failed) setRpcWait(slot->client, 1);
  lxi_disconnect(handle);
  if (slot != nullptr) *slot = LinkSlot{nullptr, false};
}

int sendInstrumentCommand(int32_t handle, char* tx, size_t capacity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatTextV(tx, capacity, format, ap);
  va_end(ap);
  return sendInstrumentText(handle, tx);
}

int sendInstrumentText(int32_t handle, const char* text) {
  if (!beginExchange(handle, kInstrumentTimeoutMs)) return LXI_ERROR;
  int result = lxi_send(handle, text, static_cast<int>(strlen(text)), kInstrumentTimeoutMs);
  endExchange(handle, result);
  return result;
}

int receiveInstrumentReply(int32_t handle, char* rx, size_t capacity, size_t limit, int timeoutMs) {
  if (capacity == 0) return -1;
  size_t wanted = limit < capacity ? limit : capacity;
  if (!beginExchange(handle, timeoutMs)) {
    rx[0] = '\0';
    return LXI_ERROR;
  }
  int received = lxi_receive(handle, rx, static_cast<int>(wanted), timeoutMs);
  endExchange(handle, received);
  if (received < 0) {
    rx[0] = '\0';
    return received;
  }
  size_t end = static_cast<size_t>(received);
  rx[end < capacity ? end : capacity - 1] = '\0';
  return received;
}
