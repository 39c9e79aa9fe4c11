// Property, identity and reboot paths against devices that put different
// numbers in the seq of their answers: the request's own (echo), always 0,
// or a count of the device's own. A device need not echo the number, so every
// kind must get exactly the same replies. A replayed answer for another
// property must still never be taken.
#include <string>

#include "e2e/bench_engine_fixture.h"

namespace {

using benche2e::Lines;

constexpr const char* kCpuId = "0c1d2e3f405162738495a6b7";

class PropertyAnswerSeq : public benche2e::BenchEngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void startBench() {
    const std::string seq = GetParam();
    const std::string device = R"("boardSn": "QB-S-0001", "deviceSn": "QD-S-0001", "moduleSn": "QM-S-0001",
        "cpuId": ")" + std::string(kCpuId) +
                               R"(", "answerSeq": ")" + seq + "\"";
    // 127.0.0.3 replays its previous datagram before each task answer: the
    // first task meets the login's page-1 answer again.
    const std::string scenario = "{\"seed\": 3, \"devices\": [{\"address\": \"127.0.0.2\", " + device +
                                 ", \"restartMs\": 1000}, {\"address\": \"127.0.0.3\", " + device +
                                 ", \"taskFault\": \"replay\"}]}";
    ASSERT_TRUE(bench_.startScenario(scenario)) << bench_.log();
    startEngineWith();
  }
  std::string ask(const std::string& session, const std::string& text) {
    Lines replies = request(session + " " + text);
    EXPECT_EQ(replies.front(), session + " ACK") << text;
    return replies.back();
  }
};

TEST_P(PropertyAnswerSeq, PropertiesIdentityAndRebootAnswerAlike) {
  startBench();
  addBenchDevice();
  const std::string cpuidPage = std::string("031c0c") + kCpuId;
  EXPECT_EQ(ask("p1", "getprop 3 1c"), "p1 OK " + cpuidPage) << engineConsole();
  EXPECT_EQ(ask("p2", "setprop 2 8 1 20"), "p2 OK 02080114");
  EXPECT_EQ(ask("p3", "getprop 2 8"), "p3 OK 02080114");
  EXPECT_EQ(ask("p4", "cpuid"), std::string("p4 OK ") + kCpuId);
  EXPECT_EQ(ask("p5", "getsn board"), "p5 OK QB-S-0001");
  EXPECT_EQ(ask("p6", "getsn module"), "p6 OK QM-S-0001");

  // After a reboot the device logs in afresh; its properties read as before.
  EXPECT_EQ(ask("r1", "reboot"), "r1 OK 重启结束") << engineConsole();
  EXPECT_EQ(ask("r2", "getprop 3 1c"), "r2 OK " + cpuidPage);
  EXPECT_EQ(ask("r3", "cpuid"), std::string("r3 OK ") + kCpuId);

  // The replayed page-1 answer (the device serial number) arrives first and
  // is not taken for the CPU id; the page-3 answer after it is.
  EXPECT_EQ(request("a3 add 127.0.0.3"), (Lines{"a3 ACK", "a3 OK 127.0.0.3"}));
  EXPECT_EQ(ask("x1", "cpuid"), std::string("x1 OK ") + kCpuId) << engineConsole();
  EXPECT_EQ(ask("x2", "getsn board"), "x2 OK QB-S-0001");
}

INSTANTIATE_TEST_SUITE_P(AnswerSeq, PropertyAnswerSeq, ::testing::Values("echo", "zero", "counter"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
