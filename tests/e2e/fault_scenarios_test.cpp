// Devices and hosts that misbehave, against the real engine and the
// simulated bench in a private network namespace: a device that falls
// silent or restarts in the middle of a task, answers that arrive twice, out
// of order, replayed (the session's own login answer too), cut short or
// sealed with a wrong tag, and a foreign host that floods the device search with mDNS records. Each fault ends its
// task with a definite reply; afterwards the engine answers "version" and
// the next task on a healthy device succeeds. Several faulty devices share
// one engine run to keep the wall time down.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

const char* const kHealthy = "127.0.0.2";
const char* const kCpuId = "0c1d2e3f405162738495a6b7";
const char* const kBoardSn = "QB-A100-0001";

// One device of the scenario: the same identity everywhere, so a reply
// taken from the wrong answer shows in the text, not only in its presence.
std::string device(const std::string& address, const std::string& extra = "") {
  return R"({"address": ")" + address + R"(", "boardSn": ")" + kBoardSn + R"(", "deviceSn": "QD-9-0007", "cpuId": ")" +
         kCpuId + "\"" + extra + "}";
}

class FaultScenarios : public ::testing::Test {
 protected:
  void TearDown() override {
    engine_.stop(SIGTERM);
    bench_.stop(SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start(const std::string& scenario) {
    dir_ = makeTempDir("quorin-faults");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(benche2e::startBenchsim(&bench_, dir_, scenario)) << bench_.output();
    std::string config = privateStationConfig(dir_);
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config}, dir_ + "/engine.out"));
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
  }

  // The acknowledge, then the final line.
  std::string ask(const std::string& session, const std::string& text, int timeoutMs = 20000) {
    return benche2e::askAfterAck(*ui_, session, text, timeoutMs);
  }

  // What must hold after every fault: the engine still answers at once and
  // works on a healthy device.
  void expectEngineRecovered(const std::string& session) {
    EXPECT_EQ(ask(session + "v", "version"), session + "v OK 9.du63175");
    EXPECT_EQ(ask(session + "a", std::string("add ") + kHealthy), session + "a OK " + kHealthy);
    EXPECT_EQ(ask(session + "c", "cpuid"), session + "c OK " + kCpuId) << engine_.output();
  }

  std::string dir_;
  ChildProcess bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

struct Step {
  const char* command;
  const char* reply;  // after the session word
};

struct AnswerFault {
  const char* fault;
  const char* address;
  std::vector<Step> steps;  // on the faulty device, after "add"
};

// The login and its two serial number reads are answered normally; the
// fault meets the tasks' requests.
TEST_F(FaultScenarios, FaultyAnswersEndEachTaskWithItsReply) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  const std::string cpuidOk = std::string("OK ") + kCpuId;
  const std::string boardOk = std::string("OK ") + kBoardSn;
  const AnswerFault cases[] = {
      // The copy arrives after the task ended and is not taken by the next.
      {"duplicate", "127.0.0.3", {{"cpuid", cpuidOk.c_str()}, {"getsn board", boardOk.c_str()}}},
      // The first answer is held back until the second request, then sent
      // behind the second answer.
      {"reorder", "127.0.0.4", {{"cpuid", "ERR TIMEOUT"}, {"getsn board", boardOk.c_str()}}},
      // Before each answer the previous datagram comes again: the login's
      // device serial number read, then the CPU id answer. Neither may be
      // taken for the answer to the current request.
      {"replay", "127.0.0.5", {{"cpuid", cpuidOk.c_str()}, {"getsn board", boardOk.c_str()}}},
      {"truncate", "127.0.0.6", {{"cpuid", "ERR TIMEOUT"}, {"gpio", "ERR FAC SIP测试超时，设备无响应"}}},
      {"badSeal", "127.0.0.7", {{"cpuid", "ERR TIMEOUT"}, {"getsn board", "ERR TIMEOUT"}}},
      // The session's own login answer, sealed correctly, comes again before
      // each answer: the ready connection must not fall back into its login.
      {"replayLogin", "127.0.0.8", {{"cpuid", cpuidOk.c_str()}, {"getsn board", boardOk.c_str()}}},
  };
  std::string scenario = R"({"seed": 7, "devices": [)" + device(kHealthy);
  for (const AnswerFault& c : cases)
    scenario += ", " + device(c.address, std::string(R"(, "taskFault": ")") + c.fault + "\"");
  start(scenario + "]}");

  int n = 0;
  for (const AnswerFault& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string s = "f" + std::to_string(n++);
    ASSERT_EQ(ask(s, std::string("add ") + c.address), s + " OK " + c.address);
    int step = 0;
    for (const Step& st : c.steps) {
      std::string session = s + "s" + std::to_string(step++);
      EXPECT_EQ(ask(session, st.command), session + " " + st.reply) << st.command << "\n" << bench_.output();
    }
    expectEngineRecovered(s);
  }
  std::string bench = bench_.output();
  for (const char* line :
       {"answer sent twice", "answer held back", "answer sent before the one held back", "previous datagram replayed",
        "answer cut short", "sealed with a wrong tag", "login answer replayed"}) {
    EXPECT_NE(bench.find(line), std::string::npos) << line << "\n" << bench;
  }
}

// Counts the lines of a console that hold the text.
size_t countOf(const std::string& console, const std::string& text) {
  size_t count = 0;
  for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++count;
  return count;
}

