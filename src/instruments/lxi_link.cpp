// The drivers' calls into the LXI client library.
#include "instruments/lxi_link.h"

#include <lxi.h>

#include <csignal>
#include <cstdarg>
#include <cstring>

#include "config/bounded.h"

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

}  // namespace

int32_t connectInstrument(const char* address) {
  ignoreBrokenPipe();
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
