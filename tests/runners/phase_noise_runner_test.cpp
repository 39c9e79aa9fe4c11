// The phase-noise task against the simulated analyzer: the whole timed path
// to the four values, the trace failures (each still stopping the tone), the
// bounded wait for the stop's confirmation, and answers in the statuses
// that ignore them.
#include "runners/phase_noise_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "runners/signal_analyzer_fixture.h"

namespace {

// Trace 6: forty values, value i being -(100 + i) - 0.25; trace 1: carrier
// power and frequency first.
std::string trace6(int count = 40) {
  // Value i is written as -(100 + i) followed by ".25", so position 9 is -109.25, 13 is -113.25
  // and 17 is -117.25, the three values the reply reports.
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(-(100 + i)) + ".25";
  }
  return text;
}
// Trace 6 with the analyzer's "no result" at position 9, one the reply reads.
std::string trace6WithNoResult() {
  // Positions 0-8 come from trace6(9), the no-result value takes position 9, and positions 10-39
  // follow as in trace6.
  std::string text = trace6(9) + ",9.91E37";
  for (int i = 10; i < 40; ++i) text += "," + std::to_string(-(100 + i)) + ".25";
  return text;
}
// Its second value is the carrier frequency that the reply reports first.
const char* const kTrace1 = "-3.5,5500001234.75,0.1,0.2";
// The parameters match tone_ field by field: 5500, 10, 15 and 9.
const char* const kToneOperation = "test_singletune freq=5500&max_rf=10&a_gain=15&b_gain=9";

// Builds the scenario fragment from which the simulated analyzer answers the trace 6 and trace 1
// fetches.
std::string traces(const std::string& six, const std::string& one) {
  return "\"lplot\": {\"6\": \"" + six + "\", \"1\": \"" + one + "\"}";
}

class PhaseNoiseRunnerTest : public SignalAnalyzerTest {
 protected:
  void SetUp() override {
    SignalAnalyzerTest::SetUp();
    initPhaseNoiseRunner(&runner_, &analyzer_, &config_);
  }
  void start() { startPhaseNoiseRunner(&runner_, "t1", device_->target(), &tone_); }
  RunnerHead* head() { return &runner_.head; }
  // Runs the task up to the tick before the reading step.
  void runToReading() {
    start();
    tick(head());
    EXPECT_EQ(device_->sent(), Texts{kToneOperation});
    answer(head(), "OK");
    ASSERT_EQ(head()->status, PHASE_NOISE_SETTLING);
    // The tone settles for 600 ticks and the 601st starts tuning with :INIT:CONT ON; tuning lasts
    // another 400 ticks, so the next tick reads.
    tick(head(), 601);
    ASSERT_EQ(head()->status, PHASE_NOISE_TUNING);
    tick(head(), 400);
    ASSERT_EQ(head()->status, PHASE_NOISE_TUNING);
  }

  ToneCtrl tone_{5500, 10, 15, 9};
  PhaseNoiseRunner runner_;
};

TEST_F(PhaseNoiseRunnerTest, ReadsFourValuesAndRepliesOnTheStopConfirmation) {
  startAnalyzer(traces(trace6(), kTrace1));
  ConsoleCapture console;
  start();
  std::string out = console.text();
  EXPECT_NE(out.find("  switched analyzer to phase noise mode\n"), std::string::npos) << out;

  tick(head());
  EXPECT_EQ(device_->sent(), Texts{kToneOperation});
  answer(head(), "OK");
  EXPECT_EQ(tick(head(), 600), 0);
  EXPECT_EQ(analyzerCommands(), Lines{"INST:SEL PNOISE"});
  // Answers while the tone settles or the analyzer tunes are ignored.
  answer(head(), "ERROR:late");
  tick(head());
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL PNOISE", ":INIT:CONT ON"}));
  // An unparsable answer during tuning is ignored as well, and nothing more goes to the device.
  answer(head(), "garbage");
  EXPECT_EQ(tick(head(), 400), 0);
  EXPECT_TRUE(device_->sent().empty());

  // The reading tick fetches trace 6, then trace 1, and sends test_stop, but the reply waits for
  // the stop's answer.
  EXPECT_EQ(tick(head()), 0);  // the reading step
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL PNOISE", ":INIT:CONT ON", ":FETCH:LPLot6?", ":FETCH:LPLot1?"}));
  EXPECT_EQ(device_->sent(), Texts{"test_stop"});
  EXPECT_EQ(head()->status, PHASE_NOISE_STOPPING);
  EXPECT_STREQ(head()->reply, "");

  answer(head(), "OK");
  EXPECT_EQ(tick(head()), 1);
  EXPECT_STREQ(head()->reply, "t1 OK 5500001234.75 -109.25 -113.25 -117.25");
  ASSERT_EQ(head()->measurementCount, 4);
  EXPECT_STREQ(head()->measurements[0].name, "carrierFreq");
  EXPECT_DOUBLE_EQ(head()->measurements[0].value, 5500001234.75);
  EXPECT_DOUBLE_EQ(head()->measurements[1].value, -109.25);
  EXPECT_DOUBLE_EQ(head()->measurements[2].value, -113.25);
  EXPECT_DOUBLE_EQ(head()->measurements[3].value, -117.25);
}

struct TraceCase {
  const char* name;
  std::string scenario;
  const char* reply;
  // Analyzer commands expected in the reading tick; a trace 6 failure ends before trace 1 is
  // fetched.
  Lines reads;
};

