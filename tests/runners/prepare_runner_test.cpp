// The prepare task: every answer form in the waiting status, re-sends of
// "test_dev_init" 101 ticks apart, the give-up after 15 requests, and
// answers outside the waiting status.
#include "runners/prepare_runner.h"

#include <gtest/gtest.h>

#include "runners/signal_runner_support.h"

namespace {

class PrepareRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initPrepareRunner(&runner_);
    startPrepareRunner(&runner_, "t1", device_.target());
  }
  RunnerHead* head() { return &runner_.head; }

  SignalDevice device_;
  PrepareRunner runner_;
};

struct AnswerCase {
  const char* answer;
  int32_t result;
  int32_t status;
  const char* reply;
};

TEST_F(PrepareRunnerTest, EachAnswerFormInTheWaitingStatus) {
  // Only "VALUE:" with a JSON object whose status is the string "done" succeeds, a trailing \r and
  // extra fields allowed; other strings, "Done" included, keep waiting; "ERROR:" with any text
  // gives -2; a bare "OK", a non-object or an unterminated object gives the json parse error; a
  // missing, non-string or null status gives "device status expected!"; and "ok", "VALUE:abc" and
  // the empty answer give the response parse error.
  const AnswerCase cases[] = {
      {"VALUE:{\"status\":\"done\"}\r", 1, RUNNER_OK, "t1 OK"},
      {"VALUE:{\"status\":\"done\",\"step\":3}", 1, RUNNER_OK, "t1 OK"},
      {"VALUE:{\"status\":\"busy\"}", 0, PREPARE_WAITING, ""},
      {"VALUE:{\"status\":\"Done\"}", 0, PREPARE_WAITING, ""},
      {"OK", -1, RUNNER_FAILED, "t1 ERR json parse error"},
      {"VALUE:42", -1, RUNNER_FAILED, "t1 ERR json parse error"},
      {"VALUE:{\"status\":", -1, RUNNER_FAILED, "t1 ERR json parse error"},
      {"VALUE:{\"status\":1}", -1, RUNNER_FAILED, "t1 ERR device status expected!"},
      {"VALUE:{\"state\":\"done\"}", -1, RUNNER_FAILED, "t1 ERR device status expected!"},
      {"VALUE:{\"status\":null}", -1, RUNNER_FAILED, "t1 ERR device status expected!"},
      {"ERROR:not now", -2, RUNNER_FAILED, "t1 ERR device failed operation"},
      {"ERROR:", -2, RUNNER_FAILED, "t1 ERR device failed operation"},
      {"ok", -1, RUNNER_FAILED, "t1 ERR response parse error"},
      {"VALUE:abc", -1, RUNNER_FAILED, "t1 ERR response parse error"},
      {"", -1, RUNNER_FAILED, "t1 ERR response parse error"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    // The same runner and device are restarted for each case, and sent() drains the request so
    // each case checks only its own.
    startPrepareRunner(&runner_, "t1", device_.target());
    ASSERT_EQ(tick(head()), 0);
    EXPECT_EQ(device_.sent(), Texts{"test_dev_init"});
    answer(head(), c.answer);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_EQ(head()->status, c.status);
    EXPECT_STREQ(head()->reply, c.reply);
    // The tick after the answer returns the result the answer set, 0 for still waiting.
    EXPECT_EQ(tick(head()), c.result);
  }
}

TEST_F(PrepareRunnerTest, DoneAnswerPrintsTheJsonText) {
  tick(head());
  ConsoleCapture console;
  answer(head(), "VALUE:{\"status\":\"done\"}\r\n");
  // The printed text is the JSON alone, without the "VALUE:" prefix or the trailing \r\n.
  EXPECT_NE(console.text().find(": got response '{\"status\":\"done\"}'\n"), std::string::npos);
}

// A "not yet" answer does not re-send at once: the next request goes out 101
// ticks after the previous one, and a later "done" ends the task.
TEST_F(PrepareRunnerTest, NotYetWaitsForTheNextResendLimit) {
  tick(head());
  device_.sent();
  answer(head(), "VALUE:{\"status\":\"busy\"}");
  // For 100 ticks after a not-yet answer nothing is re-sent; the 101st tick sends request 2.
  tick(head(), 100);
  EXPECT_TRUE(device_.sent().empty());
  ConsoleCapture console;
  tick(head());
  EXPECT_EQ(console.text(), "runner->queryCount = 2\n");
  EXPECT_EQ(device_.sent(), Texts{"test_dev_init"});
  answer(head(), "VALUE:{\"status\":\"done\"}");
  EXPECT_EQ(tick(head()), 1);
  EXPECT_STREQ(head()->reply, "t1 OK");
}

TEST_F(PrepareRunnerTest, SilentDeviceGetsFifteenRequestsAndFailsAfter1515Ticks) {
  tick(head());
  ConsoleCapture console;
  // Requests go out on the first tick and every 101 ticks until fifteen are sent; at tick 1515
  // after the first, the count reaches 16, printed without a send, and the task fails with -12.
  int ticks = ticksToEnd(head(), 5000);
  std::string out = console.text();
  EXPECT_EQ(ticks, 15 * 101);
  EXPECT_EQ(head()->result, -12);
  EXPECT_STREQ(head()->reply, "t1 ERR device not ready for test");
  EXPECT_EQ(device_.sent().size(), 15u);
  std::string expected;
  for (int n = 2; n <= 16; ++n) expected += "runner->queryCount = " + std::to_string(n) + "\n";
  EXPECT_EQ(out, expected);
}

// Answers that arrive when no request is outstanding change nothing: before
// the first tick, after success, after failure.
TEST_F(PrepareRunnerTest, AnswersOutsideTheWaitingStatusAreIgnored) {
  // Before the first tick no request is outstanding, so the runner stays new.
  answer(head(), "VALUE:{\"status\":\"done\"}");
  EXPECT_EQ(head()->status, RUNNER_NEW);
  EXPECT_EQ(head()->result, 0);

  tick(head());
  answer(head(), "VALUE:{\"status\":\"done\"}");
  answer(head(), "ERROR:late");
  answer(head(), "garbage");
  EXPECT_EQ(head()->result, 1);
  EXPECT_STREQ(head()->reply, "t1 OK");

  startPrepareRunner(&runner_, "t2", device_.target());
  tick(head());
  answer(head(), "ERROR:x");
  answer(head(), "VALUE:{\"status\":\"done\"}");
  // The first answer decides; the later "done" does not turn the failure into success.
  EXPECT_EQ(head()->result, -2);
  EXPECT_STREQ(head()->reply, "t2 ERR device failed operation");
}

TEST_F(PrepareRunnerTest, NewRunStartsCountingAgain) {
  // Counts rise on ticks 1, 102 and 203, so 203 ticks make three requests.
  tick(head(), 203);
  EXPECT_EQ(runner_.queryCount, 3);
  startPrepareRunner(&runner_, "t2", device_.target());
  EXPECT_EQ(runner_.queryCount, 0);
  tick(head());
  EXPECT_EQ(runner_.queryCount, 1);
  EXPECT_STREQ(head()->command, "prepare");
}

}  // namespace
