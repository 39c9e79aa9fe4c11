// A task's first sealed request waits for its target's login, within its
// own time-out; requests that travel in clear never wait.
#include "runners/target_login_wait.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/device_test_support.h"
#include "device/ump_client.h"
#include "device/ump_codec.h"
#include "runners/board_reg_runner.h"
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

TEST_F(WaitFixture, HoldsUntilTheLoginCompletesAndKeepsTheTimeSpent) {
  EXPECT_FALSE(tick());
  EXPECT_EQ(head.status, RUNNER_WAIT_TARGET);
  EXPECT_FALSE(tick());
  client.status = UCS_AS_NEW_DEV;
  EXPECT_TRUE(tick());
  EXPECT_EQ(head.status, RUNNER_NEW);
  EXPECT_EQ(head.ticks, 3);  // the three ticks count against the task's time-out
  EXPECT_EQ(head.result, 0);
  switchToAnswerWait(&head, 7);
  EXPECT_EQ(head.status, 7);
  EXPECT_EQ(head.ticks, 3);
}

TEST_F(WaitFixture, NothingToWaitForReleasesAtOnce) {
  // Ready, missing target, or a login that is over without success: only a
  // login under way is worth waiting for.
  for (UmpClient* target : {static_cast<UmpClient*>(nullptr), &client}) {
    for (int32_t status : {UCS_AS_OLD_DEV, UCS_AS_NEW_DEV, UCS_AUTH_FAILED}) {
      client.status = status;
      head.target = target;
      head.status = RUNNER_NEW;
      head.ticks = 0;
      EXPECT_TRUE(tick()) << status;
      EXPECT_EQ(head.status, RUNNER_NEW);
      EXPECT_EQ(head.ticks, 0);
    }
  }
}

TEST_F(WaitFixture, LoginUnderWayMeansAStepToSendOrAnAnswerToWaitFor) {
  const struct {
    int32_t status;
    bool underWay;
  } cases[] = {{UCS_INIT, true},        {UCS_LOGGED_IN, true},   {UCS_WAITING, true},
               {UCS_AS_OLD_DEV, false}, {UCS_AS_NEW_DEV, false}, {UCS_AUTH_FAILED, false}};
  for (const auto& c : cases) {
    client.status = c.status;
    EXPECT_EQ(isTargetLoginUnderWay(&client), c.underWay) << c.status;
  }
  EXPECT_FALSE(isTargetLoginUnderWay(nullptr));
}

TEST_F(WaitFixture, LoginThatNeverEndsEndsTheTaskWithinItsOwnTimeOut) {
  // Ticks carried over from an interrupted run do not shorten the wait.
  head.ticks = 1000;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick()) << i;
  EXPECT_EQ(head.result, 0);
  EXPECT_FALSE(tick());  // the sixth tick of the task: more than five
  EXPECT_EQ(head.status, RUNNER_FAILED);
  EXPECT_EQ(head.result, 200);
  EXPECT_STREQ(head.reply, "w1 ERR TIMEOUT");
}

// The device tasks: the sealed identity read waits for a login under way;
// the self-test and the registration, which travel in clear, go out on the
// first tick whether the login is under way or was refused.
TEST(TargetLoginWaitRunners, OnlySealedRequestsWaitForTheLogin) {
  LoopbackSocket device;
  LoopbackSocket engine;
  for (int32_t status : {UCS_WAITING, UCS_AUTH_FAILED}) {
    UmpClient client{};
    client.status = status;
    client.socket = engine.fd;
    client.deviceAddress = device.address;

    static CpuidRunner cpuid;
    initCpuidRunner(&cpuid);
    startCpuidRunner(&cpuid, "c1", &client, "cpuid");
    EXPECT_EQ(cpuid.head.onTimer(cpuid.head.userData), 0);
    EXPECT_EQ(cpuid.head.status == RUNNER_WAIT_TARGET, status == UCS_WAITING) << status;
    device.receive(nullptr, 50);  // a refused login's read may go out (and be lost); not judged here

    static FacSipTestRunner facSip;
    initFacSipTestRunner(&facSip);
    startFacSipTestRunner(&facSip, "f1", &client, "type=\"2\" start=\"1\"");
    EXPECT_EQ(facSip.head.onTimer(facSip.head.userData), 0);
    EXPECT_NE(facSip.head.status, RUNNER_WAIT_TARGET);
    Bytes sent = device.receive();
    ASSERT_GE(sent.size(), static_cast<size_t>(kTspHeadSize)) << status;
    EXPECT_EQ(getU16le(sent.data() + 4), TSP_FAC_SIP_TEST) << status;

    static BoardRegRunner boardReg;
    initBoardRegRunner(&boardReg, nullptr);
    startBoardRegRunner(&boardReg, "b1", &client, "QB-A100", "QB-A100-0001");
    EXPECT_EQ(boardReg.head.onTimer(boardReg.head.userData), 0);
    EXPECT_NE(boardReg.head.status, RUNNER_WAIT_TARGET);
    sent = device.receive();
    ASSERT_GE(sent.size(), static_cast<size_t>(kTspHeadSize)) << status;
    EXPECT_EQ(getU16le(sent.data() + 4), TSP_FACREG) << status;
  }
}

}  // namespace
