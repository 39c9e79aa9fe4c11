// The upgrade task: the request record (literal bytes), the progress lines
// of each report kind, the checks of short reports, the wait for the restart
// and the fresh login, its time limits and its run log.
#include "runners/upgrade_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runner_link.h"

namespace {

const char* const kMd5 = "0123456789abcdef0123456789ABCDEF";

// Upgrade report payload: kind (u16 at 16), task (u32 at 18), progress (22),
// finished (23), message from 25 with its NUL.
Bytes report(uint16_t kind, uint32_t task, int8_t progress, uint8_t finished, const std::string& message) {
  Bytes p(25, 0);
  p[16] = static_cast<uint8_t>(kind);
  p[17] = static_cast<uint8_t>(kind >> 8);
  p[18] = static_cast<uint8_t>(task);
  p[19] = static_cast<uint8_t>(task >> 8);
  p[20] = static_cast<uint8_t>(task >> 16);
  p[21] = static_cast<uint8_t>(task >> 24);
  p[22] = static_cast<uint8_t>(progress);
  p[23] = finished;
  p.insert(p.end(), message.begin(), message.end());
  p.push_back(0);
  return deviceUmp(UMP_UPGRADE_STATUS, 0, p);
}

struct UpgradeFixture {
  RunnerLink link;
  FabConfig config{};
  UpgradeRunner runner{};
  std::string dir;
  // The constructor already starts the runner, with target 3 by default, so each test begins just
  // before the first tick.
  explicit UpgradeFixture(int32_t target = 3) {
    char name[] = "/tmp/quorin-upgrade-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
    dir = mkdtemp(name);
    initFabConfig(&config);
    copyText(config.logDir, dir.c_str());
    initUpgradeRunner(&runner, &config);
    startUpgradeRunner(&runner, "u1", link.client, target, kMd5, "http://10.0.0.9/app.img");
  }
  ~UpgradeFixture() {
    // The log is closed before its file is removed; rmdir only succeeds once the directory is
    // empty.
    closeRunnerLog(&runner.head);
    unlink((dir + "/u1.log").c_str());
    rmdir(dir.c_str());
  }
  // Calls the runner's timer callback directly with its own userData, in place of the loop.
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void packet(const Bytes& frame) {
    runner.head.onDevicePacket(runner.head.userData, frame.data(), static_cast<int>(frame.size()));
  }
  // The progress line published since the last call (the loop's deposit
  // takes it the same way).
  std::string progress() {
    // Copies the reply and then clears it, so an empty result means nothing new was published
    // since the last call.
    std::string line = runner.head.reply;
    runner.head.reply[0] = '\0';
    return line;
  }
};

TEST(UpgradeRunner, RequestRecord) {
  UpgradeFixture f;
  EXPECT_STREQ("upgrade app", f.runner.head.command);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, f.tick());
  testing::internal::GetCapturedStdout();
  SentRequest sent = f.link.next();
  EXPECT_EQ(TSP_UMP, sent.type);
  // Tunnel record with token 0 and length 0; UMP head seq 0.
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0}), Bytes(sent.body.begin(), sent.body.begin() + 6));
  EXPECT_EQ(UMP_UPGRADE, sent.umpCmd());
  EXPECT_EQ(0u, sent.umpSeq());
  // The expected payload is 181 bytes: the name at 0, the target 3 at 16, bytes 17 and 18, the
  // 32-character digest at 21 up to 53, then the URL field from 53; 53 plus 128 gives 181, which
  // fits the 127-character URL limit plus its NUL.
  Bytes record(181, 0);
  const std::string name = "Quorin";
  std::copy(name.begin(), name.end(), record.begin());
  record[16] = 3;
  record[17] = 0xE8;
  record[18] = 0x03;
  const std::string md5 = kMd5;
  std::copy(md5.begin(), md5.end(), record.begin() + 21);
  const std::string url = "http://10.0.0.9/app.img";
  std::copy(url.begin(), url.end(), record.begin() + 53);
  EXPECT_EQ(record, sent.umpPayload());
  EXPECT_EQ("u1 WIP 开始升级 ...", f.progress());
}

