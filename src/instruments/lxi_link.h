// The few LXI client library calls the instrument drivers make, with the
// time-outs and buffer rules both drivers share: commands are formatted into
// the driver's transmit buffer and sent without a terminator; replies are
// read into the receive buffer and always end in a zero within it, at the
// received length, so no byte of an earlier, longer reply is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/bounded.h"
#include "config/console.h"

constexpr int32_t kInstrumentClosed = -9999;  // handle of a driver with no session
constexpr int kInstrumentBufferSize = 2048;
constexpr int kInstrumentTimeoutMs = 3000;      // connect, sends and most replies
constexpr int kInstrumentLongTimeoutMs = 6000;  // log-plot and peak-data replies

// Opens a VXI-11 session (port 0, no device name, 3000 ms). Returns the
// library's handle (0 or more) or a negative value.
// Every exchange on the session waits at most its time-out (plus a short
// margin for the instrument's own time-out reply); after an instrument
// stopped answering, the session's later exchanges fail at once and the
// disconnect does not wait for it.
int32_t connectInstrument(const char* address);
void disconnectInstrument(int32_t handle);
// True once an exchange on the session went unanswered or its connection
// dropped.
bool isInstrumentLinkLost(int32_t handle);

// Sends the text (strlen of it, no terminator) with the 3000 ms time-out.
// Returns the library's result: negative on failure.
int sendInstrumentText(int32_t handle, const char* text);
// Formats the command into tx (capacity bytes) and sends strlen of it with
// the 3000 ms time-out. Returns the library's result: negative on failure.
int sendInstrumentCommand(int32_t handle, char* tx, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Reads one reply of at most limit bytes (and never more than capacity)
// into rx. On success returns the byte count and rx holds the text up to it;
// a reply that fills all of rx loses its last byte to the terminating zero.
// On failure returns a negative value and rx is empty.
int receiveInstrumentReply(int32_t handle, char* rx, size_t capacity, size_t limit, int timeoutMs);

// The identification exchange both drivers make: "*IDN?" with its line feed,
// the reply (at most 127 characters of it) into instrumentName. A failed
// send or receive prints its line and closes the session with close.
template <typename Instrument>
bool queryIdentification(Instrument* instrument, void (*close)(Instrument*)) {
  copyText(instrument->txBuffer, "*IDN?\n");
  if (sendInstrumentText(instrument->handle, instrument->txBuffer) < 0) {
    consoleLine("Fail to send request of device name\n");
    close(instrument);
    return false;
  }
  if (receiveInstrumentReply(instrument->handle, instrument->rxBuffer, sizeof(instrument->rxBuffer),
                             sizeof(instrument->rxBuffer), kInstrumentTimeoutMs) < 0) {
    consoleLine("Fail to read device name\n");
    close(instrument);
    return false;
  }
  clearText(instrument->instrumentName);
  copyText(instrument->instrumentName, instrument->rxBuffer);
  return true;
}
