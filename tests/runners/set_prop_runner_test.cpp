// The property-write task: the write it sends for each width (literal TLV
// bytes), its console lines, and taking only the answer to that write.
#include "runners/set_prop_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "runner_link.h"

namespace {

struct SetPropFixture {
  RunnerLink link;
  SetPropRunner runner{};
  std::string console;
  // The texts as the request carries them; the handler reads the numbers.
  SetPropFixture(const char* page, const char* tag, const char* value, const char* width) {
    initSetPropRunner(&runner);
    uint32_t pageNumber = 0;
    uint32_t tagNumber = 0;
    uint32_t valueNumber = 0;
    int32_t widthNumber = 0;
    EXPECT_TRUE(parseHexNumber(page, 0xFF, &pageNumber) && parseHexNumber(tag, 0xFF, &tagNumber) &&
                parseUnsignedNumber(value, 0xFFFFFFFFu, &valueNumber) && parseSignedNumber(width, &widthNumber));
    testing::internal::CaptureStdout();
    startSetPropRunner(&runner, "s1", link.client, pageNumber, tagNumber, valueNumber, widthNumber);
    console = testing::internal::GetCapturedStdout();
  }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void packet(const Bytes& frame) {
    runner.head.onDevicePacket(runner.head.userData, frame.data(), static_cast<int>(frame.size()));
  }
};

TEST(SetPropRunner, WritePayloadOfEachWidth) {
  struct Case {
    const char* value;
    const char* width;
    Bytes payload;  // page, then tag, size, value (16-bit little-endian, 32-bit big-endian)
  };
  const Case cases[] = {
      {"200", "1", {0x01, 0x09, 0x01, 0xC8}},
      {"4660", "2", {0x01, 0x09, 0x02, 0x34, 0x12}},
      {"3735928559", "4", {0x01, 0x09, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}},
      {"77", "3", {0x01}},
  };
  for (const Case& c : cases) {
    SetPropFixture f("1", "9", c.value, c.width);
    EXPECT_STREQ("setprop", f.runner.head.command);
    EXPECT_EQ("", f.console);  // the handler prints the numbers it read
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.tick());
    testing::internal::GetCapturedStdout();
    SentRequest sent = f.link.next();
    EXPECT_EQ(UMP_SET, sent.umpCmd()) << c.width;
    EXPECT_EQ(1000u, sent.umpSeq());
    EXPECT_EQ(c.payload, sent.umpPayload()) << c.width;
  }
}

TEST(SetPropRunner, TakesOnlyTheAnswerToTheWrite) {
  SetPropFixture f("1", "9", "200", "1");
  testing::internal::CaptureStdout();
  f.tick();
  f.packet(deviceUmp(UMP_MESH_TOPO, 1000, Bytes(41, 0)));
  f.packet(deviceUmp(UMP_GET_ACK, 1000, {0x01, 0x01, 0x01, 0x00}));
  f.packet(deviceUmp(UMP_GET_ACK, 1000, {0x03, 0x09, 0x01, 0x00}));
  EXPECT_EQ(0, f.tick());
  // The device answers with seq 0, not the write's number: still its answer.
  f.packet(deviceUmp(UMP_GET_ACK, 0, {0x01, 0x09, 0x01, 0xC8}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("s1 OK 010901c8", f.runner.head.wideReply);
}

TEST(SetPropRunner, ValueLimitFollowsTheWidth) {
  EXPECT_EQ(0xFFu, propertyValueLimit(1));
  EXPECT_EQ(0xFFFFu, propertyValueLimit(2));
  EXPECT_EQ(0xFFFFFFFFu, propertyValueLimit(4));
  EXPECT_EQ(0xFFFFFFFFu, propertyValueLimit(3));  // no value is sent
}

TEST(SetPropRunner, NoAnswerTimesOut) {
  SetPropFixture f("1", "9", "1", "1");
  testing::internal::CaptureStdout();
  f.tick();
  for (int i = 0; i < 299; ++i) ASSERT_EQ(0, f.tick());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(200, f.tick());
  EXPECT_STREQ("s1 ERR TIMEOUT", f.runner.head.reply);
}

}  // namespace