// Every failing read ends the task in the reading tick with the stop on its
// way, and reports no value.
TEST_F(PhaseNoiseRunnerTest, TraceFailuresStopTheToneAndEndAtOnce) {
  // Seventeen values lack position 17 and fail, while the trace 1 failures need a trace 6 of at
  // least 18 values so that the trace 1 fetch is reached.
  const TraceCase cases[] = {
      {"trace 6 not numbers", traces("a,b,c", kTrace1), "t1 ERR 读取频谱仪Trace失败", {":FETCH:LPLot6?"}},
      {"trace 6 short", traces(trace6(17), kTrace1), "t1 ERR 读取频谱仪Trace失败", {":FETCH:LPLot6?"}},
      {"trace 6 not read",
       faultOn(":FETCH:LPLot6?", "read", "error"),
       "t1 ERR 读取频谱仪Trace失败",
       {":FETCH:LPLot6?"}},
      {"trace 1 short",
       traces(trace6(18), "-3.5"),
       "t1 ERR 读取频谱仪中心频率失败",
       {":FETCH:LPLot6?", ":FETCH:LPLot1?"}},
      {"trace 6 with no result",
       traces(trace6WithNoResult(), kTrace1),
       "t1 ERR 读取频谱仪Trace失败",
       {":FETCH:LPLot6?"}},
      {"trace 1 with no result",
       traces(trace6(), "-3.5,9.91E37"),
       "t1 ERR 读取频谱仪中心频率失败",
       {":FETCH:LPLot6?", ":FETCH:LPLot1?"}},
      {"trace 1 not numbers",
       traces(trace6(), "x"),
       "t1 ERR 读取频谱仪中心频率失败",
       {":FETCH:LPLot6?", ":FETCH:LPLot1?"}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh analyzer session on its own scenario.
    closeAnalyzer(&analyzer_);
    startAnalyzer(c.scenario);
    runToReading();
    // Clearing the records leaves only the reading tick's commands for the check below.
    bench_.clearRecords();
    EXPECT_EQ(tick(head()), -13);
    EXPECT_STREQ(head()->reply, c.reply);
    EXPECT_EQ(device_->sent(), Texts{"test_stop"});
    EXPECT_EQ(analyzerCommands(), c.reads);
    EXPECT_EQ(head()->measurementCount, 0);
  }
}

// A trace of exactly 18 values is enough (position 17 is its last).
TEST_F(PhaseNoiseRunnerTest, ShortestUsableTraces) {
  startAnalyzer(traces(trace6(18), "-3.5,5500000000.00"));
  runToReading();
  tick(head());
  // A trace 1 of two values is enough, since it holds the frequency in its second place.
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), 1);
  EXPECT_STREQ(head()->reply, "t1 OK 5500000000.00 -109.25 -113.25 -117.25");
}

struct StopCase {
  const char* name;
  const char* answer;
  int ticks;
  int32_t result;
  const char* reply;
};

TEST_F(PhaseNoiseRunnerTest, StopConfirmationOutcomes) {
  startAnalyzer(traces(trace6(), kTrace1));
  const StopCase cases[] = {
      {"refused", "ERROR:busy", 1, -2, "t1 ERR 设备操作失败"},
      {"unparsable", "stopped", 1, -1, "t1 ERR 设备操作结果解析错误"},
      {"never confirmed", nullptr, 301, -12, "t1 ERR 停止单音发射失败"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    runToReading();
    tick(head());
    ASSERT_EQ(head()->status, PHASE_NOISE_STOPPING);
    if (c.answer != nullptr) answer(head(), c.answer);
    // Refused or unparsable answers end the task on the next tick; with no answer the stop is
    // given 300 ticks and fails on the 301st.
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
    // Drains what the device was sent, so the next case's check in runToReading sees only its own
    // tone request.
    device_->sent();
  }
}

TEST_F(PhaseNoiseRunnerTest, ToneRequestFailures) {
  startAnalyzer(traces(trace6(), kTrace1));
  const StopCase cases[] = {
      {"refused", "ERROR:pll", 1, -2, "t1 ERR 设备操作失败"},
      {"unparsable", "on", 1, -1, "t1 ERR 设备操作结果解析错误"},
      {"silent", nullptr, 101, -12, "t1 ERR 启动单音发射失败"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the same runner; the silent case fails on the 101st tick after the
    // request.
    start();
    tick(head());
    if (c.answer != nullptr) answer(head(), c.answer);
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
    EXPECT_EQ(device_->sent(), Texts{kToneOperation});  // no stop: the tone never started
  }
}

TEST_F(PhaseNoiseRunnerTest, AnalyzerFailuresAtStart) {
  // The mode switch fails at the analyzer's write, yet start still logs it; the failure only
  // surfaces as -11 on the first tick.
  startAnalyzer(faultOn("INST:SEL PNOISE", "write", "garbage"));
  ConsoleCapture console;
  start();
  EXPECT_NE(console.text().find("  switched analyzer to phase noise mode\n"), std::string::npos);
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 设置频谱仪相噪模式失败");
  closeAnalyzer(&analyzer_);
  // With no analyzer to reach, the first tick fails before any tone request goes to the device.
  analyzerUnreachable();
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 无法连接频谱仪");
  EXPECT_TRUE(device_->sent().empty());
}

}  // namespace
