// "add" against the real engine in a private network namespace: the ping
// runs for real, only on addresses inside the namespace, and an address
// text never reaches a shell.
#include <sys/stat.h>

#include <memory>

#include "e2e/bench_engine_fixture.h"

namespace {

class AddCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-add");
    ASSERT_FALSE(dir_.empty());
    std::string config = privateStationConfig(dir_);
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config}, dir_ + "/engine.out"));
    // The client socket is made here, inside the namespace, like the engine's.
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
  }
  void TearDown() override { engine_.stop(SIGTERM); }

  // The acknowledge, then the final line of the command.
  std::string ask(const std::string& session, const std::string& text) {
    return benche2e::askAfterAck(*ui_, session, text);
  }

  std::string dir_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

TEST_F(AddCommand, ReachableAddressBecomesTheTarget) {
  ChildProcess bench;
  std::string scenario = std::string(QUORIN_SOURCE_DIR) + "/tools/benchsim/scenarios/one_device.json";
  ASSERT_TRUE(bench.start({QUORIN_BENCHSIM_BIN, scenario}, dir_ + "/bench.out"));
  EXPECT_EQ(ask("a1", "add 127.0.0.2"), "a1 OK 127.0.0.2");
  EXPECT_NE(engine_.output().find("ping loss rate : 0%\n"), std::string::npos) << engine_.output();
  // The added device is the target: once it has logged in (a request sent
  // before that is taken by the login), the identity read reaches it.
  ASSERT_TRUE(benche2e::outputShows(engine_, " client->status = UCS_AS_", 30000)) << engine_.output();
  EXPECT_EQ(ask("a2", "cpuid"), "a2 OK 0c1d2e3f405162738495a6b7");
  bench.stop(SIGTERM);
}

// A station sends its next command as soon as "add" answers, while the
// device is still logging in: the task waits for the login.
TEST_F(AddCommand, TaskSentRightAfterAddWaitsForTheLogin) {
  ChildProcess bench;
  std::string scenario = std::string(QUORIN_SOURCE_DIR) + "/tools/benchsim/scenarios/one_device.json";
  ASSERT_TRUE(bench.start({QUORIN_BENCHSIM_BIN, scenario}, dir_ + "/bench.out"));
  EXPECT_EQ(ask("b1", "add 127.0.0.2"), "b1 OK 127.0.0.2");
  EXPECT_EQ(ask("b2", "cpuid"), "b2 OK 0c1d2e3f405162738495a6b7");
  EXPECT_EQ(ask("b3", "gpio"), "b3 OK OK");
  bench.stop(SIGTERM);
}

TEST_F(AddCommand, AddressWhosePingsAreAllLostFails) {
  // An on-link address nobody answers for: ping reports "+4 errors" in the
  // third field of its summary and 100% loss in the fourth.
  ASSERT_TRUE(addVethPair("ad0", "10.77.0.1/24", "ad1", "10.77.0.2/24"));
  EXPECT_EQ(ask("a3", "add 10.77.0.99"), "a3 ERR add fail");
  EXPECT_NE(engine_.output().find("ping loss rate : 100%\n"), std::string::npos) << engine_.output();
  EXPECT_EQ(ask("a4", "cpuid"), "a4 ERR 目标设备未就绪或未登陆!");
}

// Addresses no device can have are refused like text that is not an
// address, before any ping runs.
TEST_F(AddCommand, AddressesNoDeviceCanHaveAreRefusedBeforeAnyPing) {
  const char* addresses[] = {"0.0.0.0", "0.1.2.3", "255.255.255.255", "224.0.0.251", "239.255.255.250", "240.0.0.1"};
  int n = 0;
  for (const char* address : addresses) {
    std::string session = "z" + std::to_string(n++);
    EXPECT_EQ(ask(session, std::string("add ") + address), session + " ERR bad ip address") << address;
  }
  EXPECT_EQ(engine_.output().find("ping loss rate"), std::string::npos) << engine_.output();
  EXPECT_EQ(ask("z9", "cpuid"), "z9 ERR 目标设备未就绪或未登陆!");
}

TEST_F(AddCommand, MissingAddress) { EXPECT_EQ(ask("a5", "add"), "a5 ERR 缺少设备IP地址"); }

TEST_F(AddCommand, AddressTextNeverReachesAShell) {
  std::string marker = dir_ + "/touched";
  const std::string texts[] = {
      "127.0.0.1;touch${IFS}" + marker,
      "$(touch${IFS}" + marker + ")",
      "`touch${IFS}" + marker + "`",
      "127.0.0.1|touch${IFS}" + marker,
      "-f",
      "no-such-host.invalid",
  };
  int n = 0;
  for (const std::string& text : texts) {
    std::string session = "s" + std::to_string(n++);
    EXPECT_EQ(ask(session, "add " + text), session + " ERR bad ip address") << text;
  }
  struct stat st {};
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran the address text";
  EXPECT_EQ(engine_.output().find("ping loss rate"), std::string::npos) << "ping ran for a text that is no address";
}

}  // namespace
