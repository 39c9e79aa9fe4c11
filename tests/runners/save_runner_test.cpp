// The save task: what it accepts from the station file, the record it sends,
// the read-back after its wait, and that only the answer to the read-back is
// compared.
#include "runners/save_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runner_link.h"

namespace {

// A file record: 4 bytes, D (u16 little-endian), 2 bytes, name (24), D bytes.
Bytes record(const std::string& name, int dataLength, int claimed = -1) {
  // claimed, when not -1, is written as D instead of the real data length, to build a head that
  // contradicts its size.
  int d = claimed >= 0 ? claimed : dataLength;
  // A 32-byte head followed by the data; byte 0 is 1, the name is copied from offset 8, and data
  // byte i is i*7 cut to 8 bits, so i = 40 gives 24.
  Bytes r(32 + static_cast<size_t>(dataLength), 0);
  r[0] = 0x01;
  r[4] = static_cast<uint8_t>(d);
  r[5] = static_cast<uint8_t>(d >> 8);
  std::copy(name.begin(), name.end(), r.begin() + 8);
  for (int i = 0; i < dataLength; ++i) r[32 + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  return r;
}

struct SaveFixture {
  FixedClock clock;
  RunnerLink link;
  SaveRunner runner{};
  std::string path;
  // The content goes into a fresh temporary file which the runner reads by path; the destructor
  // deletes it.
  explicit SaveFixture(const Bytes& content) {
    char name[] = "/tmp/quorin-save-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    initSaveRunner(&runner);
    startSaveRunner(&runner, "v1", link.client, path.c_str());
  }
  ~SaveFixture() { unlink(path.c_str()); }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void answer(int type, const Bytes& data) {
    runner.head.onFileResponse(runner.head.userData, type, data.data(), static_cast<int>(data.size()));
  }
  // Runs the first tick and the 1000-tick wait; the read-back goes out at tick 1001.
  void untilReadBack() {
    // Output of the save and wait ticks is captured and discarded so the caller can check the next
    // tick's output alone.
    testing::internal::CaptureStdout();
    tick();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, tick());
    testing::internal::GetCapturedStdout();
  }
};

TEST(SaveRunner, SendsTheRecordReadsItBackAfterItsWaitAndCompares) {
  // The largest record accepted: 3999 bytes, D = 3967.
  Bytes content = record("rssi", 3967);
  // 32 + 3967 = 3999 bytes is accepted, while 32 + 3968 = 4000 is refused further down.
  SaveFixture f(content);
  EXPECT_STREQ("save", f.runner.head.command);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, f.tick());
  EXPECT_EQ("  saveing file 'rssi' ...\n", testing::internal::GetCapturedStdout());
  SentRequest save = f.link.next();
  EXPECT_EQ(TSP_FILE_SAVE, save.type);
  EXPECT_EQ(content, save.body);
  // The device's acknowledgement of the save (early or late) is only printed.
  testing::internal::CaptureStdout();
  // The acknowledgement is the 32-byte head; the task only prints it and keeps counting its wait.
  f.answer(TSP_FILE_SAVE, Bytes(content.begin(), content.begin() + 32));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, f.tick());
  EXPECT_TRUE(f.link.quiet());
  // The 1000 ticks after the save send nothing; tick 1001 sends the load request, whose body is a
  // 32-byte head holding just the name at offset 8.
  EXPECT_EQ(0, f.tick());  // tick 1001 after the save
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("1700000000123: got response with req=264, data len=32\n")) << out;
  EXPECT_NE(std::string::npos, out.find("  loading file 'rssi' ...\n")) << out;
  SentRequest load = f.link.next();
  EXPECT_EQ(TSP_FILE_LOAD, load.type);
  Bytes loadBody(32, 0);
  loadBody[8] = 'r';
  loadBody[9] = 's';
  loadBody[10] = 's';
  loadBody[11] = 'i';
  EXPECT_EQ(loadBody, load.body);
  // A late save acknowledgement during the read-back is not the read-back.
  testing::internal::CaptureStdout();
  // Only a TSP_FILE_LOAD answer is compared; matching content ends the task with 1 at the next
  // tick and nothing after OK in the reply.
  f.answer(TSP_FILE_SAVE, Bytes(content.begin(), content.begin() + 32));
  EXPECT_EQ(0, f.tick());
  f.answer(TSP_FILE_LOAD, content);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("v1 OK ", f.runner.head.reply);
}

TEST(SaveRunner, ReadBackDifferences) {
  Bytes content = record("tssi_200m_2tx", 40);
  Bytes changed = content;
  // Byte 50 is data byte 18: same length, one bit different, which gives the content message; a
  // shorter or empty answer gives the length message, each with -15.
  changed[50] ^= 0x01;
  struct Case {
    Bytes answer;
    const char* reply;
  };
  const Case cases[] = {
      {Bytes(content.begin(), content.end() - 1), "v1 ERR 写入内容读出长度不一致"},
      {changed, "v1 ERR 写入内容读出后不一致"},
      {Bytes{}, "v1 ERR 写入内容读出长度不一致"},
  };
  for (const Case& c : cases) {
    SaveFixture f(content);
    f.untilReadBack();
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.tick());
    f.answer(TSP_FILE_LOAD, c.answer);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(-15, f.tick());
    EXPECT_STREQ(c.reply, f.runner.head.reply);
  }
}

TEST(SaveRunner, NoReadBackTimesOut) {
  SaveFixture f(record("rssi", 8));
  f.untilReadBack();
  testing::internal::CaptureStdout();
  // This tick sends the load request; after 1000 more quiet ticks the next one gives up with -14.
  EXPECT_EQ(0, f.tick());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, f.tick());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(-14, f.tick());
  EXPECT_STREQ("v1 ERR 读取文件超时", f.runner.head.reply);
}

TEST(SaveRunner, UnusableFilesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Bytes content;
    int32_t code;
    const char* reply;
  };
  Bytes big = record("rssi", 3968);  // 4000 bytes, head consistent
  Bytes huge(5000, 0x41);
  // These checks run on the first tick, before anything is sent: 4000 bytes or more fail with -12;
  // a D unequal to the data length, an empty name, or a file shorter than the head fail with -13.
  const Case cases[] = {
      {"4000 bytes", big, -12, "v1 ERR 文件内容超过限制！"},
      {"over 4096 bytes", huge, -12, "v1 ERR 文件内容超过限制！"},
      {"D does not match", record("rssi", 40, 41), -13, "v1 ERR 文件结构错误！"},
      {"empty name", record("", 40), -13, "v1 ERR 文件结构错误！"},
      {"shorter than the head", Bytes(20, 0), -13, "v1 ERR 文件结构错误！"},
      {"empty file", Bytes{}, -13, "v1 ERR 文件结构错误！"},
  };
  for (const Case& c : cases) {
    SaveFixture f(c.content);
    EXPECT_EQ(c.code, f.tick()) << c.name;
    EXPECT_STREQ(c.reply, f.runner.head.reply) << c.name;
    EXPECT_TRUE(f.link.quiet()) << c.name;
  }
  SaveRunner runner{};
  RunnerLink link;
  initSaveRunner(&runner);
  // A file that cannot be opened fails the first tick with -11, and the reply names the path.
  startSaveRunner(&runner, "v1", link.client, "/nonexistent/dir/file.bin");
  EXPECT_EQ(-11, runner.head.onTimer(&runner));
  EXPECT_STREQ("v1 ERR 无法打开文件 '/nonexistent/dir/file.bin'", runner.head.reply);
}

}  // namespace
