// The board registration task: the registration record byte by byte, the
// outcome read from the connection, and the time-out.
#include "runners/board_reg_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/fab_config.h"
#include "device/ump_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is filled with 0xEE so that comparing it with expectedRecord's zero background proves
// fillBoardRegRecord writes every byte, padding included.
Bytes recordOf(const char* sn, const char* model, const char* key) {
  uint8_t record[kRegisterRecordSize];
  memset(record, 0xEE, sizeof(record));
  fillBoardRegRecord(record, sn, model, key);
  return Bytes(record, record + kRegisterRecordSize);
}

// The layout is 132 zero bytes with the serial at 49, the model at 81 and the key bytes at 114. A
// 16-byte key therefore ends at 130, leaving bytes 130 and 131 zero.
Bytes expectedRecord(const std::string& snBytes, const std::string& modelBytes, const Bytes& key) {
  Bytes r(132, 0);
  std::copy(snBytes.begin(), snBytes.end(), r.begin() + 49);
  std::copy(modelBytes.begin(), modelBytes.end(), r.begin() + 81);
  std::copy(key.begin(), key.end(), r.begin() + 114);
  return r;
}

// These are the binary form of kKeyText: each pair of hex digits becomes one byte, so "aa" becomes
// 0xAA.
const Bytes kKeyBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char* const kKeyText = "00112233445566778899aabbccddeeff";

TEST(BoardRegRecord, FieldsAtTheirOffsets) {
  EXPECT_EQ(recordOf("QDB-A1-0001", "QDB", kKeyText), expectedRecord("QDB-A1-0001", "QDB", kKeyBytes));
}

// The serial field spans bytes 49 to 80, so a 32-character serial has no terminating zero. Byte 80
// holds its last 'S' and byte 81 starts the model.
TEST(BoardRegRecord, SerialNumberOf32CharactersRunsIntoTheModel) {
  std::string sn32(32, 'S');
  Bytes record = recordOf(sn32.c_str(), "MODEL", kKeyText);
  EXPECT_EQ(record, expectedRecord(sn32, "MODEL", kKeyBytes));
  EXPECT_EQ(record[80], 'S');
  EXPECT_EQ(record[81], 'M');
}

// Both texts are cut to 32 bytes. The model then fills bytes 81 to 112, and byte 113 stays a zero
// gap before the key at 114.
TEST(BoardRegRecord, LongTextsAreCutToTheirFields) {
  std::string sn40(40, 'S');
  std::string model40(40, 'M');
  Bytes record = recordOf(sn40.c_str(), model40.c_str(), kKeyText);
  EXPECT_EQ(record, expectedRecord(std::string(32, 'S'), std::string(32, 'M'), kKeyBytes));
  EXPECT_EQ(record[113], 0);
}

TEST(BoardRegRecord, DefaultKeyIs32HexDigits) {
  ASSERT_EQ(strlen(kDefaultRegisterKey), 32u);
  for (const char* p = kDefaultRegisterKey; *p != '\0'; ++p) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(*p)));
}

// A null config and an all-zero key both fall back to the built-in key. Copying 33 bytes includes
// the key's terminating zero.
TEST(BoardRegRecord, ConfiguredKeyReplacesTheBuiltInOne) {
  FabConfig config{};
  EXPECT_STREQ(boardRegisterKey(nullptr), kDefaultRegisterKey);
  EXPECT_STREQ(boardRegisterKey(&config), kDefaultRegisterKey);
  memcpy(config.registerKey, kKeyText, 33);
  EXPECT_STREQ(boardRegisterKey(&config), kKeyText);
}

struct BoardRegFixture {
  UmpClient client{};
  FabConfig config{};
  BoardRegRunner runner{};
  BoardRegFixture() {
    client.socket = -1;  // the request goes nowhere
    client.status = UCS_AS_NEW_DEV;
    initBoardRegRunner(&runner, &config);
    startBoardRegRunner(&runner, "r1", &client, "QDB", "QDB-A1-0001");
  }
  // This calls the head's timer callback directly with its own userData, as a scheduler would.
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
};

TEST(BoardRegRunner, StartKeepsTheNumbers) {
  testing::internal::CaptureStdout();
  BoardRegFixture f;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "board sn = QDB-A1-0001\nboard model = QDB\n");
  EXPECT_STREQ(f.runner.head.command, "register board");
  EXPECT_STREQ(f.runner.boardSn, "QDB-A1-0001");
  EXPECT_STREQ(f.runner.boardModel, "QDB");
}

// The first two ticks return 0 while registerResult is unset, and setting it to 1 lets the next
// tick end with RUNNER_OK.
TEST(BoardRegRunner, SuccessThroughRegisterResult) {
  BoardRegFixture f;
  EXPECT_EQ(f.tick(), 0);
  EXPECT_EQ(f.tick(), 0);
  f.client.registerResult = 1;
  EXPECT_EQ(f.tick(), 1);
  EXPECT_STREQ(f.runner.head.reply, "r1 OK register success");
  EXPECT_EQ(f.runner.head.status, RUNNER_OK);
}

// With an old-device status, the second tick ends successfully with a different reply and no
// register result.
TEST(BoardRegRunner, AlreadyRegisteredDeviceEndsAtOnce) {
  BoardRegFixture f;
  f.client.status = UCS_AS_OLD_DEV;
  f.tick();
  EXPECT_EQ(f.tick(), 1);
  EXPECT_STREQ(f.runner.head.reply, "r1 OK device already registered");
}

// A registerResult of 0 does not end the task. It keeps waiting until the 300th tick after the
// first, which returns 200 with status RUNNER_FAILED.
TEST(BoardRegRunner, RefusalEndsInTimeoutAfter300Ticks) {
  BoardRegFixture f;
  f.tick();
  f.client.registerResult = 0;  // the device's answer refused
  for (int i = 0; i < 299; ++i) ASSERT_EQ(f.tick(), 0) << i;
  EXPECT_EQ(f.tick(), 200);
  EXPECT_STREQ(f.runner.head.reply, "r1 ERR TIMEOUT");
  EXPECT_EQ(f.runner.head.status, RUNNER_FAILED);
}

}  // namespace
