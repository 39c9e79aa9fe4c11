// The TX tone task against the simulated analyzer: the analyzer set-up and
// its failures, the tone operation from the stored gains, the settle time
// before the auto tune, the answer forms and late answers.
#include "runners/tx_tone_runner.h"

#include <gtest/gtest.h>

#include "runners/signal_analyzer_fixture.h"

namespace {

class TxToneRunnerTest : public SignalAnalyzerTest {
 protected:
  void SetUp() override {
    SignalAnalyzerTest::SetUp();
    initTxToneRunner(&runner_, &analyzer_, &config_);
  }
  void start() { startTxToneRunner(&runner_, "t1", device_->target(), "freqBias", &tone_); }
  RunnerHead* head() { return &runner_.head; }

  // Gains as the configuration stores them (file value plus 12).
  ToneCtrl tone_{5500, 10, 15, 9};
  TxToneRunner runner_;
};

TEST_F(TxToneRunnerTest, ToneSettlesThenAnalyzerAutoTunes) {
  startAnalyzer();
  ConsoleCapture startConsole;
  start();
  std::string out = startConsole.text();
  EXPECT_EQ(out.rfind("  switch analyzer to phase noise mode\n", 0), 0u) << out;
  EXPECT_EQ(analyzerCommands(), Lines{"INST:SEL PNOISE"});
  EXPECT_STREQ(runner_.toneType, "freqBias");

  ConsoleCapture sendConsole;
  tick(head());
  EXPECT_EQ(sendConsole.text(), "  DBG: send oper - test_singletune freq=5500&max_rf=10&a_gain=15&b_gain=9\n");
  EXPECT_EQ(device_->sent(), Texts{"test_singletune freq=5500&max_rf=10&a_gain=15&b_gain=9"});
  answer(head(), "OK");
  EXPECT_EQ(head()->status, TX_TONE_SETTLING);
  // Late or repeated answers while the tone settles change nothing.
  answer(head(), "ERROR:late");
  answer(head(), "garbage");
  EXPECT_EQ(tick(head(), 300), 0);
  EXPECT_EQ(analyzerCommands(), Lines{"INST:SEL PNOISE"});
  EXPECT_EQ(tick(head()), 1);
  EXPECT_STREQ(head()->reply, "t1 OK");
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL PNOISE", ":INIT:CONT ON"}));
  EXPECT_TRUE(device_->sent().empty());  // the tone stays on
}

struct EndCase {
  const char* name;
  const char* answer;  // null: the device stays silent
  int ticks;           // ticks after the request until the task ends
  int32_t result;
  const char* reply;
};

TEST_F(TxToneRunnerTest, FailuresAfterTheRequest) {
  startAnalyzer();
  const EndCase cases[] = {
      {"refused", "ERROR:pll", 1, -2, "t1 ERR 设备操作失败"},
      {"unparsable", "tone on", 1, -1, "t1 ERR 设备操作结果解析错误"},
      {"silent", nullptr, 101, -12, "t1 ERR 启动单音发射失败"},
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

TEST_F(TxToneRunnerTest, AnalyzerThatCannotBeOpenedFailsAtTheFirstTick) {
  startAnalyzer();
  analyzerUnreachable();
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 无法连接频谱仪");
  EXPECT_TRUE(device_->sent().empty());
}

TEST_F(TxToneRunnerTest, PhaseNoiseModeRefusedFailsAtTheFirstTick) {
  startAnalyzer(faultOn("INST:SEL PNOISE", "write", "garbage"));
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 设置频谱仪相噪模式失败");
  EXPECT_TRUE(device_->sent().empty());
}

}  // namespace
