// The aging task: the operation text from the stored values, its log line,
// the answer forms, the start time-out and answers outside the waiting
// status.
#include "runners/aging_runner.h"

#include <gtest/gtest.h>

#include "config/clock.h"
#include "runners/signal_runner_support.h"

namespace {

// The constant is printed verbatim as the log line's time prefix, so the expected console text can
// be written out in full.
int64_t fixedClock() { return 1700000000123; }

class AgingRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initFabConfig(&config_);
    initAgingRunner(&runner_, &config_);
    // SetUp starts the runner once; EachAnswerForm restarts it for every case, which test 74
    // relies on to see the RUNNER_NEW status before the first tick.
    startAgingRunner(&runner_, "t1", device_.target(), &aging_);
  }
  RunnerHead* head() { return &runner_.head; }

  SignalDevice device_;
  FabConfig config_;
  // The three values land in the operation text in order as freq=5180, max_rf=14 and
  // duty_ratio=50.
  AgingCtrl aging_{5180, 14, 50};
  AgingRunner runner_;
};

TEST_F(AgingRunnerTest, SendsTheOpenLoopOperationAndLogsIt) {
  setClockSource(fixedClock);
  ConsoleCapture console;
  tick(head());
  std::string out = console.text();
  // The clock source is reset before any expectation runs, so a failing check cannot leave the
  // fixed clock in place for later tests.
  setClockSource(nullptr);
  EXPECT_EQ(device_.sent(), Texts{"test_run_tssi ctrl=open&freq=5180&max_rf=14&duty_ratio=50"});
  EXPECT_EQ(out, "1700000000123: start aging - test_run_tssi ctrl=open&freq=5180&max_rf=14&duty_ratio=50\n");
  EXPECT_STREQ(runner_.operation, "test_run_tssi ctrl=open&freq=5180&max_rf=14&duty_ratio=50");
  EXPECT_STREQ(head()->command, "start aging");
}

struct AnswerCase {
  const char* answer;
  int32_t result;
  const char* reply;
};

TEST_F(AgingRunnerTest, EachAnswerForm) {
  const AnswerCase cases[] = {
      {"OK", 1, "t1 OK"},
      {"VALUE:1", 1, "t1 OK"},
      {"ERROR:pa hot", -2, "t1 ERR 设备操作失败"},
      {"nope", -1, "t1 ERR 设备操作结果解析失败"},
  };
  // Each case uses the same pattern: the first tick sends the operation, then the answer, and the
  // second tick returns the verdict. "OK" and "VALUE:1" both give 1, the "ERROR:" form gives -2,
  // and unreadable text gives -1.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    startAgingRunner(&runner_, "t1", device_.target(), &aging_);
    tick(head());
    answer(head(), c.answer);
    EXPECT_EQ(tick(head()), c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
}

// After the sending tick, 101 more ticks pass before the result is -12. Only one text is ever
// sent, so the operation is not repeated while waiting.
TEST_F(AgingRunnerTest, NoAnswerFailsAfter100Ticks) {
  tick(head());
  EXPECT_EQ(ticksToEnd(head(), 1000), 101);
  EXPECT_EQ(head()->result, -12);
  EXPECT_STREQ(head()->reply, "t1 ERR 启动频谱发射失败");
  EXPECT_EQ(device_.sent().size(), 1u);
}

// An answer given before the first tick is dropped. After the send, the first answer decides the
// result, and the later "ERROR:late" does not overwrite it.
TEST_F(AgingRunnerTest, AnswersOutsideTheWaitingStatusAreIgnored) {
  answer(head(), "OK");
  EXPECT_EQ(head()->status, RUNNER_NEW);
  tick(head());
  answer(head(), "OK");
  answer(head(), "ERROR:late");
  EXPECT_EQ(head()->result, 1);
  EXPECT_STREQ(head()->reply, "t1 OK");
}

}  // namespace