TEST(UpgradeRunner, ProgressReportsRestartAndFreshLogin) {
  UpgradeFixture f;
  testing::internal::CaptureStdout();
  f.tick();
  f.progress();
  f.packet(report(1, 7, 42, 0, "fetching"));
  EXPECT_EQ("u1 WIP 下载 42% - fetching\n", f.progress());
  // A finished report shows 100% even though its progress byte is 99.
  f.packet(report(0x1107, 7, 99, 1, "fetched"));
  EXPECT_EQ("u1 WIP 下载 100% - fetched\n", f.progress());
  f.packet(report(7, 8, 10, 1, "other"));  // logged only
  EXPECT_EQ("", f.progress());
  // A 24-byte payload is one byte short of the 25 bytes that come before the message, so it is
  // rejected and logged.
  f.packet(deviceUmp(UMP_UPGRADE_STATUS, 0, Bytes(24, 1)));  // too short for its message
  EXPECT_EQ("", f.progress());
  f.packet(deviceUmp(UMP_GET_ACK, 0, Bytes(30, 4)));  // not a report
  EXPECT_EQ("", f.progress());
  f.packet(report(5, 9, 50, 0, "installing"));
  EXPECT_EQ("u1 WIP 升级 50% - installing\n", f.progress());
  EXPECT_EQ(0, f.tick());
  f.packet(report(0x110F, 9, 100, 1, "installed"));
  EXPECT_EQ("u1 WIP 升级 100% - 等待重启 ...\n", f.progress());
  // Once the installation has finished, further reports publish nothing.
  f.packet(report(5, 9, 10, 0, "late"));  // ignored after installation
  EXPECT_EQ("", f.progress());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("    task 7 finished=0 progress=42 msg=fetching\n"));
  EXPECT_NE(std::string::npos, out.find("    task 8 finished=1 progress=10 msg=other\n"));
  EXPECT_NE(std::string::npos, out.find("  ERR: upgrade report of 24 bytes ignored"));
  EXPECT_NE(std::string::npos, out.find("> un-expected ump packet len:54"));

  // 1500 ticks of quiet, whatever the connection does, then a fresh login.
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(0, f.tick());
  // After 1500 quiet ticks the client is marked as a new device, and the next tick puts it back
  // into UCS_INIT.
  EXPECT_EQ(UCS_AS_NEW_DEV, f.link.client->status);
  EXPECT_EQ(0, f.tick());
  EXPECT_EQ(UCS_INIT, f.link.client->status);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, f.tick());
  // The test sets the login state itself; the next tick then ends the task with 1.
  f.link.client->status = UCS_AS_OLD_DEV;
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("u1 OK 升级、重启结束", f.runner.head.reply);

  // Closing the log first ensures that everything written so far is in the file before it is read.
  closeRunnerLog(&f.runner.head);
  std::ifstream log(f.dir + "/u1.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("    task 9 finished=1 progress=100 msg=installed\n"));
}

TEST(UpgradeRunner, TimeLimits) {
  {
    UpgradeFixture f(2);
    EXPECT_STREQ("upgrade mcu", f.runner.head.command);
    f.tick();
    // Without any report, target 2 fails with -12 on the tick after 16000 quiet ones.
    for (int i = 0; i < 16000; ++i) ASSERT_EQ(0, f.tick());
    EXPECT_EQ(-12, f.tick());
    EXPECT_STREQ("u1 ERR 升级过程超时", f.runner.head.reply);
  }
  {
    UpgradeFixture f;
    testing::internal::CaptureStdout();
    f.tick();
    f.packet(report(4, 1, 100, 1, ""));
    testing::internal::GetCapturedStdout();
    // After the finished report, the 1500-tick quiet period and 3000 more ticks of waiting for the
    // restart pass, and the next tick fails with -12.
    for (int i = 0; i < 1501; ++i) ASSERT_EQ(0, f.tick());
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(0, f.tick());
    EXPECT_EQ(-12, f.tick());
    EXPECT_STREQ("u1 ERR 等待重启超时", f.runner.head.reply);
  }
}

TEST(UpgradeRunner, Md5AndUrlChecks) {
  // The digest must be exactly 32 hex characters in either case, and the URL must be 1 to 127
  // characters long with no double quote.
  EXPECT_TRUE(isUpgradeMd5(kMd5));
  EXPECT_FALSE(isUpgradeMd5("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isUpgradeMd5("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(isUpgradeMd5("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(isUpgradeUrl(std::string(127, 'u').c_str()));
  EXPECT_FALSE(isUpgradeUrl(std::string(128, 'u').c_str()));
  EXPECT_FALSE(isUpgradeUrl(""));
  EXPECT_FALSE(isUpgradeUrl("http://h/a\"b"));
}

}  // namespace
