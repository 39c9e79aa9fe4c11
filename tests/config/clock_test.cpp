// The replaceable real-time clock and the console hex dump, whose layout
// station engineers read in the service's output.
#include "config/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"

using config_test::StdoutCapture;

namespace {

// Captures stdout for exactly one dump call and returns what it printed.
std::string dump(const char* title, const std::vector<uint8_t>& bytes) {
  StdoutCapture capture;
  dumpHexAndAlpha(title, bytes.data(), static_cast<int>(bytes.size()));
  return capture.text();
}

// The bytes of s without its terminator.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Each row is indented five spaces, shows up to 16 hex bytes with an extra space after the eighth,
// pads a short row so " - " stays in one column, then shows the characters with a space after the
// eighth.
TEST(DumpHexAndAlphaTest, PrintsSixteenBytesPerLineWithTheCharacterColumn) {
  std::vector<uint8_t> twenty;
  for (uint8_t b = 0; b < 20; ++b) twenty.push_back(b);
  std::vector<uint8_t> everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<uint8_t>(b));
  const struct {
    const char* title;
    std::vector<uint8_t> bytes;
    const char* expected;
  } cases[] = {
      {nullptr, {}, "\n"},
      {"empty", {}, "> empty len:0\n\n"},
      {"five",
       {0x41, 0x42, 0x00, 0x7f, 0x20},
       "> five len:5\n"
       "     41 42 00 7f 20                                  - AB.. \n"},
      {nullptr, text("0123456789abcdef"),
       "     30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 - 01234567 89abcdef\n"},
      {"twenty", twenty,
       "> twenty len:20\n"
       "     00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f - ........ ........\n"
       "     10 11 12 13                                     - ....\n"},
      {nullptr, text("abcdefgh"), "     61 62 63 64 65 66 67 68                         - abcdefgh \n"},
      {nullptr,
       {0x80, 0xff, 0x0a, 0x7e, 0x78, 0x79, 0x7a, 0x7e, 0x7e},
       "     80 ff 0a 7e 78 79 7a 7e  7e                      - ...~xyz~ ~\n"},
      // Every byte value: the printable range keeps its characters, the
      // rest (controls, 0x7f, the upper half) shows as dots.
      {"every byte", everyByte,
       "> every byte len:256\n"
       "     00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f - ........ ........\n"
       "     10 11 12 13 14 15 16 17  18 19 1a 1b 1c 1d 1e 1f - ........ ........\n"
       "     20 21 22 23 24 25 26 27  28 29 2a 2b 2c 2d 2e 2f -  !\"#$%&' ()*+,-./\n"
       "     30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f - 01234567 89:;<=>?\n"
       "     40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f - @ABCDEFG HIJKLMNO\n"
       "     50 51 52 53 54 55 56 57  58 59 5a 5b 5c 5d 5e 5f - PQRSTUVW XYZ[\\]^_\n"
       "     60 61 62 63 64 65 66 67  68 69 6a 6b 6c 6d 6e 6f - `abcdefg hijklmno\n"
       "     70 71 72 73 74 75 76 77  78 79 7a 7b 7c 7d 7e 7f - pqrstuvw xyz{|}~.\n"
       "     80 81 82 83 84 85 86 87  88 89 8a 8b 8c 8d 8e 8f - ........ ........\n"
       "     90 91 92 93 94 95 96 97  98 99 9a 9b 9c 9d 9e 9f - ........ ........\n"
       "     a0 a1 a2 a3 a4 a5 a6 a7  a8 a9 aa ab ac ad ae af - ........ ........\n"
       "     b0 b1 b2 b3 b4 b5 b6 b7  b8 b9 ba bb bc bd be bf - ........ ........\n"
       "     c0 c1 c2 c3 c4 c5 c6 c7  c8 c9 ca cb cc cd ce cf - ........ ........\n"
       "     d0 d1 d2 d3 d4 d5 d6 d7  d8 d9 da db dc dd de df - ........ ........\n"
       "     e0 e1 e2 e3 e4 e5 e6 e7  e8 e9 ea eb ec ed ee ef - ........ ........\n"
       "     f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff - ........ ........\n"},
  };
  // SCOPED_TRACE names the failing case by title, "<no title>" for the untitled ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title ? c.title : "<no title>");
    EXPECT_EQ(dump(c.title, c.bytes), c.expected);
  }
}

TEST(DumpHexAndAlphaTest, MissingDataPrintsALoneLineFeed) {
  StdoutCapture capture;
  // With null data the header still shows the declared length 4; null title and length -1 print
  // only the line feed, giving three line feeds in all.
  dumpHexAndAlpha("none", nullptr, 4);
  dumpHexAndAlpha(nullptr, nullptr, -1);
  EXPECT_EQ(capture.text(), "> none len:4\n\n\n");
}

// A fixed millisecond value, so the replaced source is recognisable.
int64_t fixedClock() { return 1700000000123; }

TEST(ClockTest, TheSourceCanBeReplacedAndRestored) {
  int64_t before = currentMSecsSinceEpoch();
  EXPECT_GT(before, 1600000000000);  // milliseconds, not seconds
  // The replacement is process-wide until reset, so it is restored within the same test.
  setClockSource(fixedClock);
  EXPECT_EQ(currentMSecsSinceEpoch(), 1700000000123);
  // nullptr restores the real clock; the later reading is only compared with the first real one,
  // not with the fixed value.
  setClockSource(nullptr);
  // Reading the real clock again shows that the fixed source no longer answers.
  EXPECT_GE(currentMSecsSinceEpoch(), before);
}

}  // namespace
