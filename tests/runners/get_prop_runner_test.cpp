// The property-read task and what both property tasks share: strict number
// texts, the hexadecimal answer text, the read it sends, and taking only the
// answer to that read.
#include "runners/get_prop_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "runner_link.h"

namespace {

// Whatever its length, a payload whose first byte is nonzero is rendered whole in lower-case hex.
// An empty payload, or one whose first byte is zero, yields the page and tag passed in followed by
// "00", so "031c00".
TEST(PropertyAnswer, HexTextOfThePayload) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string text;
  };
  const Case cases[] = {
      {"cpu id answer", {0x03, 0x1C, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "031c0c0102030405060708090a0b0c"},
      {"high bytes", {0x80, 0xFF, 0x7F}, "80ff7f"},
      {"first byte zero", {0x00, 0x44, 0x55}, "031c00"},
      {"empty payload", {}, "031c00"},
  };
  for (const Case& c : cases) {
    char text[64];
    stringToHex(c.payload.data(), static_cast<int>(c.payload.size()), text, sizeof(text), 0x03, 0x1C);
    EXPECT_EQ(c.text, text) << c.name;
  }
}

// Hex accepts an optional "0x" and fails above the 0xFF bound ("100" is 256). Decimal rejects hex
// letters. Both reject signs, spaces, empty text and trailing junk. The 12345 start value is
// checked only after a successful parse.
TEST(PropertyAnswer, NumberTexts) {
  struct Case {
    const char* text;
    bool hexOk;
    uint32_t hex;
    bool decimalOk;
    uint32_t decimal;
  };
  const Case cases[] = {
      {"1c", true, 0x1C, false, 0},  {"0x1C", true, 0x1C, false, 0}, {"ff", true, 0xFF, false, 0},
      {"100", false, 0, true, 100},  {"", false, 0, false, 0},       {"-1", false, 0, false, 0},
      {" 1", false, 0, false, 0},    {"1 ", false, 0, false, 0},     {"0x", false, 0, false, 0},
      {"12abc", false, 0, false, 0}, {"7", true, 7, true, 7},
  };
  for (const Case& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(c.hexOk, parseHexNumber(c.text, 0xFF, &value)) << c.text;
    if (c.hexOk) {
      EXPECT_EQ(c.hex, value) << c.text;
    }
    value = 12345;
    EXPECT_EQ(c.decimalOk, parseUnsignedNumber(c.text, 0xFFFFFFFFu, &value)) << c.text;
    if (c.decimalOk) {
      EXPECT_EQ(c.decimal, value) << c.text;
    }
  }
  // The decimal bound is inclusive: 4294967295 is taken, and one more overflows and is refused.
  uint32_t value = 0;
  EXPECT_TRUE(parseUnsignedNumber("4294967295", 0xFFFFFFFFu, &value));
  EXPECT_EQ(4294967295u, value);
  EXPECT_FALSE(parseUnsignedNumber("4294967296", 0xFFFFFFFFu, &value));
  int32_t width = 0;
  EXPECT_TRUE(parseSignedNumber("-3", &width));
  EXPECT_EQ(-3, width);
  EXPECT_FALSE(parseSignedNumber("4x", &width));
}

// Which device frames answer a request for page 3, tag 0x1c. The seq of the
// answer is never consulted: devices answer 0, echo, or count on their own.
TEST(PropertyAnswer, AnswerMatchesPageAndFirstTag) {
  struct Case {
    const char* name;
    uint16_t cmd;
    uint32_t seq;
    Bytes payload;
    bool taken;
  };
  const Case cases[] = {
      {"page and tag, seq 0", UMP_GET_ACK, 0, {0x03, 0x1C, 0x01, 0x42}, true},
      {"page and tag, echoed seq", UMP_GET_ACK, 1000, {0x03, 0x1C, 0x01, 0x42}, true},
      {"page and tag, device's own count", UMP_GET_ACK, 77, {0x03, 0x1C, 0x01, 0x42}, true},
      {"page without item", UMP_GET_ACK, 5, {0x03}, true},
      {"page with a truncated item", UMP_GET_ACK, 5, {0x03, 0x1C, 0x09, 0x01}, true},
      {"empty payload", UMP_GET_ACK, 5, {}, true},
      {"zero first byte", UMP_GET_ACK, 5, {0x00, 0x44}, true},
      {"another tag of the page", UMP_GET_ACK, 1000, {0x03, 0x19, 0x01, 0x42}, false},
      {"the same tag of another page", UMP_GET_ACK, 1000, {0x01, 0x1C, 0x01, 0x42}, false},
      {"another page without item", UMP_GET_ACK, 1000, {0x01}, false},
      {"upgrade progress", UMP_UPGRADE_STATUS, 1000, {0x03, 0x1C, 0x01, 0x42}, false},
      {"mesh report", UMP_MESH_TOPO, 1000, {0x03, 0x1C, 0x01, 0x42}, false},
  };
  // A frame is refused only for another command, another nonzero page, or a first tag that
  // differs. Frames with no page byte, a bare page or a cut item are still taken as the answer.
  for (const Case& c : cases) {
    Bytes frame = deviceUmp(c.cmd, c.seq, c.payload);
    EXPECT_EQ(c.taken, isPropertyAnswer(frame.data(), static_cast<int>(frame.size()), 0x03, 0x1C)) << c.name;
  }
  // A three-byte frame, or null data with any length, is never an answer.
  const uint8_t cut[] = {0x53, 0x00, 0x00};
  EXPECT_FALSE(isPropertyAnswer(cut, sizeof(cut), 0x03, 0x1C));
  EXPECT_FALSE(isPropertyAnswer(nullptr, 40, 0x03, 0x1C));
}

