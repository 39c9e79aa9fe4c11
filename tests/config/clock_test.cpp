// The replaceable real-time clock and the console hex dump, whose layout
// station engineers read in the service's output.
#include "config/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"

using config_test::StdoutCapture;

namespace {

std::string dump(const char* title, const std::vector<uint8_t>& bytes) {
  StdoutCapture capture;
  dumpHexAndAlpha(title, bytes.data(), static_cast<int>(bytes.size()));
  return capture.text();
}

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

TEST(DumpHexAndAlphaTest, PrintsSixteenBytesPerLineWithTheCharacterColumn) {
  std::vector<uint8_t> twenty;
  for (uint8_t b = 0; b < 20; ++b) twenty.push_back(b);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title ? c.title : "<no title>");
    EXPECT_EQ(dump(c.title, c.bytes), c.expected);
  }
}

TEST(DumpHexAndAlphaTest, MissingDataPrintsALoneLineFeed) {
  StdoutCapture capture;
  dumpHexAndAlpha("none", nullptr, 4);
  dumpHexAndAlpha(nullptr, nullptr, -1);
  EXPECT_EQ(capture.text(), "> none len:4\n\n\n");
}

int64_t fixedClock() { return 1700000000123; }

TEST(ClockTest, TheSourceCanBeReplacedAndRestored) {
  int64_t before = currentMSecsSinceEpoch();
  EXPECT_GT(before, 1600000000000);  // milliseconds, not seconds
  setClockSource(fixedClock);
  EXPECT_EQ(currentMSecsSinceEpoch(), 1700000000123);
  setClockSource(nullptr);
  EXPECT_GE(currentMSecsSinceEpoch(), before);
}

}  // namespace
