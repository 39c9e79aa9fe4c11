// The sensitivity check: the good/bad judgement from literal packet
// counts, and the task against the simulated generator with ticks and
// answers driven by hand: the settle wait, the counting of good and bad
// readings, readings that are not judged, and the cable check.
#include "runners/sense_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "runners/rx_runner_fixture.h"

namespace {

// Each case is a literal RxObserve of six values in the order of rxStatistics. A reading is good
// at up to 1 % wrong packets: 1 of 100 is good and 1 of 99 is bad. The last case, 30000000 of
// 2000000000, is 1.5 %, so it is bad. Multiplying that wrong count by 100 gives 3e9, which is past
// a signed 32-bit int, so the expected SENSE_BAD shows the ratio is judged without wrapping.
TEST(SenseJudgementTest, PacketErrorRatio) {
  struct Case {
    const char* name;
    RxObserve observe;
    SenseJudgement judgement;
  } cases[] = {
      {"1 % wrong is good", {1, 20, -90, -99, 1, 100}, SENSE_GOOD},
      {"just over 1 % is bad", {1, 20, -90, -99, 1, 99}, SENSE_BAD},
      {"no wrong packet", {1, 20, -90, -99, 0, 1}, SENSE_GOOD},
      {"all wrong", {1, 20, -90, -99, 1000, 1000}, SENSE_BAD},
      // A dead receiver counts nothing: that is no evidence of a good one.
      {"no packets at all", {1, 20, -90, -99, 0, 0}, SENSE_UNUSABLE},
      {"statistics not valid", {0, 20, -90, -99, 0, 1000}, SENSE_UNUSABLE},
      {"a wrong count that would overflow 32 bits", {1, 20, -90, -99, 30000000, 2000000000}, SENSE_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE tags any failure with the case name, so one loop covers every row.
    EXPECT_EQ(judgeSenseReading(&c.observe), c.judgement);
  }
}

// Builds on RxRunnerTest for the simulated generator, the capture device and the configuration.
// The runner is bound to the generator and configuration before each test, so each test only
// starts it.
class SenseRunnerTest : public RxRunnerTest {
 protected:
  void SetUp() override {
    RxRunnerTest::SetUp();
    initSenseRunner(&runner_, &generator_, &config_);
  }
  RunnerHead* head() { return &runner_.head; }
  // Starts task s1 at 5500 MHz with generator power -60 and load 32.9. The log line of the passing
  // test prints this load as 32.
  void start(int32_t path = 'A') { startSenseRunner(&runner_, "s1", device_->target(), path, 5500, -60, 32.9f); }
  // Walks the task to its first statistics request. The first 50 ticks are the settle wait and
  // send nothing. The 51st tick sends the receiver start. Its OK answer moves the task to
  // SENSE_WAITING, and query() then waits for the first test_get_rssi.
  void runToFirstQuery(int32_t path = 'A') {
    start(path);
    EXPECT_EQ(tick(head(), 50), 0);
    EXPECT_TRUE(device_->sent().empty());
    tick(head());
    EXPECT_EQ(device_->sent(), Texts{"test_run_rssi freq=5500"});
    answer(head(), "OK");
    ASSERT_EQ(head()->status, SENSE_WAITING);
    query();
  }
  void query() {
    // Between readings the task stays quiet for 100 ticks and asks on the 101st. The request
    // itself leaves the task in SENSE_QUERYING until an answer arrives.
    EXPECT_EQ(tick(head(), 100), 0);
    EXPECT_TRUE(device_->sent().empty());
    tick(head());
    EXPECT_EQ(device_->sent(), Texts{"test_get_rssi"});
    EXPECT_EQ(head()->status, SENSE_QUERYING);
  }
  // Every ending goes through test_stop. The outcome is settled only on the tick after the stop's
  // OK, and that tick's return value is the task result.
  int32_t confirmStop() {
    EXPECT_EQ(device_->sent(), Texts{"test_stop"});
    EXPECT_EQ(head()->status, SENSE_STOPPING);
    answer(head(), "OK");
    return tick(head());
  }

  SenseRunner runner_;
};

// The wrong counts 1, 11, 0 and 10 per 1000 are 0.1, 1.1, 0 and 1.0 %, which judge as good, bad,
// good, good. After the fourth answer no query follows; the stop is already out.
TEST_F(SenseRunnerTest, GoodBadGoodGoodPassesWithTheLevelAtTheDevice) {
  startGenerator();
  runToFirstQuery();
  const std::string readings[] = {rxStatistics(1, 5, -90, -110, 1, 1000), rxStatistics(1, 5, -90, -110, 11, 1000),
                                  rxStatistics(1, 5, -90, -110, 0, 1000), rxStatistics(1, 5, -90, -110, 10, 1000)};
  for (int i = 0; i < 4; ++i) {
    answer(head(), readings[i]);
    if (i < 3) query();
  }
  EXPECT_EQ(runner_.goodReadings, 3);
  EXPECT_EQ(runner_.badReadings, 1);
  EXPECT_EQ(confirmStop(), 1);
  // -92 matches the logged power -60 minus the logged load 32, not the observed rssi_a of -90.
  EXPECT_STREQ(head()->reply, "s1 OK -92");
  ASSERT_EQ(head()->measurementCount, 1);
  EXPECT_STREQ(head()->measurements[0].name, "sensitivity");
  EXPECT_EQ(head()->measurements[0].value, -92);
  // The generator is set once, at the configured power.
  EXPECT_EQ(generatorCommands(), (Lines{":FREQ:FIXed 5500MHz", ":POWer:LEVel -60DBM"}));
  closeRunnerLog(head());
  std::string log = runLog("s1");
  // rfind at position 0 returning 0 means the log starts with exactly these lines. Only the first
  // reading appears in that prefix, and on path A rssi_a is the observed value.
  EXPECT_EQ(log.rfind("1700000000000: start sense test - freq=5500MHz load=32 power=-60\n"
                      "1700000000000: send request - test_run_rssi freq=5500\n"
                      "1700000000000: start rx OK, will query rssi\n"
                      "1700000000000: send request - test_get_rssi\n"
                      "1700000000000: got response '{\"fch\":1,\"snr\":5,\"rssi_a\":-90,\"rssi_b\":-110,\"wrong\":1,"
                      "\"total\":1000}', process observed rssi\n"
                      "1700000000000: power=-60 load=32 observed=-90 per=1/1000\n",
                      0),
            0u)
      << log;
  // The finishing line may sit anywhere after the prefix, so find is used instead of a fixed
  // position.
  EXPECT_NE(log.find("1700000000000: got response OK, task finished\n"), std::string::npos);
}

TEST_F(SenseRunnerTest, BadReadingsReachTheLimitFirst) {
  startGenerator();
  // With a bad limit of one, the first bad reading ends the task. 100 of 1000 wrong is 10 %.
  config_.sensitivity.badCount = 1;
  runToFirstQuery('B');
  // Path B observes rssi_b, -93. rssi_a is lower at -120, so the cable check does not fire, and
  // the failure comes from the bad count with result -17.
  answer(head(), rxStatistics(1, 1, -120, -93, 100, 1000));
  EXPECT_EQ(confirmStop(), -17);
  EXPECT_STREQ(head()->reply, "s1 ERR 0 - 失败次数过多，不合格！ good=0 bad=1");
}

// Readings without packets are not judged but count as unusable readings,
// like invalid statistics: ten are tolerated, the eleventh fails.
TEST_F(SenseRunnerTest, ReadingsWithoutPacketsAreNeverJudgedGood) {
  // The readings alternate between one with no packets and one whose statistics are marked invalid
  // (first value 0). Both kinds leave the task waiting and are followed by another query.
  startGenerator();
  runToFirstQuery();
  for (int i = 0; i < 10; ++i) {
    answer(head(), i % 2 == 0 ? rxStatistics(1, 0, -100, -100, 0, 0) : rxStatistics(0, 9, -90, -110, 0, 1000));
    ASSERT_EQ(head()->status, SENSE_WAITING);
    query();
  }
  EXPECT_EQ(runner_.goodReadings, 0);
  // The eleventh unusable reading fails the task with -14, without counting as a good or a bad
  // reading.
  answer(head(), rxStatistics(1, 0, -100, -100, 0, 0));
  EXPECT_EQ(confirmStop(), -14);
  EXPECT_STREQ(head()->reply, "s1 ERR 太多无效rssi读数");
}

TEST_F(SenseRunnerTest, StatisticsFailures) {
  startGenerator();
  // In aLow, A's -95 is below B's -90; bLow is the mirror. Measured on the named path, each makes
  // the cable check fail with -18.
  const std::string aLow = rxStatistics(1, 3, -95, -90, 0, 1000);
  const std::string bLow = rxStatistics(1, 3, -90, -95, 0, 1000);
  const struct {
    const char* name;
    std::string answer;
    int32_t path;
    int32_t result;
    const char* reply;
  } cases[] = {
      {"unparsable", "??", 'A', -1, "s1 ERR RSSI解析错误"},
      {"refused", "ERROR:x", 'A', -2, "s1 ERR RSSI读取操作失败"},
      {"no snr", R"(VALUE:{"fch":1,"rssi_a":-50,"rssi_b":-70,"wrong":0,"total":9})", 'A', -13, "s1 ERR 未知RSSI结果"},
      {"cable on B", aLow, 'A', -18, "s1 ERR A路rssi小于B路，射频线接错？"},
      {"cable on A", bLow, 'B', -18, "s1 ERR B路rssi小于A路，射频线接错？"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same runner is started again for every case, so a finished task can be restarted without
    // a fresh init.
    runToFirstQuery(c.path);
    answer(head(), c.answer);
    EXPECT_EQ(confirmStop(), c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
}

TEST_F(SenseRunnerTest, ReceiverStartAndStopOutcomes) {
  startGenerator();
  const struct {
    const char* name;
    const char* answer;  // null: silent
    int ticks;
    int32_t result;
    const char* reply;
  } startCases[] = {
      {"refused", "ERROR:no rx", 1, -2, "s1 ERR 启动RX失败！"},
      {"unparsable: no stop either", "started", 1, -1, "s1 ERR RX结果解析错误"},
      {"silent", nullptr, 101, -12, "s1 ERR RX oper timed out"},
  };
  for (const auto& c : startCases) {
    SCOPED_TRACE(c.name);
    start();
    // The 51st tick sends the receiver start. The call to sent() below discards that text so the
    // later check sees only what follows.
    tick(head(), 51);
    device_->sent();
    if (c.answer != nullptr) answer(head(), c.answer);
    // A refused or unparsable start ends on the next tick. A silent one ends on tick 101, after
    // 100 ticks of waiting for the answer.
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
    // Nothing is sent after a failed start, so no test_stop follows a receiver that did not start.
    EXPECT_TRUE(device_->sent().empty());
  }
  const struct {
    const char* name;
    const char* answer;
    int ticks;
    int32_t result;
    const char* reply;
  } stopCases[] = {
      {"stop refused", "ERROR:x", 1, -2, "s1 ERR stop device rssi failed"},
      {"stop unparsable", "x", 1, -1, "s1 ERR 停止测试结果解析错误"},
      {"stop silent", nullptr, 301, -13, "s1 ERR stop rssi timed out"},
  };
  for (const auto& c : stopCases) {
    SCOPED_TRACE(c.name);
    runToFirstQuery();
    // An unanswered statistics request times out after 300 ticks, and the stop goes out within
    // those same ticks.
    EXPECT_EQ(tick(head(), 301), 0);  // fetch timed out: prepared, then the stop
    EXPECT_EQ(device_->sent(), Texts{"test_stop"});
    if (c.answer != nullptr) answer(head(), c.answer);
    // A silent stop is given its own 300 ticks and ends on the 301st with -13.
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
  // When the stop is answered OK after a fetch time-out, the task still fails with the fetch
  // time-out's -13 and reply.
  runToFirstQuery();
  tick(head(), 301);
  EXPECT_EQ(confirmStop(), -13);
  EXPECT_STREQ(head()->reply, "s1 ERR rssi fetch timed out");
}

TEST_F(SenseRunnerTest, GeneratorFailures) {
  // A fault on the power command fails the first tick with -11, before any device request.
  startGenerator(faultOn(":POWer:LEVel", "write", "garbage"));
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "s1 ERR 设置信号发生器功率、频率失败！");
  // The generator session is closed so that the next start must open a new one against the
  // unreachable address.
  closeGenerator(&generator_);
  generatorUnreachable();
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "s1 ERR 信号发生器打开失败！");
  // Both generator failures end the task before the receiver start is sent.
  EXPECT_TRUE(device_->sent().empty());
}

}  // namespace