struct GetPropFixture {
  RunnerLink link;
  GetPropRunner runner{};
  // The texts as the request carries them; the handler reads the numbers.
  GetPropFixture(const char* page, const char* tag) {
    initGetPropRunner(&runner);
    uint32_t pageNumber = 0;
    uint32_t tagNumber = 0;
    // Page and tag are read as hex up to 0xFF, so "1c" becomes 28.
    EXPECT_TRUE(parseHexNumber(page, 0xFF, &pageNumber) && parseHexNumber(tag, 0xFF, &tagNumber));
    startGetPropRunner(&runner, "g1", link.client, pageNumber, tagNumber);
  }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void packet(const Bytes& frame) {
    runner.head.onDevicePacket(runner.head.userData, frame.data(), static_cast<int>(frame.size()));
  }
};

TEST(GetPropRunner, SendsTheReadAndTakesOnlyItsAnswer) {
  GetPropFixture f("3", "1c");
  EXPECT_STREQ("getprop", f.runner.head.command);
  // The first tick sends a UMP read with seq 1000 whose payload is just the page and tag bytes.
  EXPECT_EQ(0, f.tick());
  SentRequest sent = f.link.next();
  EXPECT_EQ(TSP_UMP, sent.type);
  EXPECT_EQ(UMP_GET, sent.umpCmd());
  EXPECT_EQ(1000u, sent.umpSeq());
  EXPECT_EQ((Bytes{0x03, 0x1C}), sent.umpPayload());

  testing::internal::CaptureStdout();
  // An upgrade report, answers for other properties and a cut frame are not the answer.
  f.packet(deviceUmp(UMP_UPGRADE_STATUS, 1000, Bytes(30, 0x11)));
  f.packet(deviceUmp(UMP_GET_ACK, 1000, {0x01, 0x01, 0x01, 0x42}));
  f.packet(deviceUmp(UMP_GET_ACK, 1000, {0x03, 0x19, 0x01, 0x42}));
  f.packet(Bytes{0x53, 0x00, 0x00});
  EXPECT_EQ(0, f.tick());
  // The device answers with its own seq: the page and tag make it the answer.
  f.packet(deviceUmp(UMP_GET_ACK, 0, {0x03, 0x1C, 0x02, 0x41, 0x00}));
  std::string out = testing::internal::GetCapturedStdout();
  // On taking the answer, the runner prints the length, the raw bytes, the hex text and the bytes
  // from the tag onward.
  EXPECT_EQ("len = 5\nstr = \x03\x1c\x02\x41\nhexstr = 031c024100\ngttprop->data = \x1c\x02\x41\n", out);
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("g1 OK 031c024100", f.runner.head.reply);
  // On success the wide reply carries the same text as the fixed reply.
  ASSERT_NE(nullptr, f.runner.head.wideReply);
  EXPECT_STREQ("g1 OK 031c024100", f.runner.head.wideReply);
}

// 1500 bytes give 3000 hex characters after the 6-character "g1 OK ", 3006 in all. The wide reply
// is not cut short.
TEST(GetPropRunner, LongAnswerIsRenderedWhole) {
  GetPropFixture f("1", "5");
  f.tick();
  Bytes payload(1500, 0xAB);
  payload[0] = 0x01;  // page 1, then an item of tag 5 (171 bytes long)
  payload[1] = 0x05;
  testing::internal::CaptureStdout();
  f.packet(deviceUmp(UMP_GET_ACK, 1000, payload));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, f.tick());
  std::string line = f.runner.head.wideReply;
  EXPECT_EQ("g1 OK ", line.substr(0, 6));
  ASSERT_EQ(6u + 3000u, line.size());
  EXPECT_EQ("0105", line.substr(6, 4));
  for (size_t i = 10; i < line.size(); i += 2) ASSERT_EQ("ab", line.substr(i, 2)) << i;
}

// One tick sends, 299 more wait, and the 300th after the send fails with 200. No wide reply is
// made for a failure.
TEST(GetPropRunner, NoAnswerTimesOutAfter300Ticks) {
  GetPropFixture f("3", "1c");
  f.tick();
  for (int i = 0; i < 299; ++i) ASSERT_EQ(0, f.tick()) << i;
  EXPECT_EQ(200, f.tick());
  EXPECT_STREQ("g1 ERR TIMEOUT", f.runner.head.reply);
  EXPECT_EQ(nullptr, f.runner.head.wideReply);
}

}  // namespace
