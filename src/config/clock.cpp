// Real-time clock (replaceable for tests) and the console hex dump.
#include "config/clock.h"

#include <cstdio>
#include <ctime>

#include "config/console.h"

namespace {
ClockSource gClockSource = nullptr;
ClockSource gMonotonicSource = nullptr;
}  // namespace

int64_t currentMSecsSinceEpoch() {
  if (gClockSource != nullptr) return gClockSource();
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void setClockSource(ClockSource source) { gClockSource = source; }

int64_t monotonicMicros() {
  if (gMonotonicSource != nullptr) return gMonotonicSource();
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setMonotonicSource(ClockSource source) { gMonotonicSource = source; }

namespace {

// A dump line holds at most 4 + 16 * 3 + 1 + 3 + 16 + 1 = 73 characters.
constexpr size_t kDumpLineCapacity = 96;
constexpr char kHexDigits[] = "0123456789abcdef";

// Builds a dump line one character at a time into a fixed buffer: records
// of several kilobytes are dumped when a file or a packet is refused, and a
// formatted write per byte would cost far more than the check it reports.
struct DumpLine {
  char text[kDumpLineCapacity];
  size_t length = 0;

  void put(char c) {
    if (length + 1 < sizeof(text)) text[length++] = c;
  }
  void spaces(int count) {
    for (int i = 0; i < count; ++i) put(' ');
  }
  void hexByte(uint8_t b) {
    put(' ');
    put(kHexDigits[b >> 4]);
    put(kHexDigits[b & 0x0f]);
  }
  const char* finish() {
    text[length] = '\0';
    return text;
  }
};

char printableOrDot(uint8_t c) { return (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.'; }

}  // namespace

void dumpHexAndAlpha(const char* title, const uint8_t* data, int length) {
  if (title != nullptr) consoleLine("> %s len:%d", title, length);
  if (data == nullptr || length <= 0) {
    consoleLine("\n");
    return;
  }
  // Each line is built whole, then printed as one console line.
  for (int off = 0; off < length; off += 16) {
    int n = length - off < 16 ? length - off : 16;
    DumpLine line;
    line.spaces(4);
    for (int i = 0; i < n; ++i) {
      if (i == 8) line.put(' ');
      line.hexByte(data[off + i]);
    }
    line.spaces(3 * (16 - n));  // no gap space for a missing ninth byte
    line.spaces(1);
    line.put('-');
    line.spaces(1);
    for (int i = 0; i < n; ++i) {
      line.put(printableOrDot(data[off + i]));
      if (i == 7) line.put(' ');  // after the eighth, even when it ends the line
    }
    consoleLine("%s", line.finish());
  }
}
