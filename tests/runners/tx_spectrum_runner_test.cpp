// The TX spectrum task against the simulated analyzer: spectrum mode at the
// test frequency with the cable loss, the operation text, the answer forms,
// the start time-out and the analyzer failures at start.
#include "runners/tx_spectrum_runner.h"

#include <gtest/gtest.h>

#include "runners/signal_analyzer_fixture.h"

namespace {

// Fixture for the spectrum runner; every test gets a runner freshly bound to the fixture's
// analyzer and configuration.
class TxSpectrumRunnerTest : public SignalAnalyzerTest {
 protected:
  void SetUp() override {
    SignalAnalyzerTest::SetUp();
    initTxSpectrumRunner(&runner_, &analyzer_, &config_);
  }
  // Starts task "t1" with the "flatness" test and 32.5 as the cable loss; the analyzer commands
  // expected below carry that loss as the gain -32.500000, so the runner sends it negated.
  void start() { startTxSpectrumRunner(&runner_, "t1", device_->target(), "flatness", &spectrum_, 32.5f); }
  RunnerHead* head() { return &runner_.head; }

  // The three values reach the device as freq=5180, output=18 and duty_ratio=80 in the operation
  // text.
  SpectrumCtrl spectrum_{5180, 18, 80};
  TxSpectrumRunner runner_;
};

TEST_F(TxSpectrumRunnerTest, SetsSpectrumModeAndStartsTheTransmission) {
  startAnalyzer();
  ConsoleCapture console;
  start();
  std::string out = console.text();
  // rfind with position 0 only matches at the start, so this checks that the console output begins
  // with that line.
  EXPECT_EQ(out.rfind("  switch analyzer to phase noise mode\n", 0), 0u) << out;
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL SA", "FREQ:CENT 5180MHz", "CORR:SA:GAIN -32.500000"}));
  // The analyzer is set up during start; the first tick sends the device operation.
  tick(head());
  EXPECT_EQ(device_->sent(), Texts{"test_run_tssi freq=5180&output=18&duty_ratio=80"});
  // Only the first answer is taken, so an error answer ends the task at once with -2.
  answer(head(), "ERROR:late");  // the first answer counts
  EXPECT_EQ(head()->result, -2);

  // The same runner is started again: an OK answer followed by a duplicate error still ends the
  // task with 1 and an OK reply.
  start();
  tick(head());
  answer(head(), "OK");
  answer(head(), "ERROR:duplicate");
  EXPECT_EQ(tick(head()), 1);
  EXPECT_STREQ(head()->reply, "t1 OK");
  EXPECT_STREQ(head()->command, "start spectrum");
}

struct EndCase {
  const char* name;
  const char* answer;
  int ticks;
  int32_t result;
  const char* reply;
};

TEST_F(TxSpectrumRunnerTest, FailuresAfterTheRequest) {
  startAnalyzer();
  // The silent case ends on its 101st tick with -12, while refused and unparsable answers end on
  // the next tick.
  const EndCase cases[] = {
      {"refused", "ERROR:busy", 1, -2, "t1 ERR 设备操作失败"},
      {"unparsable", "{}", 1, -1, "t1 ERR 设备操作结果解析失败"},
      {"silent", nullptr, 101, -12, "t1 ERR 启动频谱发射失败"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    tick(head());
    if (c.answer != nullptr) answer(head(), c.answer);
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
}

TEST_F(TxSpectrumRunnerTest, AnalyzerFailuresAtStart) {
  // A failed frequency write ends the task on its first tick with -11, before any operation
  // reaches the device.
  startAnalyzer(faultOn("FREQ:CENT", "write", "garbage"));
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 设置频谱仪频谱模式失败");
  // With the analyzer unreachable and its connection closed, the next start fails with -11 and a
  // different reply.
  analyzerUnreachable();
  closeAnalyzer(&analyzer_);
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 无法连接频谱仪");
  EXPECT_TRUE(device_->sent().empty());
}

}  // namespace
