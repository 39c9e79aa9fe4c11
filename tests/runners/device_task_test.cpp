// The scaffold's own contract: when a request is due, which waits count the
// login, when a wait ends the task, how a repeated request gives up, how a
// test operation's answer is judged and which step takes an answer.
#include "runners/device_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/ump_client.h"
#include "runners/target_login_wait.h"

namespace {

constexpr int32_t kWaiting = 1;

struct TaskFixture : public ::testing::Test {
  void SetUp() override {
    memset(&client, 0, sizeof(client));
    client.status = UCS_AS_NEW_DEV;
    memset(&head, 0, sizeof(head));
    initRunnerSession(&head, "d1", &client, "task");
  }
  // Ticks until the request is due; counts the ticks that sent it.
  int sent = 0;
  bool tick(const RunnerWait* wait) {
    bool due = isRequestDue(&head, wait);
    if (due) ++sent;
    return due;
  }
  UmpClient client;
  RunnerHead head;
};

TEST_F(TaskFixture, RequestInClearGoesOutOnTheFirstTickAndItsWaitEnds) {
  const RunnerWait wait = {kWaiting, 3, -12, "late", false};
  client.status = UCS_WAITING;  // a login under way does not hold it
  head.ticks = 500;             // nor do ticks an earlier task left
  EXPECT_TRUE(tick(&wait));
  EXPECT_EQ(head.status, kWaiting);
  EXPECT_EQ(head.ticks, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tick(&wait)) << i;
  EXPECT_EQ(head.result, 0);
  EXPECT_FALSE(tick(&wait));
  EXPECT_EQ(head.result, -12);
  EXPECT_EQ(head.status, RUNNER_FAILED);
  EXPECT_STREQ(head.reply, "d1 ERR late");
  EXPECT_EQ(sent, 1);
}

TEST_F(TaskFixture, SealedRequestWaitsForTheLoginWithinTheSameLimit) {
  const RunnerWait wait = {kWaiting, 5, 200, "TIMEOUT", true};
  struct Case {
    const char* name;
    int readyAt;  // the tick from which the login is over (0: never)
    int sentAt;   // the tick that sent the request (0: none)
    int endedAt;  // the tick the task failed in
  };
  const Case cases[] = {
      // A ready target: the answer has its five ticks after the request.
      {"ready target", 1, 1, 7},
      // A login wait counts against the same five ticks.
      {"login over on tick 3", 3, 3, 6},
      {"login over on tick 5", 5, 5, 6},
      {"login never over", 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client.status = UCS_WAITING;
    int sentAt = 0;
    int endedAt = 0;
    for (int t = 1; t <= 20 && endedAt == 0; ++t) {
      if (t == c.readyAt) client.status = UCS_AS_NEW_DEV;
      if (tick(&wait)) sentAt = t;
      if (head.result != 0) endedAt = t;
    }
    EXPECT_EQ(sentAt, c.sentAt);
    EXPECT_EQ(endedAt, c.endedAt);
    EXPECT_EQ(head.result, 200);
    EXPECT_STREQ(head.reply, "d1 ERR TIMEOUT");
  }
}

TEST_F(TaskFixture, RequestThatCannotBeMadeEndsTheTask) {
  const RunnerWait wait = {kWaiting, 3, -12, "late", false};
  ASSERT_TRUE(tick(&wait));
  abortRunner(&head, -13, "nothing to send");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(tick(&wait));
  EXPECT_EQ(head.result, -13);
  EXPECT_STREQ(head.reply, "d1 ERR nothing to send");
}

TEST_F(TaskFixture, LateWaitEndsOnlyItsOwnStatus) {
  const RunnerWait wait = {2, 4, -12, "组网超时", false};
  head.status = 3;
  head.ticks = 100;
  endLateWait(&head, &wait);
  EXPECT_EQ(head.result, 0);
  head.status = 2;
  head.ticks = 4;
  endLateWait(&head, &wait);
  EXPECT_EQ(head.result, 0);
  head.ticks = 5;
  endLateWait(&head, &wait);
  EXPECT_EQ(head.result, -12);
  EXPECT_STREQ(head.reply, "d1 ERR 组网超时");
}

TEST_F(TaskFixture, RepeatedRequestEveryGapUntilItGivesUp) {
  const RepeatedRequest request = {kWaiting, 2, 3, -12, "no answer"};
  int32_t count = 0;
  std::vector<int> sendTicks;
  int gaveUp = 0;
  for (int t = 1; t <= 20 && head.result == 0; ++t) {
    RepeatTick tick = repeatRequestTick(&head, &request, &count);
    if (tick == REPEAT_SEND) sendTicks.push_back(t);
    if (tick == REPEAT_GAVE_UP) gaveUp = t;
  }
  // Sent on ticks 1, 4 and 7 (three ticks apart); the tick that would send a
  // fourth ends the task.
  EXPECT_EQ(sendTicks, (std::vector<int>{1, 4, 7}));
  EXPECT_EQ(gaveUp, 10);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(head.result, -12);
  EXPECT_STREQ(head.reply, "d1 ERR no answer");
}

TEST_F(TaskFixture, TestAnswerTable) {
  const struct {
    bool logged;  // acceptLoggedTestAnswer, else acceptTestAnswer
    const char* text;
    bool accepted;
    int32_t result;
    const char* reply;
    const char* console;
  } cases[] = {
      {false, "OK", true, 0, "", ""},
      {false, "VALUE:{\"status\":\"done\"}", true, 0, "", ""},
      {false, "ERROR:busy", false, -2, "d1 ERR refused", "  ERR: un-expect device response - ERROR:busy\n"},
      {false, "garbage", false, -1, "d1 ERR unreadable", "  ERR: un-expect device response - garbage\n"},
      {false, "", false, -1, "d1 ERR unreadable", "  ERR: un-expect device response - \n"},
      {true, "OK", true, 0, "", ""},
      // The run log names the device's own error text.
      {true, "ERROR:busy", false, -2, "d1 ERR refused", "  ERR: un-expect device response - busy\n"},
      {true, "garbage", false, -1, "d1 ERR unreadable", "  ERR: un-expect device response - garbage\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    head.status = kWaiting;
    testing::internal::CaptureStdout();
    bool accepted = c.logged ? acceptLoggedTestAnswer(&head, c.text, "refused", "unreadable")
                             : acceptTestAnswer(&head, c.text, "refused", "unreadable");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, c.accepted) << c.text;
    EXPECT_EQ(head.result, c.result) << c.text;
    EXPECT_STREQ(head.reply, c.reply) << c.text;
    EXPECT_EQ(console, c.console) << c.text;
  }
}

struct Routed {
  RunnerHead head;
  std::string taken;
};
void takeFirst(Routed* r, const char* text) { r->taken = std::string("first:") + text; }
void takeSecond(Routed* r, const char* text) { r->taken = std::string("second:") + text; }

TEST(RouteAnswer, OnlyTheStepWaitingInTheStatusTakesIt) {
  static const AnswerStep<Routed> kSteps[] = {{1, takeFirst}, {3, takeSecond}};
  const struct {
    int32_t status;
    const char* taken;
  } cases[] = {{1, "first:a"}, {3, "second:a"}, {RUNNER_NEW, ""}, {2, ""}, {RUNNER_OK, ""}};
  for (const auto& c : cases) {
    Routed r{};
    r.head.status = c.status;
    routeAnswer(&r, "a", kSteps);
    EXPECT_EQ(r.taken, c.taken) << c.status;
  }
}

TEST(CompleteRunner, ReplyWithAndWithoutText) {
  RunnerHead head{};
  initRunnerSession(&head, "c1", nullptr, "task");
  completeRunner(&head, nullptr);
  EXPECT_STREQ(head.reply, "c1 OK");
  EXPECT_EQ(head.status, RUNNER_OK);
  EXPECT_EQ(head.result, 1);
  initRunnerSession(&head, "c1", nullptr, "task");
  completeRunner(&head, "");
  EXPECT_STREQ(head.reply, "c1 OK ");
}

}  // namespace
