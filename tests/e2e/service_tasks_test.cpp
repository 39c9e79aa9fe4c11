// The device service commands against the real engine and the simulated
// bench, each test in its own private network namespace: property reads and
// writes, a calibration record saved and loaded back, the factory checks,
// upgrade and reboot through a restart with a fresh login, and a device that
// never comes back.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

const char* const kMd5 = "0123456789abcdef0123456789abcdef";

std::string serviceScenario(bool neverReturns, const std::string& extra = "") {
  std::string longValue;
  for (int i = 0; i < 200; ++i) longValue += "a5";
  return std::string(R"({"seed": 5, "devices": [{
    "address": "127.0.0.2", "boardSn": "QB-A100-0001", "deviceSn": "QD-9-0007",
    "cpuId": "0c1d2e3f405162738495a6b7",
    "properties": [{"page": 5, "tag": 2, "hex": ")") +
         longValue + R"("}],
    "fabAnswers": {"clear_devicesn": "ERROR: device sn locked", "led 2": "ERROR: led driver missing",
                   "*": {"result": 0}},
    "restartMs": 1000, "upgradeStepMs": 400, "neverReturns": )" +
         (neverReturns ? "true" : "false") + extra + "}]}";
}

class ServiceTasks : public ::testing::Test {
 protected:
  void start(bool neverReturns, const std::string& extra = "") {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-service");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(benche2e::startBenchsim(&bench_, dir_, serviceScenario(neverReturns, extra))) << bench_.output();
    std::string config = privateStationConfig(dir_);
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config}, dir_ + "/engine.out"));
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
    ASSERT_EQ(ask("a0", "add 127.0.0.2"), "a0 OK 127.0.0.2");
    // The first task waits for the login; cpuid shows the device is there.
    ASSERT_EQ(ask("a1", "cpuid"), "a1 OK 0c1d2e3f405162738495a6b7") << engine_.output();
  }
  void TearDown() override {
    engine_.stop(SIGTERM);
    bench_.stop(SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The acknowledge, then the final line (which may take a while).
  std::string ask(const std::string& session, const std::string& text, int timeoutMs = 20000) {
    return benche2e::askAfterAck(*ui_, session, text, timeoutMs);
  }

  // Asks, then polls "<session> ?" until the final line; the progress lines
  // seen, in order, each once.
  std::string askWithProgress(const std::string& session, const std::string& text, std::vector<std::string>* lines,
                              int maxPolls = 1500) {
    ui_->send(session + " " + text);
    EXPECT_EQ(ui_->receive(), session + " ACK") << text;
    for (int i = 0; i < maxPolls; ++i) {
      ui_->send(session + " ?");
      for (;;) {
        std::string reply = ui_->receive(100);
        if (reply.empty()) break;
        if (reply.rfind(session + " WIP ", 0) == 0) {
          lines->push_back(reply.substr(session.size() + 5));
        } else if (reply != session + " OK ") {
          return reply;
        }
      }
    }
    return "";
  }

  std::string dir_;
  ChildProcess bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

TEST_F(ServiceTasks, PropertiesFilesAndFactoryChecks) {
  start(false);
  EXPECT_EQ(ask("p1", "getprop 3 1c"), "p1 OK 031c0c0c1d2e3f405162738495a6b7");
  EXPECT_EQ(ask("p2", "setprop 1 9 1 200"), "p2 OK 010901c8");
  EXPECT_EQ(ask("p3", "getprop 1 9"), "p3 OK 010901c8");
  std::string longValue;
  for (int i = 0; i < 200; ++i) longValue += "a5";
  EXPECT_EQ(ask("p4", "getprop 5 2"), "p4 OK 0502c8" + longValue);
  EXPECT_EQ(ask("p5", "setprop 1 9 1 256"), "p5 ERR 非法属性值 '256'");

  // A record of 3999 bytes (D = 3967) saved, read back and compared, then loaded.
  std::string record(32, '\0');
  record[0] = 1;
  record[4] = static_cast<char>(3967 & 0xFF);
  record[5] = static_cast<char>(3967 >> 8);
  record.replace(8, 4, "rssi");
  for (int i = 0; i < 3967; ++i) record.push_back(static_cast<char>(i * 13));
  std::ofstream(dir_ + "/rssi.cal", std::ios::binary) << record;
  EXPECT_EQ(ask("f1", "save " + dir_ + "/rssi.cal", 30000), "f1 OK ") << engine_.output();
  EXPECT_EQ(ask("f2", "load rssi " + dir_ + "/rssi.loaded"), "f2 OK 3999");
  std::ifstream loaded(dir_ + "/rssi.loaded", std::ios::binary);
  EXPECT_EQ(record, std::string(std::istreambuf_iterator<char>(loaded), std::istreambuf_iterator<char>()));

  EXPECT_EQ(ask("c1", "test port"), "c1 OK rx=1000 tx=1000");
  EXPECT_EQ(ask("c2", "led 1"), "c2 OK start led self-test");
  EXPECT_EQ(ask("c3", "clean"), "c3 OK clean success");
  EXPECT_EQ(ask("c4", "cleardevicesn"), "c4 ERR ERROR: device sn locked");
  std::vector<std::string> progress;
  EXPECT_EQ(askWithProgress("c5", "test mesh", &progress), "c5 OK 组网成功");
  // The deciding topology report's own line is replaced by the final line
  // in the same moment; the console has it, and the undecided format-3
  // report before it.
  EXPECT_EQ(progress, (std::vector<std::string>{"已发起组网，等待组网结果",
                                                "measuring client=sim-mesh task=1001 ver=1 stat=1 nodeNum=2 1 2 ..."}));
  std::string console = engine_.output();
  EXPECT_NE(console.find("  node link stat: n:2 p:1 s:0\n"), std::string::npos);
  EXPECT_NE(console.find(": networking 1-0 2-2 0-0 0-0 0-0 0-0 0-0 0-0\n"), std::string::npos);
}

TEST_F(ServiceTasks, UpgradeAndRebootComeBackWithAFreshLogin) {
  start(false);
  std::vector<std::string> progress;
  EXPECT_EQ(askWithProgress("u1", std::string("upgrade app ") + kMd5 + " http://127.0.0.1/app.img", &progress),
            "u1 OK 升级、重启结束")
      << engine_.output();
  EXPECT_EQ(progress, (std::vector<std::string>{"开始升级 ...", "下载 30% - downloading\n", "下载 70% - downloading\n",
                                                "下载 100% - download complete\n", "升级 50% - installing\n",
                                                "升级 100% - 等待重启 ...\n"}));
  progress.clear();
  EXPECT_EQ(askWithProgress("r1", "reboot", &progress), "r1 OK 重启结束");
  EXPECT_EQ(progress, std::vector<std::string>{"开始重启 ..."});
  // Each restart ended in a new key agreement and login.
  std::string bench = bench_.output();
  EXPECT_NE(bench.find("handshake 3 answered"), std::string::npos) << bench;
  EXPECT_NE(bench.find("login 3, token"), std::string::npos) << bench;
  EXPECT_EQ(ask("u2", "cpuid"), "u2 OK 0c1d2e3f405162738495a6b7");
}

// A device whose read-back differs, whose data port reports a bad status,
// whose mesh leaves node 2 out and whose LED driver refuses.
TEST_F(ServiceTasks, FailuresTheDeviceCauses) {
  start(false, R"(, "corruptLoads": true, "portRxStatus": 1, "meshFormat": 1, "meshJoined": false)");
  std::string record(32, '\0');
  record[4] = 8;
  record.replace(8, 4, "rssi");
  record += "ABCDEFGH";
  std::ofstream(dir_ + "/rssi.cal", std::ios::binary) << record;
  EXPECT_EQ(ask("e1", "save " + dir_ + "/rssi.cal", 30000), "e1 ERR 写入内容读出后不一致");
  EXPECT_EQ(ask("e2", "test port"), "e2 ERR rxStatus or txStatus wrong!");
  EXPECT_EQ(ask("e3", "test mesh"), "e3 ERR 组网失败");
  EXPECT_EQ(ask("e4", "led 2"), "e4 ERR ERROR: led driver missing");
}

// The device reports button presses by itself, here every half second.
TEST_F(ServiceTasks, ButtonPressReportedByTheDevice) {
  start(false, R"(, "buttonPressEveryMs": 500)");
  EXPECT_EQ(ask("k1", "test button"), "k1 OK");
}

TEST_F(ServiceTasks, RebootOfADeviceThatNeverComesBack) {
  start(true);
  EXPECT_EQ(ask("r2", "reboot", 60000), "r2 ERR 等待重启超时");
}

}  // namespace
