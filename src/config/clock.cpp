// Real-time clock (replaceable for tests) and the console hex dump.
#include "config/clock.h"

#include <cstdio>
#include <ctime>

#include "config/bounded.h"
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

void dumpHexAndAlpha(const char* title, const uint8_t* data, int length) {
  if (title != nullptr) consoleLine("> %s len:%d", title, length);
  if (data == nullptr || length <= 0) {
    consoleLine("\n");
    return;
  }
  // Each line is built whole, then printed as one console line.
  char line[96];
  for (int off = 0; off < length; off += 16) {
    int n = length - off < 16 ? length - off : 16;
    line[0] = '\0';
    appendText(line, "    ");
    for (int i = 0; i < n; ++i) {
      if (i == 8) appendText(line, " ");
      appendFormat(line, sizeof(line), " %02x", data[off + i]);
    }
    for (int i = n; i < 16; ++i) appendText(line, "   ");
    appendText(line, " - ");
    for (int i = 0; i < n; ++i) {
      unsigned char c = data[off + i];
      appendFormat(line, sizeof(line), "%c", (c >= 0x20 && c < 0x7f) ? c : '.');
      if (i == 7) appendText(line, " ");  // after the eighth, even when it ends the line
    }
    consoleLine("%s", line);
  }
}
