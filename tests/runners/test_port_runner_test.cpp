// The data port check: ten samples, the averages, a bad port status failing
// the run after its last sample, refused and ignored answers, and the time
// limit of each request.
#include "runners/test_port_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "factory_check_support.h"

namespace {

// Adds the port task to the common check fixture and starts it for kTestPortSamples samples. Every
// test then begins with the first tick sending the first request.
struct PortFixture : CheckFixture<TestPortRunner> {
  PortFixture() {
    initTestPortRunner(&runner);
    startTestPortRunner(&runner, "p1", link.client, kTestPortSamples);
  }
  // Builds one port answer as JSON of type mcurate. The two status values default to 0, which is a
  // good port.
  std::string sample(int rx, int tx, int rxStatus = 0, int txStatus = 0) {
    return "{\"type\":\"mcurate\",\"rx\":" + std::to_string(rx) + ",\"tx\":" + std::to_string(tx) +
           ",\"rxstatus\":" + std::to_string(rxStatus) + ",\"txstatus\":" + std::to_string(txStatus) + "}";
  }
};

TEST(TestPortRunner, TenSamplesAveraged) {
  PortFixture f;
  EXPECT_STREQ("test port", f.runner.head.command);
  testing::internal::CaptureStdout();
  // The first tick sends the first mcurate request and returns 0.
  EXPECT_EQ(0, f.tick());
  for (int i = 0; i < 10; ++i) {
    // rx sums to 1009, tx to 1000.
    f.fab(f.sample(i == 0 ? 109 : 100, 100).c_str());
    // Each answer is followed by a tick that sends the next request. The tick after the tenth
    // answer returns 1 instead.
    EXPECT_EQ(i < 9 ? 0 : 1, f.tick());
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Texts(10, "mcurate"), f.sentTexts());
  EXPECT_NE(std::string::npos, out.find("1700000000123: rxCount=109 rxState=0 txCount=100 txState=0\n"));
  EXPECT_NE(std::string::npos, out.find("runner->queryCount = 9\n"));
  // The rx counts add up to 1009, and 1009 / 10 prints as 100, so the average drops the remainder.
  EXPECT_NE(std::string::npos, out.find("average_tx = 100\naverage_rx = 100\n"));
  EXPECT_STREQ("p1 OK rx=100 tx=100", f.runner.head.reply);
  EXPECT_EQ(RUNNER_OK, f.runner.head.status);
  EXPECT_EQ(0, average_rx);
  ASSERT_EQ(2, f.runner.head.measurementCount);
  EXPECT_STREQ("rx", f.runner.head.measurements[0].name);
  EXPECT_EQ(100, f.runner.head.measurements[0].value);
}

TEST(TestPortRunner, BadPortStatusFailsAfterTheLastSample) {
  PortFixture f;
  // The runner prints the status fault when it arrives at sample four, but the run keeps sampling.
  testing::internal::CaptureStdout();
  f.tick();
  for (int i = 0; i < 10; ++i) {
    // Only the fourth sample carries a bad tx status. The run still asks for and takes all ten
    // samples.
    f.fab(f.sample(100, 100, 0, i == 3 ? 1 : 0).c_str());
    if (i < 9) {
      ASSERT_EQ(0, f.tick()) << i;
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("rxStatus or txStatus wrong!\n"));
  EXPECT_EQ(Texts(10, "mcurate"), f.sentTexts());
  // The failure is returned on the tick after the tenth sample, with -13.
  EXPECT_EQ(-13, f.tick());
  EXPECT_STREQ("p1 ERR rxStatus or txStatus wrong!", f.runner.head.reply);
}

TEST(TestPortRunner, RefusedAndIgnoredAnswers) {
  struct Case {
    const char* answer;
    int32_t result;
    const char* reply;
  };
  // An answer of another type is ignored and leaves the task at 0 with an empty reply. Text that
  // is not JSON fails with -1. JSON with no type also fails with -1, but with a different reply.
  const Case cases[] = {
      {"{\"type\":\"button\"}", 0, ""},
      {"rx=1", -1, "p1 ERR json parse error"},
      {"{\"rx\":1}", -1, "p1 ERR 无法解析设备操作结果!"},
  };
  for (const Case& c : cases) {
    PortFixture f;
    testing::internal::CaptureStdout();
    f.tick();
    f.fab(c.answer);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, f.tick()) << c.answer;
    EXPECT_STREQ(c.reply, f.runner.head.reply) << c.answer;
  }
}

TEST(TestPortRunner, TimeOutThenAFreshRunAveragesOnlyItsOwnSamples) {
  PortFixture f;
  testing::internal::CaptureStdout();
  f.tick();
  for (int i = 0; i < 5; ++i) f.fab(f.sample(5000, 5000).c_str());
  // With only five of ten samples in, 100 quiet ticks pass and the 101st ends the task with -12.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, f.tick());
  EXPECT_EQ(-12, f.tick());
  EXPECT_STREQ("p1 ERR device not response to fab-oper", f.runner.head.reply);
  // Restarting p2 on the same runner discards the five 5000 samples of p1. The averages are 10 and
  // 20, not mixed with 5000.
  startTestPortRunner(&f.runner, "p2", f.link.client, kTestPortSamples);
  f.tick();
  for (int i = 0; i < 10; ++i) f.fab(f.sample(10, 20).c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("p2 OK rx=10 tx=20", f.runner.head.reply);
}

}  // namespace
