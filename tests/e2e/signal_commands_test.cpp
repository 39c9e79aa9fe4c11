// The RF signal tests end to end: build/quorin with the bundled station
// configuration against quorin-benchsim's device and analyzer, each test in
// a network namespace of its own. The device's operation texts come from the
// simulated device's signal record, the analyzer's commands from its own
// record; the replies are the exact UI datagrams.
#include <gtest/gtest.h>
#include <lxi.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"
#include "instruments/lxi_link.h"

namespace {

using benche2e::Lines;

class SignalCommandsEndToEnd : public benche2e::SignalBenchTest {
 protected:
  // The device and the analyzer with extra scenario members for each.
  void startBench(const std::string& deviceExtra = "", const std::string& analyzerExtra = "") {
    startSignalBench(11, deviceExtra, analyzerExtra);
  }
  void startEngine() {
    startEngineWith();
    if (!HasFatalFailure()) addBenchDevice();
  }
};

TEST_F(SignalCommandsEndToEnd, PrepareToneSpectrumAgingAndStop) {
  startBench("\"initBusy\": 1");
  startEngine();
  EXPECT_EQ(request("p1 prepare"), (Lines{"p1 ACK", "p1 OK"}));
  EXPECT_EQ(request("p2 start tone freqBias"), (Lines{"p2 ACK", "p2 OK"}));
  EXPECT_EQ(request("p3 start spectrum flatness"), (Lines{"p3 ACK", "p3 OK"}));
  EXPECT_EQ(request("p4 stop spectrum"), (Lines{"p4 ACK", "p4 OK 停止TX成功"}));
  EXPECT_EQ(request("p5 start aging"), (Lines{"p5 ACK", "p5 OK"}));
  EXPECT_EQ(request("p6 stop tone"), (Lines{"p6 ACK", "p6 OK 停止TX成功"}));
  // Gains as stored (file value 0 plus 12); the busy answer made prepare ask twice.
  EXPECT_EQ(deviceOperations(),
            (Lines{"test_dev_init", "test_dev_init", "test_singletune freq=2437&max_rf=20&a_gain=12&b_gain=12",
                   "test_run_tssi freq=5500&output=20&duty_ratio=50", "test_stop",
                   "test_run_tssi ctrl=open&freq=5500&max_rf=20&duty_ratio=50", "test_stop"}));
  EXPECT_EQ(analyzerCommands(),
            (Lines{"INST:SEL PNOISE", ":INIT:CONT ON", "INST:SEL SA", "FREQ:CENT 5500MHz", "CORR:SA:GAIN -3.000000"}));
  std::string console = engineConsole();
  EXPECT_NE(console.find("runner->queryCount = 2\n"), std::string::npos);
  EXPECT_EQ(console.find("runner->queryCount = 3\n"), std::string::npos);
  // Each device answer's console line ends its line rather than running
  // into the runner's next line.
  EXPECT_NE(console.find("MDNS Debug: Received packet on UMP manager socket\n"), std::string::npos);
  EXPECT_EQ(console.find("MDNS Debug: Received packet on UMP manager socket "), std::string::npos);
}

// A device has one test mode: a "test_stop" ends the tone even when another
// part of the device (here its receiver, told to answer stops) takes the
// answer. The analyzer, still tuned in phase-noise mode, then reads no
// carrier.
TEST_F(SignalCommandsEndToEnd, StopAnsweredElsewhereStillEndsTheTone) {
  startBench("\"rxAnswers\": {\"test_stop\": \"OK\"}");
  startEngine();
  EXPECT_EQ(request("t1 start tone phaseNoise"), (Lines{"t1 ACK", "t1 OK"}));
  EXPECT_EQ(request("t2 stop tone"), (Lines{"t2 ACK", "t2 OK 停止TX成功"}));
  static const bool lxiReady = (lxi_init(), true);
  (void)lxiReady;
  int32_t handle = connectInstrument("127.0.0.10");
  ASSERT_GE(handle, 0);
  ASSERT_GE(sendInstrumentText(handle, ":FETCH:LPLot1?"), 0);
  char carrier[256] = "";
  ASSERT_GE(receiveInstrumentReply(handle, carrier, sizeof(carrier), sizeof(carrier), 3000), 0);
  disconnectInstrument(handle);
  // Power, frequency, noise, phase: the frequency reads 0 with no carrier.
  EXPECT_TRUE(std::regex_search(carrier, std::regex("^-?[0-9.]+,0\\.00,"))) << carrier;
}

TEST_F(SignalCommandsEndToEnd, PhaseNoiseReportsTheAnalyzersTraceValues) {
  startBench("\"toneOffsetHz\": 1500.0");
  startEngine();
  Lines replies = request("n1 measure phaseNoise");
  ASSERT_EQ(replies.size(), 2u) << engineConsole();
  EXPECT_EQ(replies[0], "n1 ACK");
  // The carrier sits 1500 Hz above 5500 MHz (within the simulated analyzer's
  // noise of a few hertz); the three noise values fall with the offset.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(replies[1], m,
                               std::regex(R"(n1 OK (5500001[45]\d\d\.\d\d) (-\d+\.\d\d) (-\d+\.\d\d) (-\d+\.\d\d))")))
      << replies[1];
  double carrier = std::stod(m[1]);
  EXPECT_NEAR(carrier, 5500001500.0, 5.0);
  EXPECT_GT(std::stod(m[2]), std::stod(m[3]));
  EXPECT_GT(std::stod(m[3]), std::stod(m[4]));
  EXPECT_EQ(deviceOperations(), (Lines{"test_singletune freq=5500&max_rf=20&a_gain=12&b_gain=12", "test_stop"}));
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL PNOISE", ":INIT:CONT ON", ":FETCH:LPLot6?", ":FETCH:LPLot1?"}));
}

