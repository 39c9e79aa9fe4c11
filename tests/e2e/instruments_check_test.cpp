// The instrument commands end to end: build/quorin with a configuration
// whose instrument addresses point at quorin-benchsim's simulated analyzer
// and generator, each test in a network namespace of its own, the UI spoken
// to over UDP on 127.0.0.1:6062. Also Debian's own LXI tool against the
// simulated analyzer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

using benche2e::Lines;

constexpr const char* kAnalyzerIdn = "SIM,SA-9000,A1,1.0";
constexpr const char* kGeneratorIdn = "SIM,SG-6000,G1,1.0";

class InstrumentCommandsTest : public benche2e::BenchEngineTest {
 protected:
  // The UI's own wait for a reply.
  InstrumentCommandsTest() { replyWaitMs_ = 20000; }

  void startSim(const std::string& analyzerExtra = "", const std::string& generatorExtra = "") {
    std::string analyzer = "\"address\": \"127.0.0.10\", \"idn\": \"" + std::string(kAnalyzerIdn) + "\"";
    std::string generator = "\"address\": \"127.0.0.11\", \"idn\": \"" + std::string(kGeneratorIdn) + "\"";
    if (!analyzerExtra.empty()) analyzer += ", " + analyzerExtra;
    if (!generatorExtra.empty()) generator += ", " + generatorExtra;
    ASSERT_TRUE(bench_.start(analyzer, generator)) << bench_.log();
  }

  // The bundled station configuration with the instruments moved.
  void startEngine(const std::string& analyzerIp = "127.0.0.10", const std::string& generatorIp = "127.0.0.11") {
    startEngineWith({{"\"analyzerIP\": \"127.0.0.10\"", "\"analyzerIP\": \"" + analyzerIp + "\""},
                     {"\"generatorIP\": \"127.0.0.11\"", "\"generatorIP\": \"" + generatorIp + "\""}});
  }

  // A request that must be answered by its acknowledge alone (or nothing):
  // the progress query after it must be the next datagram to arrive.
  Lines requestWithoutFinalReply(const std::string& text, const std::string& ack) {
    ui_->send(text);
    ui_->send("tq ?");
    Lines replies;
    for (std::string reply = ui_->receive(); !reply.empty() && reply != "tq OK "; reply = ui_->receive()) {
      replies.push_back(reply);
    }
    if (!ack.empty()) {
      EXPECT_EQ(replies, (Lines{ack}));
    }
    return replies;
  }
};

TEST_F(InstrumentCommandsTest, CheckAnswersTheIdentifications) {
  startSim();
  startEngine();
  EXPECT_EQ(request("t1 check analyzer"), (Lines{"t1 ACK", "t1 OK " + std::string(kAnalyzerIdn) + "\n"}));
  EXPECT_EQ(request("t2 check generator"), (Lines{"t2 ACK", "t2 OK " + std::string(kGeneratorIdn) + "\n"}));
  EXPECT_EQ(request("t3 check analyzer"), (Lines{"t3 ACK", "t3 OK " + std::string(kAnalyzerIdn) + "\n"}));
  // The session stays open between checks.
  EXPECT_EQ(bench_.analyzerLines(), (Lines{"@link inst0", "*IDN?", "*IDN?"}));
  EXPECT_EQ(bench_.generatorLines(), (Lines{"@link inst0", "*IDN?"}));
}

TEST_F(InstrumentCommandsTest, NothingListeningAtTheAddresses) {
  startSim();
  startEngine("127.0.0.12", "127.0.0.13");
  EXPECT_EQ(request("t1 check analyzer"), (Lines{"t1 ACK", "t1 ERR 无法连接频谱仪"}));
  EXPECT_EQ(request("t2 check generator"), (Lines{"t2 ACK", "t2 ERR 无法连接信号发生器"}));
}

