// The identity-read task: its request, the reading of the property answer,
// the serial numbers it remembers and its time-out.
#include "runners/cpuid_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bounded.h"
#include "config/serial_numbers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A UMP frame: 24-byte head (cmd at offset 12, seq at offset 18) + payload.
// Without a target the read goes out with number 0.
Bytes umpFrame(uint16_t cmd, const Bytes& payload, uint32_t seq = 0) {
  Bytes frame(24, 0);
  frame[0] = 0x53;
  frame[11] = 0x05;
  frame[12] = static_cast<uint8_t>(cmd);
  frame[13] = static_cast<uint8_t>(cmd >> 8);
  for (int i = 0; i < 4; ++i) frame[18 + i] = static_cast<uint8_t>(seq >> (8 * i));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

struct CpuidFixture {
  CpuidRunner runner{};
  explicit CpuidFixture(const char* item) {
    initCpuidRunner(&runner);
    // No target: the request goes nowhere, the answers are fed directly.
    startCpuidRunner(&runner, "c1", nullptr, item);
    clearText(g_boardsn);
    clearText(g_devicesn);
  }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void packet(const Bytes& frame) {
    runner.head.onDevicePacket(runner.head.userData, frame.data(), static_cast<int>(frame.size()));
  }
};

TEST(CpuidRunner, ItemTags) {
  EXPECT_EQ(identityItemTag("cpuid"), 28);
  EXPECT_EQ(identityItemTag("module"), 25);
  EXPECT_EQ(identityItemTag("device"), 1);
  EXPECT_EQ(identityItemTag("board"), 5);
  EXPECT_EQ(identityItemTag("Board"), 0);
  EXPECT_EQ(identityItemTag(""), 0);
}

struct AnswerCase {
  const char* name;
  const char* item;
  Bytes payload;  // page byte and TLV items
  const char* reply;
  const char* boardsn;
  const char* devicesn;
};

TEST(CpuidRunner, PropertyAnswers) {
  const AnswerCase cases[] = {
      {"cpu id of 12 bytes", "cpuid",
       Bytes{3, 28, 12, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF},
       "c1 OK 001a2b3c4d5e6f708192a3ff", "", ""},
      {"module serial number", "module", Bytes{3, 25, 6, 'M', 'D', '-', '0', '0', '1'}, "c1 OK MD-001", "", ""},
      {"page 3 without item", "cpuid", Bytes{3}, "c1 ERR failed to read cpuid (mcu firmware outdated?)", "", ""},
      {"page 3 with a truncated item", "cpuid", Bytes{3, 28, 12, 1, 2},
       "c1 ERR failed to read cpuid (mcu firmware outdated?)", "", ""},
      {"device serial number", "device", Bytes{1, 1, 8, 'Q', 'D', 'D', 'E', 'V', '-', '0', '1'}, "c1 OK QDDEV-01", "",
       "QDDEV-01"},
      {"board serial number", "board", Bytes{1, 5, 7, 'B', 'D', '-', 'X', '-', '0', '1'}, "c1 OK BD-X-01", "BD-X-01",
       ""},
      {"page 1 without item", "device", Bytes{1}, "c1 ERR no device in the property answer", "", ""},
      {"no page (zero first byte)", "cpuid", Bytes{0, 28, 1, 1}, "c1 ERR no cpuid in the property answer", "", ""},
  };
  for (const AnswerCase& c : cases) {
    CpuidFixture f(c.item);
    EXPECT_EQ(f.tick(), 0) << c.name;
    EXPECT_EQ(f.runner.head.status, 1) << c.name;
    f.packet(umpFrame(0x0006, c.payload));
    EXPECT_EQ(f.runner.head.status, RUNNER_OK) << c.name;
    EXPECT_EQ(f.tick(), 1) << c.name;
    EXPECT_STREQ(f.runner.head.reply, c.reply) << c.name;
    EXPECT_STREQ(g_boardsn, c.boardsn) << c.name;
    EXPECT_STREQ(g_devicesn, c.devicesn) << c.name;
  }
}

TEST(CpuidRunner, OtherPacketsAreIgnored) {
  CpuidFixture f("cpuid");
  // Before the request is sent, an answer is not taken.
  f.packet(umpFrame(0x0006, Bytes{3, 28, 1, 1}));
  EXPECT_EQ(f.runner.head.status, RUNNER_NEW);
  f.tick();
  f.packet(umpFrame(0x110F, Bytes{3, 28, 1, 1}));  // an upgrade progress report
  f.packet(Bytes{0x53, 0, 0});                     // too short to be a frame
  f.packet(umpFrame(0x0006, Bytes{}));             // no page byte
  EXPECT_EQ(f.runner.head.status, 1);
  EXPECT_EQ(f.tick(), 0);
}

// An answer for another property (the login's serial number reads, an
// earlier task's read arriving late or replayed) must not become this task's
// reply: the page and the first item's tag tell, whatever seq holds.
TEST(CpuidRunner, AnswerForAnotherPropertyIsNotTaken) {
  struct Case {
    const char* name;
    const char* item;
    Bytes payload;
  };
  const Case cases[] = {
      {"device serial number during cpuid", "cpuid", Bytes{1, 1, 9, 'Q', 'D', '-', '9', '-', '0', '0', '0', '7'}},
      {"module serial number during cpuid", "cpuid", Bytes{3, 25, 2, 'M', 'D'}},
      {"cpu id during board", "board", Bytes{3, 28, 2, 0xAB, 0xCD}},
      {"device serial number during board", "board", Bytes{1, 1, 2, 'Q', 'D'}},
      {"page 3 unknown tag during cpuid", "cpuid", Bytes{3, 7, 1, 'x'}},
      {"other page during cpuid", "cpuid", Bytes{2, 28, 1, 1}},
  };
  for (const Case& c : cases) {
    CpuidFixture f(c.item);
    f.tick();
    f.packet(umpFrame(0x0006, c.payload, 1000));
    f.packet(umpFrame(0x0006, c.payload, 0));
    EXPECT_EQ(f.runner.head.status, 1) << c.name;
    EXPECT_STREQ(g_devicesn, "") << c.name;
    EXPECT_STREQ(g_boardsn, "") << c.name;
    EXPECT_EQ(f.tick(), 0) << c.name;
  }
}

// A device need not echo the read's seq: its answer counts whatever number
// it carries (0, the request's, or a counter of the device's own).
TEST(CpuidRunner, AnswerIsTakenWhateverItsSeq) {
  for (uint32_t seq : {0u, 1000u, 7u, 0xFFFFFFFFu}) {
    CpuidFixture f("cpuid");
    f.tick();
    f.packet(umpFrame(0x0006, Bytes{1, 1, 2, 'Q', 'D'}, seq));
    f.packet(umpFrame(0x0006, Bytes{3, 28, 2, 0x01, 0x02}, seq));
    EXPECT_EQ(f.tick(), 1) << seq;
    EXPECT_STREQ(f.runner.head.reply, "c1 OK 0102") << seq;
  }
}

TEST(CpuidRunner, NoAnswerTimesOutAfter300Ticks) {
  CpuidFixture f("module");
  f.tick();
  for (int i = 0; i < 299; ++i) ASSERT_EQ(f.tick(), 0) << i;
  EXPECT_EQ(f.tick(), 200);
  EXPECT_STREQ(f.runner.head.reply, "c1 ERR TIMEOUT");
  EXPECT_EQ(f.runner.head.status, RUNNER_FAILED);
}

TEST(CpuidRunner, NameOutsideTheTableSendsNothing) {
  CpuidFixture f("firmware");
  EXPECT_STREQ(f.runner.head.command, "firmware");
  EXPECT_EQ(f.tick(), -13);
  EXPECT_STREQ(f.runner.head.reply, "c1 ERR unknown identity item 'firmware'");
}

}  // namespace