// Failure rows reached through the scenario's knobs, in one engine run.
TEST_F(SignalCommandsEndToEnd, DeviceFaultsFromTheScenario) {
  startBench(
      "\"signalAnswers\": {\"test_dev_init\": \"VALUE:{\\\"status\\\":7}\", \"test_singletune\": \"ERROR:pll "
      "unlocked\", \"test_run_tssi freq=5500&output=20&duty_ratio=50\": \"started\"}, "
      "\"signalSilent\": [\"test_stop\"]");
  startEngine();
  EXPECT_EQ(request("f1 prepare"), (Lines{"f1 ACK", "f1 ERR device status expected!"}));
  EXPECT_EQ(request("f2 start tone phaseNoise"), (Lines{"f2 ACK", "f2 ERR 设备操作失败"}));
  EXPECT_EQ(request("f3 start spectrum flatness"), (Lines{"f3 ACK", "f3 ERR 设备操作结果解析失败"}));
  EXPECT_EQ(request("f4 stop tone"), (Lines{"f4 ACK", "f4 ERR device not response to radio off"}));
  Lines operations = deviceOperations();
  ASSERT_EQ(operations.size(), 8u);
  EXPECT_EQ(Lines(operations.begin() + 3, operations.end()), Lines(5, "test_stop"));
  std::string console = engineConsole();
  EXPECT_NE(console.find("task finished with code -1 and reply f1 ERR device status expected!"), std::string::npos);
  EXPECT_NE(console.find("task finished with code -2 and reply f2 ERR 设备操作失败"), std::string::npos);
  EXPECT_TRUE(consoleShows("task finished with code -12 and reply f4 ERR device not response to radio off"));
}

// A device that never answers "test_dev_init": fifteen requests 101 ticks
// apart, each repeat counted on the console, then the failure.
TEST_F(SignalCommandsEndToEnd, SilentDeviceNeverGetsReadyForTest) {
  startBench("\"signalSilent\": [\"test_dev_init\"]");
  startEngine();
  EXPECT_EQ(request("s1 prepare", 120000), (Lines{"s1 ACK", "s1 ERR device not ready for test"}));
  EXPECT_EQ(deviceOperations(), Lines(15, "test_dev_init"));
  ASSERT_TRUE(consoleShows("task finished with code -12 and reply s1 ERR device not ready for test"));
  std::string console = engineConsole();
  for (int n = 2; n <= 16; ++n) {
    EXPECT_NE(console.find("runner->queryCount = " + std::to_string(n) + "\n"), std::string::npos) << n;
  }
  EXPECT_EQ(console.find("runner->queryCount = 17\n"), std::string::npos);
}

// A trace too short to hold the reported positions fails the measurement,
// and the tone is stopped all the same.
TEST_F(SignalCommandsEndToEnd, ShortPhaseNoiseTraceStillStopsTheTone) {
  startBench("", "\"lplot\": {\"6\": \"1,2,3\"}");
  startEngine();
  EXPECT_EQ(request("n2 measure phaseNoise"), (Lines{"n2 ACK", "n2 ERR 读取频谱仪Trace失败"}));
  // The stop went out in the tick that ended the task, just before its reply.
  EXPECT_EQ(deviceOperationsOnceThereAre(2),
            (Lines{"test_singletune freq=5500&max_rf=20&a_gain=12&b_gain=12", "test_stop"}));
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL PNOISE", ":INIT:CONT ON", ":FETCH:LPLot6?"}));
  EXPECT_TRUE(consoleShows("task finished with code -13 and reply n2 ERR 读取频谱仪Trace失败"));
}

}  // namespace
