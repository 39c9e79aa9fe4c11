// Real-time clock (replaceable for tests) and the console hex dump.
#include "config/clock.h"

#include <cstdio>
#include <ctime>

namespace {
ClockSource gClockSource = nullptr;
}

int64_t currentMSecsSinceEpoch() {
  if (gClockSource != nullptr) return gClockSource();
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void setClockSource(ClockSource source) { gClockSource = source; }

void dumpHexAndAlpha(const char* title, const uint8_t* data, int length) {
  if (title != nullptr) printf("> %s len:%d\n", title, length);
  if (data == nullptr || length <= 0) {
    printf("\n");
    return;
  }
  for (int off = 0; off < length; off += 16) {
    int n = length - off < 16 ? length - off : 16;
    printf("    ");
    for (int i = 0; i < n; ++i) {
      if (i == 8) printf(" ");
      printf(" %02x", data[off + i]);
    }
    for (int i = n; i < 16; ++i) printf("   ");
    printf(" - ");
    for (int i = 0; i < n; ++i) {
      unsigned char c = data[off + i];
      printf("%c", (c >= 0x20 && c < 0x7f) ? c : '.');
      if (i == 7) printf(" ");  // after the eighth, even when it ends the line
    }
    printf("\n");
  }
}