TEST_F(InstrumentCommandsTest, UnreadableIdentification) {
  startSim("\"faults\": [{\"match\": \"*IDN?\", \"stage\": \"read\", \"action\": \"error\", \"times\": 1}]",
           "\"faults\": [{\"match\": \"*IDN?\", \"stage\": \"write\", \"action\": \"garbage\", \"times\": 1}]");
  startEngine();
  EXPECT_EQ(request("t1 check analyzer"), (Lines{"t1 ACK", "t1 ERR 无法获取频谱仪名字"}));
  EXPECT_EQ(request("t2 check generator"), (Lines{"t2 ACK", "t2 ERR 无法获取信号发生器名字"}));
  // The failure closed the sessions; the next check opens them again.
  EXPECT_EQ(request("t3 check analyzer"), (Lines{"t3 ACK", "t3 OK " + std::string(kAnalyzerIdn) + "\n"}));
  EXPECT_EQ(request("t4 check generator"), (Lines{"t4 ACK", "t4 OK " + std::string(kGeneratorIdn) + "\n"}));
  EXPECT_EQ(bench_.analyzerLines(), (Lines{"@link inst0", "*IDN?", "@unlink", "@link inst0", "*IDN?"}));
}

// Instruments that accept the link and then stop answering, or drop it in
// mid-reply: each check ends with its failure line while the UI is still
// waiting for it (the UI client gives up after 20 s; the RPC library's own
// wait would be 25 s per call), and the engine answers at once afterwards.
TEST_F(InstrumentCommandsTest, InstrumentThatStopsAnsweringEndsTheCheck) {
  startSim("\"faults\": [{\"match\": \"*IDN?\", \"stage\": \"write\", \"action\": \"hang\"}]",
           "\"faults\": [{\"match\": \"*IDN?\", \"stage\": \"read\", \"action\": \"hang\"}]");
  startEngine();
  EXPECT_EQ(request("t1 check analyzer"), (Lines{"t1 ACK", "t1 ERR 无法获取频谱仪名字"}));
  EXPECT_EQ(request("t2 version"), (Lines{"t2 ACK", "t2 OK 9.du63175"}));
  EXPECT_EQ(request("t3 check generator"), (Lines{"t3 ACK", "t3 ERR 无法获取信号发生器名字"}));
  EXPECT_EQ(request("t4 version"), (Lines{"t4 ACK", "t4 OK 9.du63175"}));
  // A hung instrument cannot be linked to again either: the connect gives up.
  EXPECT_EQ(request("t5 check analyzer"), (Lines{"t5 ACK", "t5 ERR 无法连接频谱仪"}));
  EXPECT_EQ(request("t6 version"), (Lines{"t6 ACK", "t6 OK 9.du63175"}));
}

TEST_F(InstrumentCommandsTest, ConnectionCutInMidReplyIsAFailedRead) {
  startSim("\"faults\": [{\"match\": \"*IDN?\", \"stage\": \"read\", \"action\": \"cut\", \"times\": 1}]");
  startEngine();
  EXPECT_EQ(request("t1 check analyzer"), (Lines{"t1 ACK", "t1 ERR 无法获取频谱仪名字"}));
  EXPECT_EQ(request("t2 check analyzer"), (Lines{"t2 ACK", "t2 OK " + std::string(kAnalyzerIdn) + "\n"}));
}

// The analyzer answers its identification and the peak query, then never
// its reply: the long read gives up at its own time-out.
TEST_F(InstrumentCommandsTest, AnalyzerThatHangsAfterItsIdentification) {
  startSim(
      "\"faults\": [{\"match\": \":CALCulate:MARKer:PEAK:EXCursion?\", \"stage\": \"read\", \"action\": "
      "\"hang\"}]");
  startEngine();
  request("t1 check analyzer");
  requestWithoutFinalReply("t2 check read", "t2 ACK");
  EXPECT_EQ(request("t3 version"), (Lines{"t3 ACK", "t3 OK 9.du63175"}));
  EXPECT_NE(engine_.output().find("result = 0\n"), std::string::npos);
  EXPECT_EQ(bench_.analyzerCommands(), (Lines{"*IDN?", ":CALCulate:MARKer:PEAK:EXCursion?"}));
}

