// "check target" end to end: the engine and the simulated bench inside a
// network namespace the test makes, with a veth pair (10.77.0.1 and
// 10.77.0.2) for multicast; nothing leaves the namespace. The device is found
// by mDNS, logs in, and the identity and registration commands run on it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "e2e/bench_engine_fixture.h"

namespace {

class SearchBench : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    ASSERT_TRUE(addVethPair("da", "10.77.0.1/24", "db", "10.77.0.2/24"));
    dir_ = makeTempDir("quorin-search");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (engine_.pid() > 0) kill(engine_.pid(), SIGCONT);
    engine_.stop(SIGTERM);
    bench_.stop(SIGTERM);
  }

  void start(const std::string& scenario) {
    std::string path = dir_ + "/scenario.json";
    std::ofstream(path) << scenario;
    ASSERT_TRUE(bench_.start({QUORIN_BENCHSIM_BIN, path}, dir_ + "/bench.out"));
    ASSERT_TRUE(waitFor(bench_, "benchsim: ready\n", 1)) << bench_.output();
    std::string config = privateStationConfig(dir_);
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config}, dir_ + "/engine.out"));
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
  }

  // Waits (bounded, for a broken run only) until the text shows up count times.
  static bool waitFor(const ChildProcess& process, const std::string& text, int count, int limitMs = 30000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
      std::string out = process.output();
      int seen = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string ask(const std::string& session, const std::string& text, int limitMs = 20000) {
    return benche2e::askAfterAck(*ui_, session, text, limitMs);
  }

  std::string dir_;
  ChildProcess bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

TEST_F(SearchBench, FindsTheDeviceAndWorksOnIt) {
  start(R"({"devices": [{"address": "10.77.0.2", "mdnsName": "VM-0001", "txt": {"hw": "r1.0"},
            "boardSn": "", "deviceSn": "", "cpuId": "0c1d2e3f405162738495a6b7",
            "facSipAnswers": {"2": "IO test OK"}}]})");
  EXPECT_EQ(ask("c1", "check target"), "c1 OK 10.77.0.2");
  std::string console = engine_.output();
  EXPECT_NE(console.find("  found device VM-0001._mesh._udp.local. @ 10.77.0.2\n"), std::string::npos) << console;
  EXPECT_EQ(ask("c2", "cpuid"), "c2 OK 0c1d2e3f405162738495a6b7");
  EXPECT_EQ(ask("c3", "register board QDB-A1-0001"), "c3 OK register success");
  EXPECT_NE(bench_.output().find("facreg board 'QDB-A1-0001' model 'QDB' key accepted"), std::string::npos)
      << bench_.output();
  EXPECT_EQ(ask("c4", "register board QDB-A1-0001"), "c4 OK 注册成功");
  EXPECT_EQ(ask("c5", "getsn board"), "c5 OK QDB-A1-0001");
  EXPECT_EQ(ask("c6", "gpio"), "c6 OK IO test OK");
  EXPECT_NE(bench_.output().find("fac_sip type 2 -> 'IO test OK'"), std::string::npos);
}

TEST_F(SearchBench, RefusedRegistrationEndsInTimeout) {
  start(R"({"devices": [{"address": "10.77.0.2", "mdnsName": "QD-7", "boardSn": "", "register": "refuse"}]})");
  EXPECT_EQ(ask("r1", "check target"), "r1 OK 10.77.0.2");
  EXPECT_EQ(ask("r2", "register board QDB-A1-0002"), "r2 ERR TIMEOUT");
  // The console line has no line feed of its own: it reaches the console
  // with the task's closing line, which follows the reply.
  EXPECT_TRUE(waitFor(engine_, "register fail", 1)) << engine_.output();
}

TEST_F(SearchBench, AlreadyRegisteredDeviceEndsTheRegistration) {
  start(R"({"devices": [{"address": "10.77.0.2", "mdnsName": "vomni-3", "boardSn": "", "register": "apInfo"}]})");
  EXPECT_EQ(ask("o1", "check target"), "o1 OK 10.77.0.2");
  EXPECT_EQ(ask("o2", "register board QDB-A1-0003"), "o2 OK device already registered");
}

// Answers whose instance names have the right letters in the wrong case are
// not devices under test: three passes find nothing.
TEST_F(SearchBench, NoDeviceUnderTestFailsAfterThreePasses) {
  start(R"({"devices": [{"address": "10.77.0.2", "mdnsName": "Vomni-1"},
                        {"address": "10.77.0.1", "mdnsName": "qd-2"}]})");
  EXPECT_EQ(ask("n1", "check target", 120000), "n1 ERR 未找到目标设备");
  std::string console = engine_.output();
  size_t first = console.find("num = 1\n");
  size_t second = console.find("num = 2\n");
  size_t third = console.find("num = 3\n");
  EXPECT_TRUE(first != std::string::npos && second > first && third > second && third != std::string::npos) << console;
  EXPECT_NE(console.find("dnsFound->ptr = Vomni-1._mesh._udp.local.\n"), std::string::npos) << console;
  EXPECT_NE(console.find("dnsFound->ptr = qd-2._mesh._udp.local.\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("  found device"), std::string::npos) << console;
}

// Two devices answer in the same moment, one on each interface, and finish
// their logins together: the pass ends with both ready and the search fails
// with their addresses. The engine is held (SIGSTOP) while both mDNS
// answers arrive, so it starts both logins together whatever the load.
// The engine reads one device datagram per pass of its loop and ticks every
// 10 ms: when a loaded machine lets a tick fall between the two login
// answers, the engine rightly takes the first device alone ("OK"), and the
// search is asked again; both ready in one tick must end in the failure.
TEST_F(SearchBench, TwoReadyDevicesFailWithTheirAddresses) {
  start(R"({"devices": [
      {"address": "10.77.0.1", "mdnsName": "VM-A", "mdnsDelayMs": 1500, "holdLogin": true},
      {"address": "10.77.0.2", "mdnsName": "VM-B", "mdnsDelayMs": 1500, "holdLogin": true}]})");
  std::string reply;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string session = "t" + std::to_string(attempt);
    ui_->send(session + " check target");
    EXPECT_EQ(ui_->receive(), session + " ACK");
    ASSERT_TRUE(waitFor(engine_, "  query PTR _mesh._udp.local.\n", attempt));
    kill(engine_.pid(), SIGSTOP);
    bool answered = waitFor(bench_, "answered a query", 2 * attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(engine_.pid(), SIGCONT);
    ASSERT_TRUE(answered) << bench_.output();
    reply = ui_->receive(60000);
    if (reply.rfind(session + " OK ", 0) != 0) {
      EXPECT_TRUE(reply == session + " ERR 10.77.0.1 10.77.0.2" || reply == session + " ERR 10.77.0.2 10.77.0.1")
          << reply;
      break;
    }
  }
  EXPECT_EQ(reply.find(" OK "), std::string::npos) << "three searches each took one device alone: " << reply;
  EXPECT_NE(bench_.output().find("2 held logins answered together"), std::string::npos) << bench_.output();
}

}  // namespace
