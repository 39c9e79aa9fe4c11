// Real-time clock (replaceable for tests) and the console hex dump.
#include "config/clock.h"

#include <cstdio>
#include <cstring>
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
  // Per byte value: " xx" as the hex column shows it (the line is made of
  // spaces, so only the digits are written), then the character.
  char cell[256][4];
  constexpr DumpTables() : cell{} {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      cell[b][0] = ' ';
      cell[b][1] = digits[b >> 4];
      cell[b][2] = digits[b & 0x0f];
      // printable ASCII as itself, everything else as a dot
      cell[b][3] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    }
  }
};
constexpr DumpTables kDumpTables;

// Where a line's parts sit: the hex column starts with four spaces and
// gives each byte " xx" (one more space before the ninth), padded to the
// width of sixteen; " - " follows, then the characters with a space after
// the eighth. Only a line of more than eight bytes has the hex gap.
constexpr size_t kHexAt = 4;  // the first byte's " xx"
constexpr size_t kHexWidth = 4 + 16 * 3;
constexpr size_t kShownAt = kHexWidth + 3;

// One line of at most sixteen bytes, written at fixed places into a line of
// spaces: no comparison per character, and no place past the longest line
// (at most sixteen bytes are taken).
const char* formatDumpLine(const uint8_t* bytes, size_t n, char (&text)[kLongestDumpLine + 1]) {
  if (n > 16) n = 16;
  memset(text, ' ', kLongestDumpLine);
  size_t firstHalf = n < 8 ? n : 8;
  size_t gap = n > 8 ? 1 : 0;
  for (size_t i = 0; i < firstHalf; ++i) {
    const char* cell = kDumpTables.cell[bytes[i]];
    char* at = text + kHexAt + 3 * i;
    at[1] = cell[1];
    at[2] = cell[2];
    text[kShownAt + gap + i] = cell[3];
  }
  for (size_t i = 8; i < n; ++i) {
    const char* cell = kDumpTables.cell[bytes[i]];
    char* at = text + kHexAt + 1 + 3 * i;
    at[1] = cell[1];
    at[2] = cell[2];
    text[kShownAt + gap + 1 + i] = cell[3];
  }
  text[kHexWidth + gap + 1] = '-';
  size_t length = kShownAt + gap + n + (n >= 8 ? 1 : 0);
  text[length] = '\0';
  return text;
}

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
    char line[kLongestDumpLine + 1];
    consoleText(formatDumpLine(data + off, static_cast<size_t>(n), line));
  }
}
