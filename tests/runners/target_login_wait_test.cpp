// A task's first request waits for its target's login, within its time-out.
#include "runners/target_login_wait.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/ump_client.h"
#include "runners/cpuid_runner.h"
#include "runners/fac_sip_test_runner.h"

namespace {

struct WaitFixture : public ::testing::Test {
  void SetUp() override {
    memset(&client, 0, sizeof(client));
    client.status = UCS_WAITING;
    memset(&head, 0, sizeof(head));
    initRunnerSession(&head, "w1", &client, "cpuid");
  }
  bool tick() {
    head.ticks++;
    return awaitTargetLogin(&head, 5, 200, "TIMEOUT");
  }
  UmpClient client;
  RunnerHead head;
};

TEST_F(WaitFixture, HoldsUntilTheLoginCompletesThenLetsTheRequestGo) {
  EXPECT_FALSE(tick());
  EXPECT_EQ(head.status, RUNNER_WAIT_TARGET);
  EXPECT_FALSE(tick());
  client.status = UCS_AS_NEW_DEV;
  EXPECT_TRUE(tick());
  EXPECT_EQ(head.status, RUNNER_NEW);
  EXPECT_EQ(head.ticks, 0);
  EXPECT_EQ(head.result, 0);
}

TEST_F(WaitFixture, ReadyOrMissingTargetIsNotDelayed) {
  client.status = UCS_AS_OLD_DEV;
  EXPECT_TRUE(tick());
  EXPECT_EQ(head.status, RUNNER_NEW);
  head.target = nullptr;
  EXPECT_TRUE(tick());
}

TEST_F(WaitFixture, LoginThatNeverEndsEndsTheTaskLikeAnUnansweredRequest) {
  // Ticks carried over from an interrupted run do not shorten the wait.
  head.ticks = 1000;
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(tick()) << i;
  EXPECT_EQ(head.result, 0);
  EXPECT_FALSE(tick());
  EXPECT_EQ(head.status, RUNNER_FAILED);
  EXPECT_EQ(head.result, 200);
  EXPECT_STREQ(head.reply, "w1 ERR TIMEOUT");
}

// The device tasks use it: with a target still logging in, the first tick
// sends nothing and the task waits instead of timing out on a lost answer.
TEST(TargetLoginWaitRunners, DeviceTasksWaitInsteadOfSending) {
  UmpClient client{};
  client.status = UCS_WAITING;
  static CpuidRunner cpuid;
  initCpuidRunner(&cpuid);
  startCpuidRunner(&cpuid, "c1", &client, "cpuid");
  EXPECT_EQ(cpuid.head.onTimer(cpuid.head.userData), 0);
  EXPECT_EQ(cpuid.head.status, RUNNER_WAIT_TARGET);
  static FacSipTestRunner facSip;
  initFacSipTestRunner(&facSip);
  startFacSipTestRunner(&facSip, "f1", &client, "type=\"2\" start=\"1\"");
  EXPECT_EQ(facSip.head.onTimer(facSip.head.userData), 0);
  EXPECT_EQ(facSip.head.status, RUNNER_WAIT_TARGET);
}

}  // namespace
