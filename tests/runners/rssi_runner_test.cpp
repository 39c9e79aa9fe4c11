// The RSSI calibration: the statistics parser, the pure steps (power
// correction with its range and spacing rules, both stability rules, the
// history ring) from literal cases, and the task against the simulated
// generator with ticks, answers and the clock driven by hand.
#include "runners/rssi_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "runners/rx_runner_fixture.h"

namespace {

// ---- pure steps ------------------------------------------------------------

TEST(RxObserveTest, ParsesAllSixNumbersOrMarksWhatIsMissing) {
  // Each case pairs an answer body with whether all six fields were read as numbers; a field that
  // is absent or not a number is set to kRxObserveMissing while the others are still filled.
  struct Case {
    const char* name;
    const char* json;
    bool complete;
    RxObserve expected;
  } cases[] = {
      {"complete",
       R"({"fch":1,"snr":31,"rssi_a":-50,"rssi_b":-72,"wrong":3,"total":1000})",
       true,
       {1, 31, -50, -72, 3, 1000}},
      {"extra keys and order do not matter",
       R"({"total":5,"x":"y","wrong":0,"rssi_b":-1,"rssi_a":-2,"snr":0,"fch":0})",
       true,
       {0, 0, -2, -1, 0, 5}},
      {"total missing",
       R"({"fch":1,"snr":31,"rssi_a":-50,"rssi_b":-72,"wrong":3})",
       false,
       {1, 31, -50, -72, 3, kRxObserveMissing}},
      {"a text is no number",
       R"({"fch":"1","snr":31,"rssi_a":-50,"rssi_b":-72,"wrong":3,"total":9})",
       false,
       {kRxObserveMissing, 31, -50, -72, 3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxObserve o{};
    EXPECT_EQ(parseRxObserve(c.json, &o), c.complete);
    EXPECT_EQ(o.fch, c.expected.fch);
    EXPECT_EQ(o.snr, c.expected.snr);
    EXPECT_EQ(o.rssi_a, c.expected.rssi_a);
    EXPECT_EQ(o.rssi_b, c.expected.rssi_b);
    EXPECT_EQ(o.wrong, c.expected.wrong);
    EXPECT_EQ(o.total, c.expected.total);
  }
  // An empty text and an object cut off after its first field both count as incomplete.
  RxObserve o{};
  EXPECT_FALSE(parseRxObserve("", &o));
  EXPECT_FALSE(parseRxObserve("{\"fch\":1", &o));
}

TEST(RssiStepTest, PowerCorrection) {
  // These cases rely on the last two values: -90 and -10 are the inclusive bounds a new power may
  // reach, so -91 and -9 are refused.
  const RssiConfig range{-60, -50, -90, -10};
  // delta is added to the current power, so -60 with delta 5 plans -55; next is written for every
  // outcome, and equals the power on KEEP.
  struct Case {
    const char* name;
    int32_t power;
    int64_t delta;
    int64_t sinceLastOper;
    RssiPowerAction action;
    int32_t next;
  } cases[] = {
      {"5 dB low: whole error in one step", -60, 5, 301, RSSI_POWER_SET, -55},
      {"reads high", -60, -7, 1000, RSSI_POWER_SET, -67},
      {"on target", -55, 0, 1000, RSSI_POWER_KEEP, -55},
      {"300 ms after the last change", -60, 5, 300, RSSI_POWER_TOO_CLOSE, -55},
      {"lowest end included", -80, -10, 1000, RSSI_POWER_SET, -90},
      {"highest end included", -20, 10, 1000, RSSI_POWER_SET, -10},
      {"below the range", -80, -11, 1000, RSSI_POWER_OUT_OF_RANGE, -91},
      {"above the range", -20, 11, 1000, RSSI_POWER_OUT_OF_RANGE, -9},
      {"out of range wins over too close", -20, 11, 10, RSSI_POWER_OUT_OF_RANGE, -9},
      // A reading of INT32_MIN or INT32_MAX from the device: no overflow.
      {"delta from the lowest reading", -60, -50LL - INT32_MIN, 1000, RSSI_POWER_OUT_OF_RANGE, 2147483538},
      {"delta from the highest reading", -60, -50LL - INT32_MAX, 1000, RSSI_POWER_OUT_OF_RANGE, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t next = 0;
    // The last change is at 5000 and now is 5000 plus the gap: 300 ms or less is TOO_CLOSE, 301
    // may SET. The range wins over the spacing. The sum does not wrap: -60 + 2147483598 =
    // 2147483538 fits, while -60 - 2147483697 lies below INT32_MIN and yields INT32_MIN.
    EXPECT_EQ(planRssiPower(c.power, c.delta, &range, 5000 + c.sinceLastOper, 5000, &next), c.action);
    EXPECT_EQ(next, c.next);
  }
}

// A zero frequency is never stable. Otherwise 4000 ms or more since the last change is
// idle-stable, and strictly more than 8000 ms since the start with the newest reading equal to the
// one two before is fluctuation-stable.
TEST(RssiStepTest, StabilityRules) {
  struct Case {
    const char* name;
    int32_t freq;
    int64_t sinceStart;
    int64_t sinceLastOper;
    std::vector<int32_t> readings;
    RssiStability stability;
  } cases[] = {
      {"no frequency", 0, 20000, 20000, {-50}, RSSI_UNSTABLE},
      {"4000 ms without a change", 5180, 4000, 4000, {-50}, RSSI_STABLE_IDLE},
      {"3999 ms without a change", 5180, 3999, 3999, {-50}, RSSI_UNSTABLE},
      {"oscillating after 8 s", 5180, 8001, 500, {-70, -71, -70}, RSSI_STABLE_FLUCTUATION},
      {"oscillating at exactly 8 s", 5180, 8000, 500, {-70, -71, -70}, RSSI_UNSTABLE},
      {"moving after 8 s", 5180, 9000, 500, {-70, -71, -72}, RSSI_UNSTABLE},
      {"newest and two before across the ring's end", 5180, 9000, 500, std::vector<int32_t>(65, -60),
       RSSI_STABLE_FLUCTUATION},
      // Two readings only: the slot two before the newest was never
      // measured and its zero must not match a reading of 0.
      {"two readings, never-filled slot", 5180, 9000, 500, {0, 0}, RSSI_UNSTABLE},
      {"three readings of 0", 5180, 9000, 500, {0, 5, 0}, RSSI_STABLE_FLUCTUATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RssiRunner runner{};
    runner.freq = c.freq;
    runner.startTime = 100000;
    // lastOperTime is placed so that now minus it is sinceLastOper: with 9000 and 500 the change
    // was at 108500 and now is 109000.
    runner.lastOperTime = 100000 + c.sinceStart - c.sinceLastOper;
    // Readings go in oldest first, so the last one listed is the newest; 65 readings wrap the
    // 64-slot ring once.
    for (int32_t r : c.readings) addHistoryItem(&runner, r);
    EXPECT_EQ(rssiStability(&runner, 100000 + c.sinceStart), c.stability);
  }
}

TEST(RssiStepTest, HistoryRingIndexes) {
  RssiRunner runner{};
  // On a fresh runner historyIndex is 0 and negative offsets wrap backwards: -1 gives slot 63, -3
  // gives slot 61.
  EXPECT_EQ(calcHistoryIndex(&runner, -1), 63);
  EXPECT_EQ(calcHistoryIndex(&runner, -3), 61);
  // Value i lands in slot i mod 64, so the 65th write puts 64 into slot 0, historyIndex moves on
  // to 1 and the count stops at the ring size.
  for (int i = 0; i < 65; ++i) addHistoryItem(&runner, i);
  EXPECT_EQ(runner.historyIndex, 1);
  EXPECT_EQ(runner.historyCount, kRssiHistorySize);
  EXPECT_EQ(runner.history[calcHistoryIndex(&runner, -1)], 64);
  EXPECT_EQ(runner.history[calcHistoryIndex(&runner, -3)], 62);
  EXPECT_EQ(calcHistoryIndex(&runner, 63), 0);
}

// ---- the task ----------------------------------------------------------------

class RssiRunnerTest : public RxRunnerTest {
 protected:
  void SetUp() override {
    RxRunnerTest::SetUp();
    // The runner is bound to the fixture's generator and configuration once; each start() reuses
    // it, so a case loop runs several tasks on one runner.
    initRssiRunner(&runner_, &generator_, &config_);
  }
  RunnerHead* head() { return &runner_.head; }
  // After the target come path, frequency 5180, power -60, load 30.7 (logged and used as 30 in the
  // offset) and the expected reading -50.
  void start(int32_t path = 'A') { startRssiRunner(&runner_, "t1", device_->target(), path, 5180, -60, 30.7f, -50); }
  // Start, the receiver's confirmation and the first query.
  void runToFirstQuery(int32_t path = 'A') {
    // The first tick programs the generator and sends the receiver start; the OK answer moves the
    // task to RSSI_WAITING.
    start(path);
    tick(head());
    EXPECT_EQ(device_->sent(), Texts{"test_run_rssi freq=5180"});
    answer(head(), "OK");
    ASSERT_EQ(head()->status, RSSI_WAITING);
    query();
  }
  void query() {
    // Between queries the task sends nothing for 80 ticks; the 81st sends test_get_rssi and moves
    // to RSSI_QUERYING.
    EXPECT_EQ(tick(head(), 80), 0);
    EXPECT_TRUE(device_->sent().empty());
    tick(head());
    EXPECT_EQ(device_->sent(), Texts{"test_get_rssi"});
    EXPECT_EQ(head()->status, RSSI_QUERYING);
  }
  // The device confirms the stop; returns the task's result at the next tick.
  int32_t confirmStop() {
    // The stop is already sent when this runs and the result stays 0 until the device's OK; only
    // the tick after that answer ends the task.
    EXPECT_EQ(device_->sent(), Texts{"test_stop"});
    EXPECT_EQ(head()->status, RSSI_STOPPING);
    EXPECT_EQ(head()->result, 0);
    answer(head(), "OK");
    return tick(head());
  }

  RssiRunner runner_;
};

TEST_F(RssiRunnerTest, CorrectsOnceThenReportsTheOffsetWhenIdleLongEnough) {
  startGenerator();
  runToFirstQuery();
  EXPECT_EQ(generatorCommands(), (Lines{":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM"}));
  advance(1000);
  // On path A the reading is rssi_a: -55 against -50 gives delta 5, and 1000 ms after the start is
  // far enough from the last change, so the generator goes to -55. The offset is power - load -
  // reading = -60 - 30 - (-55) = -35.
  answer(head(), rxStatistics(1, 30, -55, -80, 0, 1000));
  EXPECT_EQ(runner_.power, -55);
  EXPECT_EQ(generatorCommands(), (Lines{":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM", ":POWer:LEVel -55DBM"}));
  query();
  advance(1000);
  // On target the power is kept, but with the change only 1000 ms old and 2000 ms since the start
  // neither stability rule holds, so the loop goes on.
  answer(head(), rxStatistics(1, 30, -50, -75, 0, 1000));
  EXPECT_EQ(head()->status, RSSI_WAITING);
  query();
  advance(3000);  // 4000 ms after the change
  answer(head(), rxStatistics(1, 31, -50, -75, 0, 1000));
  // The reply carries the offset -35 and the SNR 31 of the last reading, also stored as the two
  // measurements.
  EXPECT_EQ(confirmStop(), 1);
  EXPECT_STREQ(head()->reply, "t1 OK -35 31");
  EXPECT_EQ(generatorCommands().size(), 3u);
  ASSERT_EQ(head()->measurementCount, 2);
  EXPECT_STREQ(head()->measurements[0].name, "rssiOffset");
  EXPECT_EQ(head()->measurements[0].value, -35);
  EXPECT_STREQ(head()->measurements[1].name, "snr");
  EXPECT_EQ(head()->measurements[1].value, 31);
  EXPECT_EQ(
      runLog("t1"),
      "1700000000000: start rssi test - freq=5180MHz load=30 power=-60 expect=-50\n"
      "1700000000000: send request - test_run_rssi freq=5180\n"
      "1700000000000: start rx OK, will query rssi\n"
      "1700000000000: send request - test_get_rssi\n"
      "1700000001000: got response '{\"fch\":1,\"snr\":30,\"rssi_a\":-55,\"rssi_b\":-80,\"wrong\":0,\"total\":1000}', "
      "process observed rssi\n"
      "  observed -55, expect -50!\n"
      "1700000001000: R = -60 - 30 - -55 = -35\n"
      "1700000001000: set power to -55\n"
      "1700000001000: send request - test_get_rssi\n"
      "1700000002000: got response '{\"fch\":1,\"snr\":30,\"rssi_a\":-50,\"rssi_b\":-75,\"wrong\":0,\"total\":1000}', "
      "process observed rssi\n"
      "  observed -50, expect -50!\n"
      "1700000002000: R = -55 - 30 - -50 = -35\n"
      "1700000002000: keep power at -55\n"
      "1700000002000: send request - test_get_rssi\n"
      "1700000005000: got response '{\"fch\":1,\"snr\":31,\"rssi_a\":-50,\"rssi_b\":-75,\"wrong\":0,\"total\":1000}', "
      "process observed rssi\n"
      "  observed -50, expect -50!\n"
      "1700000005000: stable after long no-operation, last oper=1700000001000\n"
      "1700000005000: signal source is stablized at -55, stop test!\n"
      "1700000005000: got response OK, task finished\n");
}

// A correction 300 ms or less after the last change, or one that would
// leave the power range, changes nothing; the loop goes on querying and an
// oscillation ends the task once 8 s have passed since the start.
TEST_F(RssiRunnerTest, SkippedCorrectionsAndTheFluctuationRule) {
  // Path B, so each reading is rssi_b. The start counts as the last change, so the answer at 200
  // ms is skipped; then -5 wants -60 + (-50 - -5) = -105, out of range, so the power stays at -60.
  startGenerator();
  runToFirstQuery('B');
  advance(200);  // too close to the start
  answer(head(), rxStatistics(1, 20, -80, -70, 0, 1000));
  query();
  advance(1000);
  answer(head(), rxStatistics(1, 20, -80, -5, 0, 1000));  // -60 - 45 = -105: below the range
  query();
  advance(1000);
  answer(head(), rxStatistics(1, 20, -80, -71, 0, 1000));  // -60 + 21 = -39
  EXPECT_EQ(runner_.power, -39);
  query();
  advance(6000);  // 8200 ms after the start, 6000 after the change
  answer(head(), rxStatistics(1, 20, -80, -70, 0, 1000));
  // The reading -70 would move the power to -19, but the 6000 ms since the change already meet the
  // idle rule, checked before any correction, so no third generator command follows.
  EXPECT_EQ(head()->status, RSSI_STOPPING) << "idle for 4 s is stable first";
  EXPECT_EQ(confirmStop(), 1);
  EXPECT_STREQ(head()->reply, "t1 OK 1 20");  // -39 - 30 - -70
  EXPECT_EQ(generatorCommands(), (Lines{":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM", ":POWer:LEVel -39DBM"}));
  std::string log = runLog("t1");
  EXPECT_NE(log.find("    1700000000200 is too close to last oper 1700000000000\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("R = -60 - 30 - -5"), std::string::npos) << "an out-of-range correction logs nothing";
}

TEST_F(RssiRunnerTest, OscillationEndsAfterEightSeconds) {
  startGenerator();
  runToFirstQuery();
  const int readings[] = {-70, -71, -70};
  // Readings at 2700, 5400 and 8100 ms: the first two move the power to -40 and then -19. At 8100,
  // past 8 s and only 2700 ms after a change, the newest -70 equals the one two before, so the run
  // stops without a third correction.
  for (int i = 0; i < 3; ++i) {
    advance(2700);  // every reading moves the power
    answer(head(), rxStatistics(1, 25, readings[i], -90, 0, 1000));
    if (i < 2) query();
  }
  EXPECT_EQ(confirmStop(), 1);
  EXPECT_STREQ(head()->reply, "t1 OK 21 25");  // -60 +20 +21 = -19; -19 - 30 - -70
  EXPECT_NE(runLog("t1").find("1700000008100: stable after fluctuation\n"), std::string::npos) << runLog("t1");
}

struct RssiFailCase {
  const char* name;
  const char* answer;
  int32_t path;
  int32_t result;
  const char* reply;
};

// Every failing statistics answer stops the receiver and fails the task
// once the stop is confirmed.
TEST_F(RssiRunnerTest, StatisticsFailuresStopTheReceiver) {
  // Each case restarts the runner. An unreadable answer gives -1, an ERROR answer -2, a VALUE that
  // is no complete statistics object -13, a selected path weaker than the other -16; each sends
  // test_stop first.
  startGenerator();
  const std::string noTotal = R"(VALUE:{"fch":1,"snr":3,"rssi_a":-50,"rssi_b":-70,"wrong":0})";
  const std::string aLow = rxStatistics(1, 3, -71, -70, 0, 1000);
  const std::string bLow = rxStatistics(1, 3, -70, -71, 0, 1000);
  const RssiFailCase cases[] = {
      {"unparsable", "RSSI?", 'A', -1, "t1 ERR RSSI解析错误"},
      {"refused", "ERROR:rx busy", 'A', -2, "t1 ERR RSSI读取操作失败"},
      {"integer value", "VALUE:5", 'A', -13, "t1 ERR 未知RSSI结果"},
      {"no total", noTotal.c_str(), 'A', -13, "t1 ERR 未知RSSI结果"},
      {"cable on B", aLow.c_str(), 'A', -16, "t1 ERR A路rssi小于B路，射频线接错？"},
      {"cable on A", bLow.c_str(), 'B', -16, "t1 ERR B路rssi小于A路，射频线接错？"},
  };
  for (const RssiFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    runToFirstQuery(c.path);
    answer(head(), c.answer);
    EXPECT_EQ(confirmStop(), c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
}

TEST_F(RssiRunnerTest, EqualPathsPassTheCableCheck) {
  startGenerator();
  runToFirstQuery('A');
  // Equal strengths on both paths are no wiring fault, and -50 is on target, so the task just
  // waits.
  answer(head(), rxStatistics(1, 3, -50, -50, 0, 1000));
  EXPECT_EQ(head()->status, RSSI_WAITING);
}

TEST_F(RssiRunnerTest, TheEleventhInvalidReadingFails) {
  startGenerator();
  runToFirstQuery();
  // Ten of these readings are tolerated, each returning to RSSI_WAITING; an answer while waiting
  // changes nothing, and the eleventh invalid reading stops the receiver and fails with -14.
  for (int i = 0; i < 10; ++i) {
    answer(head(), rxStatistics(0, 0, -50, -70, 0, 0));
    ASSERT_EQ(head()->status, RSSI_WAITING);
    answer(head(), rxStatistics(1, 0, -50, -70, 0, 0));  // ignored while waiting
    query();
  }
  answer(head(), rxStatistics(2, 0, -50, -70, 0, 0));
  EXPECT_EQ(confirmStop(), -14);
  EXPECT_STREQ(head()->reply, "t1 ERR 太多无效rssi读数");
}

struct RssiWaitCase {
  const char* name;
  const char* startAnswer;  // null: silent
  int ticks;                // until the task ends, from the answer (or the request)
  int32_t result;
  const char* reply;
  Texts sent;  // after the start request
};

TEST_F(RssiRunnerTest, ReceiverStartOutcomes) {
  startGenerator();
  const RssiWaitCase cases[] = {
      {"refused: nothing to stop", "ERROR:no rx", 1, -2, "t1 ERR 启动RX失败！", {}},
      {"silent", nullptr, 201, -12, "t1 ERR RX oper timed out", {}},
  };
  // A refused start ends at the next tick with -2 and sends no stop; an unanswered start ends 201
  // ticks after the request with -12, also without a stop.
  for (const RssiWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    tick(head());
    device_->sent();
    if (c.startAnswer != nullptr) answer(head(), c.startAnswer);
    EXPECT_EQ(ticksToEnd(head(), 1000), c.ticks);
    EXPECT_EQ(head()->result, c.result);
    EXPECT_STREQ(head()->reply, c.reply);
    EXPECT_EQ(device_->sent(), c.sent);
  }
  // An unparsable confirmation may have started the receiver: it is stopped.
  start();
  tick(head());
  device_->sent();
  answer(head(), "started");
  EXPECT_EQ(confirmStop(), -1);
  EXPECT_STREQ(head()->reply, "t1 ERR RX结果解析错误");
}

TEST_F(RssiRunnerTest, TimeOutsOfTheQueryAndTheStop) {
  startGenerator();
  runToFirstQuery();
  // An unanswered query waits 300 ticks; the 301st sends test_stop and, after that is confirmed,
  // the task fails with -13.
  EXPECT_EQ(tick(head(), 300), 0);
  EXPECT_TRUE(device_->sent().empty());
  tick(head());
  EXPECT_EQ(confirmStop(), -13);
  EXPECT_STREQ(head()->reply, "t1 ERR rssi fetch timed out");

  runToFirstQuery();
  // An unreadable query answer also sends the stop; that stop is never answered, so 301 ticks
  // later the stop time-out gives -13 instead of the parse failure.
  answer(head(), "garbage");
  device_->sent();
  EXPECT_EQ(ticksToEnd(head(), 1000), 301);
  EXPECT_EQ(head()->result, -13);
  EXPECT_STREQ(head()->reply, "t1 ERR stop rssi timed out");
}

// A refused or unparsable stop fails the task even after a good reading.
TEST_F(RssiRunnerTest, StopAnswersDecideTheOutcome) {
  startGenerator();
  const struct {
    const char* answer;
    int32_t result;
    const char* reply;
  } cases[] = {
      {"ERROR:still on", -2, "t1 ERR stop device rssi failed"},
      {"stopped", -1, "t1 ERR 停止测试结果解析错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    runToFirstQuery();
    // 4000 ms after the start with the reading on target, the idle rule holds at the first answer
    // and test_stop is sent at once.
    advance(4000);
    answer(head(), rxStatistics(1, 30, -50, -75, 0, 1000));
    EXPECT_EQ(device_->sent(), Texts{"test_stop"});
    answer(head(), c.answer);
    EXPECT_EQ(tick(head()), c.result);
    EXPECT_STREQ(head()->reply, c.reply);
  }
}

TEST_F(RssiRunnerTest, GeneratorFailuresEndTheTaskAtTheFirstTick) {
  // A generator set to fault on its frequency command fails the first tick with -11 before
  // anything reaches the device.
  startGenerator(faultOn(":FREQ:FIXed", "write", "garbage"));
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 设置信号发生器功率、频率失败！");
  EXPECT_TRUE(device_->sent().empty());
  // With the generator closed and its address pointing at one that never answers, the next start
  // cannot open it and fails at the first tick with -11.
  closeGenerator(&generator_);
  generatorUnreachable();
  start();
  EXPECT_EQ(tick(head()), -11);
  EXPECT_STREQ(head()->reply, "t1 ERR 信号发生器打开失败！");
  EXPECT_TRUE(device_->sent().empty());
}

}  // namespace