TEST_F(InstrumentCommandsTest, BenchOperationsAnswerOnlyTheAcknowledge) {
  startSim("\"peak\": \"5180.5,-12.25\"");
  startEngine();
  // Nothing opened the analyzer yet: the operation fails on the console.
  requestWithoutFinalReply("t1 check acpower", "t1 ACK");
  EXPECT_NE(engine_.output().find("analyzer is not open\nresult = 0\n"), std::string::npos);

  request("t2 check analyzer");
  requestWithoutFinalReply("t3 check acpower", "t3 ACK");
  requestWithoutFinalReply("t4 check peak", "t4 ACK");
  requestWithoutFinalReply("t5 check read", "t5 ACK");
  std::string out = engine_.output();
  EXPECT_NE(out.find("  DBG: set analyzer mode to ACPowerInterface\nresult = 1\n"), std::string::npos);
  EXPECT_NE(out.find("  DBG: set analyzer mode to peak search\nresult = 1\n"), std::string::npos);
  EXPECT_NE(out.find("  DBG: got peak data : 5180.5,-12.25\n\nresult = 1\n"), std::string::npos);
  EXPECT_EQ(bench_.analyzerCommands(),
            (Lines{"*IDN?", "MEASure:ACPower?", "ACP:CARR1:LIST:WIDT 40MHz", "ACP:CARR1:LIST:BAND 40MHz",
                   "ACP:OFFS1:LIST:BAND 40MHz", "ACP:OFFS1:LIST:40,0,0,0,0,0", "INST:SEL SA",
                   "CALC:MARK:PEAK:SEAR:MODE MAX", ":CALCulate:MARKer:PEAK:EXCursion?"}));
}

TEST_F(InstrumentCommandsTest, AnalyzerProbesSendNothingToTheUi) {
  startSim();
  startEngine();
  struct Case {
    const char* request;
    Lines record;
    const char* console;
  } cases[] = {
      {"t1 ta1 127.0.0.10",
       {"@link inst0", "*IDN?", "FREQ:CENT 5170MHz", "CORR:SA:GAIN -32.500000", "FETC:ACPower?", "@unlink"},
       "  DBG: send ACPower request 'FETC:ACPower?' to device\n  DBG: read ACPower - -10.00,-50.00,-51.00\n"},
      {"t2 ta2 127.0.0.10", {"@link inst0", "*IDN?", "@unlink"}, "  DBG: close analyzer\n"},
      {"t3 ta3 127.0.0.10",
       {"@link inst0", "*IDN?", "INST:SEL SA", "FREQ:CENT 5200MHz", "CORR:SA:GAIN -33.500000", "FETC:ACPower?",
        "@unlink"},
       "  DBG: AC Power query result -10.000000, (-50.000000, -51.000000)\n  DBG: close analyzer\n"},
      {"t4 ta3 127.0.0.12", {}, "  ERR: Fail to open analyzer\n"},
      {"t5 ta1", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    bench_.clearRecords();
    EXPECT_TRUE(requestWithoutFinalReply(c.request, "").empty());
    EXPECT_EQ(bench_.analyzerLines(), c.record);
    EXPECT_NE(engine_.output().find(c.console), std::string::npos);
  }
}

// Debian's lxi tool, an independent client of the same library, reaches the
// simulated analyzer and reads its identification.
TEST(InstrumentTool, LxiScpiReadsTheSimulatedIdentification) {
  ASSERT_TRUE(enterPrivateNetwork());
  if (access("/usr/bin/lxi", X_OK) != 0) GTEST_SKIP() << "lxi-tools is not installed";
  simharness::SimBench bench;
  ASSERT_TRUE(bench.start("\"address\": \"127.0.0.10\", \"idn\": \"" + std::string(kAnalyzerIdn) + "\""));
  ChildProcess tool;
  ASSERT_TRUE(tool.start({"/usr/bin/lxi", "scpi", "--address", "127.0.0.10", "*IDN?"}, bench.path("lxi.out")));
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_EQ(tool.output(), std::string(kAnalyzerIdn) + "\n");
  EXPECT_EQ(bench.analyzerLines(), (Lines{"@link inst0", "*IDN?", "@unlink"}));
}

}  // namespace