// An answer held back for "reorder" when the engine logs in afresh belongs
// to the old session: it is dropped, not sent behind the first answer of the
// new one, which is held back in its turn.
TEST_F(FaultScenarios, ReorderedAnswerHeldAtAFreshLoginIsDropped) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  start(R"({"seed": 7, "devices": [)" + device("127.0.0.4", R"(, "taskFault": "reorder")") + "]}");
  ASSERT_EQ(ask("o1", "add 127.0.0.4"), "o1 OK 127.0.0.4");
  EXPECT_EQ(ask("o2", "cpuid"), "o2 ERR TIMEOUT");
  ASSERT_EQ(ask("o3", "add 127.0.0.4"), "o3 OK 127.0.0.4");
  EXPECT_EQ(ask("o4", "cpuid"), "o4 ERR TIMEOUT");
  std::string bench = bench_.output();
  EXPECT_NE(bench.find("simdev 127.0.0.4: login 2"), std::string::npos) << bench;
  EXPECT_EQ(countOf(bench, "simdev 127.0.0.4: answer held back"), 2u) << bench;
  EXPECT_EQ(countOf(bench, "answer sent before the one held back"), 0u) << bench;
}

// Scenario faults that could only mislead are refused when the bench starts:
// a cut on a write (there is no reply to cut, so the fault would do nothing),
// a storm too large to send without stalling the bench's single loop, and a
// property whose page or tag is no byte (it would name another property).
TEST(BenchScenarios, FaultsThatWouldDoNothingOrStallTheBenchAreRefused) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  struct Case {
    const char* name;
    const char* scenario;
    const char* line;
  } cases[] = {
      {"cut on a write",
       R"({"instruments": {"analyzer": {"address": "127.0.0.10",
           "faults": [{"match": "*IDN?", "stage": "write", "action": "cut"}]}}})",
       "benchsim: instruments.analyzer has an unusable \"connect\" or \"faults\""},
      {"storm past its bound", R"({"mdnsStorm": {"interface": "127.0.0.1", "datagrams": 1001}})",
       "benchsim: mdnsStorm needs an IPv4 \"interface\", 0 to 1000 datagrams and at least 0 records"},
      {"property page past a byte",
       R"({"devices": [{"address": "127.0.0.2", "properties": [{"page": 300, "tag": 1, "text": "x"}]}]})",
       "simdev: a property needs a \"page\" and a \"tag\" from 0 to 255"},
      {"property without a tag", R"({"devices": [{"address": "127.0.0.2", "properties": [{"page": 5, "text": "x"}]}]})",
       "simdev: a property needs a \"page\" and a \"tag\" from 0 to 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simharness::SimBench bench;
    EXPECT_FALSE(bench.startScenario(c.scenario));
    EXPECT_NE(bench.log().find(c.line), std::string::npos) << bench.log();
  }
}

// A device that stops answering, and one that restarts, in the middle of a
// task: the task times out; the restarted device logs in again when added.
TEST_F(FaultScenarios, DeviceFallsSilentOrRestartsMidTask) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  start(R"({"seed": 8, "devices": [)" + device(kHealthy) + ", " + device("127.0.0.3", R"(, "taskFault": "silent")") +
        ", " + device("127.0.0.4", R"(, "taskFault": "restart")") + "]}");

  ASSERT_EQ(ask("s1", "add 127.0.0.3"), "s1 OK 127.0.0.3");
  EXPECT_EQ(ask("s2", "cpuid"), "s2 ERR TIMEOUT");
  EXPECT_EQ(ask("s3", "gpio"), "s3 ERR FAC SIP测试超时，设备无响应");
  EXPECT_NE(bench_.output().find("simdev 127.0.0.3: falls silent"), std::string::npos) << bench_.output();
  expectEngineRecovered("s");

  ASSERT_EQ(ask("r1", "add 127.0.0.4"), "r1 OK 127.0.0.4");
  EXPECT_EQ(ask("r2", "cpuid"), "r2 ERR TIMEOUT");
  // The connection still holds the old session, which the device forgot.
  EXPECT_EQ(ask("r3", "getsn board"), "r3 ERR TIMEOUT");
  EXPECT_NE(bench_.output().find("simdev 127.0.0.4: restarts"), std::string::npos) << bench_.output();
  expectEngineRecovered("r");
  // Added again, the restarted device is greeted and logged in afresh.
  ASSERT_EQ(ask("r4", "add 127.0.0.4"), "r4 OK 127.0.0.4");
  EXPECT_EQ(ask("r5", "cpuid"), std::string("r5 OK ") + kCpuId) << bench_.output();
  EXPECT_NE(bench_.output().find("simdev 127.0.0.4: login 2"), std::string::npos) << bench_.output();
}

// A foreign host answers every query with a storm of records, many of them
// malformed, ahead of the real device: the search reads through them and
// finds the device.
TEST_F(FaultScenarios, MdnsStormFromAForeignHostDoesNotHideTheDevice) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  ASSERT_TRUE(addVethPair("fa", "10.77.0.1/24", "fb", "10.77.0.2/24"));
  start(R"({"seed": 9, "mdnsStorm": {"interface": "10.77.0.1", "datagrams": 60, "records": 40},
            "devices": [)" +
        device("10.77.0.2", R"(, "mdnsName": "VM-0001", "mdnsDelayMs": 300)") + "]}");
  EXPECT_EQ(ask("m1", "check target", 60000), "m1 OK 10.77.0.2") << engine_.output();
  EXPECT_NE(bench_.output().find("benchsim: mdns storm of 60 datagrams"), std::string::npos) << bench_.output();
  std::string console = engine_.output();
  EXPECT_NE(console.find("dnsFound->ptr = lamp-"), std::string::npos) << console;
  EXPECT_EQ(console.find("  found device lamp-"), std::string::npos) << console;
  EXPECT_EQ(ask("m2", "version"), "m2 OK 9.du63175");
  EXPECT_EQ(ask("m3", "cpuid"), std::string("m3 OK ") + kCpuId) << console;
}

}  // namespace
