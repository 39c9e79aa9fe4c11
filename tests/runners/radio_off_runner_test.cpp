// The radio-off task: the answer forms, five "test_stop" requests 101 ticks
// apart to a silent device, and answers outside the waiting status.
#include "runners/radio_off_runner.h"

#include <gtest/gtest.h>

#include "runners/signal_runner_support.h"

namespace {

// Each test starts as task t1 against its own simulated device.
class RadioOffRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initRadioOffRunner(&runner_);
    startRadioOffRunner(&runner_, "t1", device_.target());
  }
  RunnerHead* head() { return &runner_.head; }

  SignalDevice device_;
  RadioOffRunner runner_;
};

struct AnswerCase {
  const char* answer;
  int32_t result;
  int32_t status;
  const char* reply;
};

TEST_F(RadioOffRunnerTest, EachAnswerForm) {
  // OK, with or without \r, or "VALUE:" with any payload succeeds; "ERROR:" gives -2 and any other
  // text gives -1.
  const AnswerCase cases[] = {
      {"OK", 1, RUNNER_OK, "t1 OK 停止TX成功"},
      {"OK\r", 1, RUNNER_OK, "t1 OK 停止TX成功"},
      {"VALUE:0", 1, RUNNER_OK, "t1 OK 停止TX成功"},
      {"VALUE:{\"a\":1}", 1, RUNNER_OK, "t1 OK 停止TX成功"},
      {"ERROR:no tx", -2, RUNNER_FAILED, "t1 ERR 停止TX失败！"},
      {"stopped", -1, RUNNER_FAILED, "t1 ERR response parse error"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    startRadioOffRunner(&runner_, "t1", device_.target());
    ASSERT_EQ(tick(head()), 0);
    EXPECT_EQ(device_.sent(), Texts{"test_stop"});
    ConsoleCapture console;
    answer(head(), c.answer);
    std::string out = console.text();
    EXPECT_EQ(head()->result, c.result);
    EXPECT_EQ(head()->status, c.status);
    EXPECT_STREQ(head()->reply, c.reply);
    // Success logs the stop message; each failure logs the raw answer as unexpected.
    if (c.result > 0) {
      EXPECT_NE(out.find(": stop radio OK\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, std::string("  ERR: un-expect device response - ") + c.answer + "\n");
    }
  }
}

TEST_F(RadioOffRunnerTest, SilentDeviceGetsFiveRequestsAndFailsAfter505Ticks) {
  tick(head());
  // The first tick and four re-sends at 101-tick steps make five requests, and the 505th tick
  // after the first fails with -12.
  EXPECT_EQ(ticksToEnd(head(), 2000), 505);
  EXPECT_EQ(head()->result, -12);
  EXPECT_STREQ(head()->reply, "t1 ERR device not response to radio off");
  EXPECT_EQ(device_.sent(), Texts(5, "test_stop"));
}

TEST_F(RadioOffRunnerTest, AnswerToARepeatedRequestEndsTheTask) {
  // 1 + 101 + 101 ticks send the first request and two re-sends; an answer after any of them ends
  // the task.
  tick(head(), 1 + 101 + 101);
  EXPECT_EQ(runner_.queryCount, 3);
  EXPECT_EQ(device_.sent().size(), 3u);
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), 1);
}

TEST_F(RadioOffRunnerTest, AnswersOutsideTheWaitingStatusAreIgnored) {
  // Answers before the first tick leave the runner new, and those after success change neither
  // result nor reply.
  answer(head(), "OK");
  EXPECT_EQ(head()->status, RUNNER_NEW);
  tick(head());
  answer(head(), "OK");
  answer(head(), "ERROR:duplicate");
  answer(head(), "junk");
  EXPECT_EQ(head()->result, 1);
  EXPECT_STREQ(head()->reply, "t1 OK 停止TX成功");
}

}  // namespace
