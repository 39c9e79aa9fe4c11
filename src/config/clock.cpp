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

// The longest dump line: four spaces, sixteen " xx", the gap before the
// ninth byte, " - ", sixteen characters and the space after the eighth.
constexpr size_t kLongestDumpLine = 4 + 16 * 3 + 1 + 3 + 16 + 1;

// Both columns come from tables made once at compile time: every loaded
// calibration file and every refused file or packet is dumped, records of
// up to several kilobytes, and a formatted write per byte cost more than
// the task that printed them.
struct DumpTables {
  char hex[256][2];
  char shown[256];  // printable ASCII as itself, everything else as a dot
  constexpr DumpTables() : hex{}, shown{} {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      hex[b][0] = digits[b >> 4];
      hex[b][1] = digits[b & 0x0f];
      shown[b] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    }
  }
};
constexpr DumpTables kDumpTables;

// One line of at most sixteen bytes; text holds the longest line and its
// terminator. The one comparison per character keeps even a wrong count
// inside the buffer (a cut line, never a write past it).
struct DumpLine {
  char text[kLongestDumpLine + 1];
  size_t length = 0;

  void put(char c) {
    if (length < kLongestDumpLine) text[length++] = c;
  }
  void spaces(int count) {
    for (int i = 0; i < count; ++i) put(' ');
  }
  void hexByte(uint8_t b) {
    put(' ');
    put(kDumpTables.hex[b][0]);
    put(kDumpTables.hex[b][1]);
  }
  const char* finish() {
    text[length] = '\0';
    return text;
  }
};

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
    const uint8_t* bytes = data + off;
    int firstHalf = n < 8 ? n : 8;
    DumpLine line;
    line.spaces(4);
    for (int i = 0; i < firstHalf; ++i) line.hexByte(bytes[i]);
    if (n > 8) line.put(' ');
    for (int i = 8; i < n; ++i) line.hexByte(bytes[i]);
    line.spaces(3 * (16 - n));  // no gap space for a missing ninth byte
    line.spaces(1);
    line.put('-');
    line.spaces(1);
    for (int i = 0; i < firstHalf; ++i) line.put(kDumpTables.shown[bytes[i]]);
    if (n >= 8) line.put(' ');  // after the eighth, even when it ends the line
    for (int i = 8; i < n; ++i) line.put(kDumpTables.shown[bytes[i]]);
    consoleLine("%s", line.finish());
  }
}
