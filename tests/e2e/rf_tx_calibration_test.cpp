// The transmit-power calibrations end to end: build/quorin with the bundled
// station configuration against quorin-benchsim, whose TX model couples
// the device's control to the analyzer's readings. Each test runs in a
// network namespace of its own. The device's operations come from the
// simulated device's record, the analyzer's commands from its own record,
// the replies are the exact UI datagrams, and the run logs are read back.
//
// The bench's model (sim_device_rf_tx.cpp, defaults) at 5180 MHz, 20 dBm,
// where the station's minimum DBC is -31 and its ranges are 1.0/1.0 (A) and
// 1.5/1.5 (B):
//  - path A brackets max_rf 20 (14.3 dBm), 14 (18.8), 12 (20.3), 13 (19.55)
//    and closes the loop on 12; the loop's first code reads 438 - 32 = 406,
//    giving 18.7 dBm; two raises of 5 codes (0.25 dB each) bring it to
//    19.2 dBm, inside the range: "20 2 12 416 11 11 <lower> <upper> ", the
//    upper adjacent channel at -45 + 1.5 * (19.2 - 20) = -46.2 dBc and the
//    lower 0.7 dB below;
//  - path B with reference code 400 and gains 11/11 transmits 18.4 dBm,
//    1.6 dB short, and one raise of its gain (0.9 dB) brings it to 19.3:
//    "20 2 12 400 11 12 <lower> <upper> " with the upper channel at -46.05.
// The device's detector noise of one code can move the first code, so the
// code is checked within 2 and the dBc values within 0.3 dB.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

using benche2e::Lines;

// True when each piece appears in a line after the line of the piece before
// it: the run log's lines in their order, their numbers left out where the
// bench's noise moves them.
::testing::AssertionResult linesInOrder(const std::string& log, const Lines& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    size_t found = log.find(piece, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing in order: '" << piece << "'\n" << log;
    }
    size_t lineEnd = log.find('\n', found);
    at = lineEnd == std::string::npos ? log.size() : lineEnd + 1;
  }
  return ::testing::AssertionSuccess();
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The operations other than the statistics queries, and how many queries.
Lines withoutQueries(const Lines& ops, int* queries = nullptr) {
  Lines kept;
  int count = 0;
  for (const std::string& op : ops) {
    if (op == "test_get_tssi") {
      ++count;
    } else {
      kept.push_back(op);
    }
  }
  if (queries != nullptr) *queries = count;
  return kept;
}

const char* const kOpen20 = "test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=11&b_gain=11";
const char* const kCloseB =
    "test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=400&init_gain=12&a_gain=11&b_gain=11";
const char* const kTssiB = "measure tssiB 5180 20 2 12 400 11 11";
const Lines kAnalyzerSetUp = {"INST:SEL SA", "FREQ:CENT 5180MHz", "CORR:SA:GAIN -2.500000"};
const Lines kChPowerSetUp = {"MEASure:CHPower:CHPower?", ":CHPower:BANDwidth:RESolution 300kHz",
                             ":CHPower:BANDwidth:INTegration 40MHz", ":CHPower:FREQuency:SPAN 200MHz"};

struct Calibrated {
  int expect, maxRf, initGain, refCode, gainA, gainB;
  double lower, upper;
};

// "<tag> OK %d %d %d %d %d %d %f %f " — the trailing blank included.
bool parseCalibrated(const std::string& reply, const std::string& tag, Calibrated* out) {
  std::smatch m;
  static const std::regex kReply(
      R"(^(\S+) OK (-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+\.\d{6}) (-?\d+\.\d{6}) $)");
  if (!std::regex_match(reply, m, kReply) || m[1] != tag) return false;
  *out = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
          std::stoi(m[6]), std::stoi(m[7]), std::stod(m[8]), std::stod(m[9])};
  return true;
}

class RfTxCalibrationEndToEnd : public benche2e::SignalBenchTest {
 protected:
  RfTxCalibrationEndToEnd() { replyWaitMs_ = 120000; }

  // The device and the analyzer with extra scenario members for each.
  void startBench(const std::string& deviceExtra = "", const std::string& analyzerExtra = "") {
    startSignalBench(5, deviceExtra, analyzerExtra);
  }
  // The bundled configuration with each replacement applied to its text.
  void startEngine(const benche2e::ConfigEdits& edits = {}) {
    startEngineWith(edits);
    if (!HasFatalFailure()) addBenchDevice();
  }

  // The final reply of one request (after its acknowledge).
  std::string finalReply(const std::string& text) {
    Lines replies = request(text);
    return replies.size() == 2 && replies[0].find(" ACK") != std::string::npos ? replies[1] : "<" + replies[0] + ">";
  }

  // The run log once the engine has closed it (it ends the task just after
  // sending the reply).
  std::string runLog(const std::string& tag) const {
    consoleShows(" and reply " + tag + " ");
    return readWholeFile(bench_.path(tag + ".log"));
  }
};

TEST_F(RfTxCalibrationEndToEnd, PathACalibratesThroughOpenAndClosedLoop) {
  startBench();
  startEngine();
  std::string reply = finalReply("a1 measure tssiA 5180 20");
  Calibrated c{};
  ASSERT_TRUE(parseCalibrated(reply, "a1", &c)) << reply << engineConsole();
  EXPECT_EQ(c.expect, 20);
  EXPECT_EQ(c.maxRf, 2);
  EXPECT_EQ(c.initGain, 12);
  EXPECT_NEAR(c.refCode, 416, 2);
  EXPECT_EQ(c.gainA, 11);
  EXPECT_EQ(c.gainB, 11);
  EXPECT_NEAR(c.upper, -46.2, 0.3);
  EXPECT_NEAR(c.lower, -46.9, 0.3);

  int queries = 0;
  Lines ops = withoutQueries(deviceOperationsOnceThereAre(10), &queries);
  std::string close = "test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=";
  std::string tail = "&init_gain=12&a_gain=11&b_gain=11";
  int first = c.refCode - 10;
  EXPECT_EQ(ops, (Lines{kOpen20, "test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=11&b_gain=11",
                        "test_run_tssi ctrl=open&freq=5180&max_rf=12&a_gain=11&b_gain=11",
                        "test_run_tssi ctrl=open&freq=5180&max_rf=13&a_gain=11&b_gain=11", close + "0" + tail,
                        close + std::to_string(first) + tail, close + std::to_string(first + 5) + tail,
                        close + std::to_string(first + 10) + tail, "test_stop"}));
  // Every closed-loop setting is queried at least for its window (10) and
  // the last one for its 5 s as well.
  EXPECT_GT(queries, 4 * 10);
  Lines commands = analyzerCommands();
  ASSERT_GT(commands.size(), 3u);
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 3), kAnalyzerSetUp);
  EXPECT_EQ(Lines(commands.begin() + 3, commands.end()), Lines(commands.size() - 3, "FETC:ACPower?"));
  // Four open-loop settings of five readings each, then one per query.
  EXPECT_EQ(static_cast<int>(commands.size()) - 3, 4 * 5 + queries);

  EXPECT_TRUE(linesInOrder(
      runLog("a1"),
      {": start path A tssi test - freq=5180MHz load=2.50 expect=20 minDBC=-31.0 range=[1.00 1.00] obsWin=10 "
       "avrWin=8\n",
       "    maxGain=20 initGain=0 code=0 gainA=11 gainB=11\n",
       std::string(": start TX - ") + kOpen20 + "\n",
       "), maxGain=20\n",
       " raise power in open loop, maxGain=0e\n",
       " raise power in open loop, maxGain=0c\n",
       " lower power in open loop, maxGain=0d\n",
       "           among (0d 0.",
       "           change to close loop, maxGain=5 initGain=0c\n",
       ": start TX - " + close + "0" + tail + "\n",
       "}', process observed tssi\n",
       "), code=0000 sar=",
       "  calculate init code = " + std::to_string(first) + "\n",
       "       first observe: apply sar to code: amend=0 final=" + std::to_string(first) + "\n",
       " raise power within dbc margin, code=",
       " raise power within dbc margin, code=",
       " no action due to deltaP\n",
       ": signal analyzer is stablized at " + std::to_string(c.refCode) + ", stop test!\n",
       " is in range [1.000000, 1.000000]\n",
       ": got stop-test response OK, task finished\n"}));
  EXPECT_TRUE(consoleShows("  switch analyzer to spectrum analysis mode"));
}

TEST_F(RfTxCalibrationEndToEnd, PathBStepsItsGainInClosedLoop) {
  startBench();
  startEngine();
  std::string reply = finalReply("b1 " + std::string(kTssiB));
  Calibrated c{};
  ASSERT_TRUE(parseCalibrated(reply, "b1", &c)) << reply << engineConsole();
  EXPECT_EQ((std::vector<int>{c.expect, c.maxRf, c.initGain, c.refCode, c.gainA, c.gainB}),
            (std::vector<int>{20, 2, 12, 400, 11, 12}));
  EXPECT_NEAR(c.upper, -46.05, 0.3);
  EXPECT_NEAR(c.lower, -46.75, 0.3);
  Lines ops = withoutQueries(deviceOperationsOnceThereAre(10));
  EXPECT_EQ(ops, (Lines{kCloseB,
                        "test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=400&init_gain=12&a_gain=11&"
                        "b_gain=12",
                        "test_stop"}));
  Lines commands = analyzerCommands();
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 3), kAnalyzerSetUp);
  EXPECT_TRUE(linesInOrder(
      runLog("b1"),
      {": start path B tssi test - freq=5180MHz load=2.50 expect=20 minDBC=-31.0 range=[1.50 1.50] obsWin=8 avrWin=8\n",
       "    maxGain=2 initGain=12 code=400 gainA=11 gainB=11\n", std::string(": start TX - ") + kCloseB + "\n",
       "), code=0190 sar=", " raise power within dbc margin, gainA=0c\n", " no action due to deltaP\n",
       ": signal analyzer is stablized at 12, stop test!\n", " is in range [1.500000, 1.500000]\n",
       ": got stop-test response OK, task finished\n"}));
}

// Channel power, both paths in one engine run: the interface is set up once
// for the process; each path measures its neighbours only once in range or
// when a step needs the margin, and finishes.
TEST_F(RfTxCalibrationEndToEnd, ChannelPowerCalibratesBothPaths) {
  startBench();
  startEngine();
  std::string replyA = finalReply("c1 measure tssiChPA 5180 20");
  size_t afterA = analyzerCommands().size();
  size_t opsAfterA = deviceOperations().size();
  std::string replyB = finalReply("c2 measure tssiChPB 5180 20 2 12 400 11 11");
  Calibrated a{};
  Calibrated b{};
  ASSERT_TRUE(parseCalibrated(replyA, "c1", &a)) << replyA << engineConsole();
  ASSERT_TRUE(parseCalibrated(replyB, "c2", &b)) << replyB << engineConsole();
  EXPECT_EQ((std::vector<int>{a.expect, a.maxRf, a.initGain, a.gainA, a.gainB}), (std::vector<int>{20, 2, 12, 11, 11}));
  EXPECT_NEAR(a.refCode, 416, 2);
  EXPECT_NEAR(a.upper, -46.2, 0.3);
  EXPECT_NEAR(a.lower, -46.9, 0.3);
  EXPECT_EQ((std::vector<int>{b.expect, b.maxRf, b.initGain, b.refCode, b.gainA, b.gainB}),
            (std::vector<int>{20, 2, 12, 400, 11, 12}));
  EXPECT_NEAR(b.upper, -46.05, 0.3);

  Lines commands = analyzerCommands();
  ASSERT_GT(afterA, 7u);
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 3), kAnalyzerSetUp);
  EXPECT_EQ(Lines(commands.begin() + 3, commands.begin() + 7), kChPowerSetUp);
  // The open loop reads the carrier alone: centre, fetch.
  EXPECT_EQ(Lines(commands.begin() + 7, commands.begin() + 9),
            (Lines{":FREQuency:CENTer 5180 MHz", ":FETCH:CHPower?"}));
  // Path B: the set-up of its own start, no channel-power set-up again.
  ASSERT_GT(commands.size(), afterA + 3);
  EXPECT_EQ(Lines(commands.begin() + static_cast<long>(afterA), commands.begin() + static_cast<long>(afterA) + 3),
            kAnalyzerSetUp);
  int setUps = 0;
  int neighbourReads = 0;
  for (const std::string& line : commands) {
    if (line == "MEASure:CHPower:CHPower?") ++setUps;
    if (line == ":FREQuency:CENTer 5220 MHz") ++neighbourReads;
  }
  EXPECT_EQ(setUps, 1);
  EXPECT_GT(neighbourReads, 0);
  // Every neighbour reading is the triple carrier, below, above.
  for (size_t i = 0; i + 5 < commands.size(); ++i) {
    if (commands[i] != ":FREQuency:CENTer 5140 MHz") continue;
    EXPECT_EQ(commands[i - 2], ":FREQuency:CENTer 5180 MHz");
    EXPECT_EQ(
        Lines(commands.begin() + static_cast<long>(i), commands.begin() + static_cast<long>(i) + 4),
        (Lines{":FREQuency:CENTer 5140 MHz", ":FETCH:CHPower?", ":FREQuency:CENTer 5220 MHz", ":FETCH:CHPower?"}));
  }

  Lines ops = deviceOperations();
  Lines opsB = withoutQueries(Lines(ops.begin() + static_cast<long>(opsAfterA), ops.end()));
  EXPECT_EQ(opsB,
            (Lines{"test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=400&init_gain=12&a_gain=11&"
                   "b_gain=11",
                   "test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=400&init_gain=12&a_gain=11&"
                   "b_gain=12",
                   "test_stop"}));
  Lines opsA = withoutQueries(Lines(ops.begin(), ops.begin() + static_cast<long>(opsAfterA)));
  ASSERT_EQ(opsA.size(), 9u);
  EXPECT_EQ(opsA.back(), "test_stop");

  EXPECT_TRUE(linesInOrder(
      runLog("c1"),
      {": start path A tssi test - freq=5180MHz", "change to close loop", " is out of range [1.000000, 1.000000]\n",
       " raise power within dbc margin, code=", " raise power within dbc margin, code=",
       ": signal analyzer is stablized at " + std::to_string(a.refCode), " is in range [1.000000, 1.000000]\n",
       "task finished\n"}));
  EXPECT_TRUE(linesInOrder(
      runLog("c2"), {": start path B tssi test - freq=5180MHz", " is out of range [1.500000, 1.500000]\n",
                     " raise power within dbc margin, gainA=0c\n", ": signal analyzer is stablized at 12, stop test!\n",
                     " is in range [1.500000, 1.500000]\n", "task finished\n"}));
  std::string console = engineConsole();
  EXPECT_TRUE(contains(console, "freq = 5180, power = 20, txLoss = 2.500000, dbc = -31\n"));
  EXPECT_TRUE(contains(console, "DBG checkPathChPBOutput: deltaP="));
  EXPECT_TRUE(contains(console, "DBG: gainB 12\n"));
}

// When the loop holds for lack of adjacent-channel margin, neither path is
// reported calibrated while its output is out of range. The upper adjacent
// channel at -30.45 + 0.5 * (P - 20) leaves path A (18.7 dBm after its first
// code) a margin of 0.1 dB, under the 0.2 its steps need, and path B
// (18.4 dBm) 0.25 dB, under the 3 dB its raise needs.
TEST_F(RfTxCalibrationEndToEnd, OutputOutOfRangeFailsBothPaths) {
  startBench("\"txModel\": {\"acpUpperDbc\": -30.45, \"acpSlope\": 0.5}");
  startEngine();
  EXPECT_EQ(finalReply("r1 measure tssiA 5180 20"), "r1 ERR A路无法校正到指定范围");
  EXPECT_EQ(finalReply("r2 " + std::string(kTssiB)), "r2 ERR B路无法校正到指定范围");
  EXPECT_TRUE(linesInOrder(runLog("r1"), {" no action due to deltaC\n", ": signal analyzer is stablized at ",
                                          " is out of range [1.000000, 1.000000]\n", "task finished\n"}));
  EXPECT_TRUE(
      linesInOrder(runLog("r2"), {" no action due to insufficient deltaC\n", ": signal analyzer is stablized at 11",
                                  " is out of range [1.500000, 1.500000]\n", "task finished\n"}));
  Lines ops = withoutQueries(deviceOperationsOnceThereAre(10));
  EXPECT_EQ(ops.back(), "test_stop");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "test_stop"), 2);
}

// A unit whose output never follows its control: path A steps max_rf on and
// on, and the 61st change ends the task after "test_stop" (61 TX requests).
// The station's open-loop window is cut to its minimum of four readings to
// keep the run short.
TEST_F(RfTxCalibrationEndToEnd, UnitThatNeverConvergesStopsAfterSixtyChanges) {
  startBench("\"txModel\": {\"frozenDbm\": 9.5}");
  startEngine({{"\"openObserve\": \"5\"", "\"openObserve\": \"4\""}});
  EXPECT_EQ(finalReply("v1 measure tssiA 5180 20"), "v1 ERR 设备操作次数过多！配置错误导致不收敛？");
  Lines ops = deviceOperationsOnceThereAre(62);
  ASSERT_EQ(ops.size(), 62u);
  EXPECT_EQ(ops[0], kOpen20);
  // deltaP 10.5 lowers max_rf by 11 at each change, without bounds.
  EXPECT_EQ(ops[1], "test_run_tssi ctrl=open&freq=5180&max_rf=9&a_gain=11&b_gain=11");
  EXPECT_EQ(ops[60], "test_run_tssi ctrl=open&freq=5180&max_rf=-640&a_gain=11&b_gain=11");
  EXPECT_EQ(ops[61], "test_stop");
  // Four readings per setting, the 61st setting never sent.
  EXPECT_EQ(analyzerCommands().size(), 3u + 61 * 4);
}

// The refusals of the four rows, each in its order, in one engine run.
TEST_F(RfTxCalibrationEndToEnd, MeasureRowsRefuseTheirArguments) {
  startBench();
  startEngine();
  const struct {
    const char* request;
    const char* reply;
  } kCases[] = {
      {"measure tssiA 5180", "缺少tssiA测试参数!"},
      {"measure tssiChPA 5180", "缺少tssiA测试参数!"},
      {"measure tssiA x5180 20", "非法TX频率 'x5180'"},
      {"measure tssiA 5180 high", "非法TX功率 'high'"},
      // The TX loss is looked up before the minimum DBC.
      {"measure tssiA 5181 99", "未定义指定频率的TX线损!"},
      {"measure tssiChPA 5180 99", "未定义指定功率的最小DBC!"},
      {"measure tssiB 5180 20 2 12 400 11", "缺少tssiB测试参数!"},
      {"measure tssiChPB 5180 20 2 12 400 11", "缺少tssiB测试参数!"},
      {"measure tssiB 5180 20 max 12 400 11 11", "非法最大增益 'max'"},
      {"measure tssiB 5180 20 2 i 400 11 11", "非法初始增益 'i'"},
      {"measure tssiB 5180 20 2 12 c 11 11", "非法参考code 'c'"},
      {"measure tssiChPB 5180 20 2 12 400 a 11", "非法增益A 'a'"},
      {"measure tssiChPB 5180 20 2 12 400 11 b", "非法增益B 'b'"},
      {"measure tssiB 5181 99 2 12 400 11 11", "未定义指定频率的TX线损!"},
      {"measure tssiB 5180 99 2 12 400 11 11", "未定义指定功率的最小DBC!"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(finalReply(std::string("q ") + c.request), std::string("q ERR ") + c.reply) << c.request;
  }
  EXPECT_TRUE(deviceOperations().empty());
  EXPECT_TRUE(analyzerCommands().empty());
}

// One failure row per run: the scenario's knob, the request, the exact
// reply, the device operations in order ("test_stop" exactly where the
// task stops the transmission) and the analyzer commands.
struct FailureRow {
  const char* name;
  const char* device;
  const char* analyzer;
  const char* request;
  const char* reply;
  Lines operations;
  Lines commands;  // empty: not checked
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class RfTxFailureEndToEnd : public RfTxCalibrationEndToEnd, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(RfTxFailureEndToEnd, EndsWithItsReply) {
  const FailureRow& row = GetParam();
  startBench(row.device, row.analyzer);
  startEngine();
  EXPECT_EQ(finalReply(std::string("f1 ") + row.request), std::string("f1 ") + row.reply) << engineConsole();
  EXPECT_EQ(deviceOperationsOnceThereAre(row.operations.size()), row.operations);
  if (!row.commands.empty()) {
    EXPECT_EQ(analyzerCommands(), row.commands);
  }
}

const char* const kGetTssi = "test_get_tssi";
const Lines kQueryAndStop = {kCloseB, kGetTssi, "test_stop"};

INSTANTIATE_TEST_SUITE_P(
    Rows, RfTxFailureEndToEnd,
    ::testing::Values(
        FailureRow{"AnalyzerUnreachable",
                   "",
                   "\"connect\": \"refuse\"",
                   "measure tssiA 5180 20",
                   "ERR 无法连接频谱仪",
                   {},
                   {}},
        FailureRow{"AnalyzerRefusesFrequency",
                   "",
                   "\"faults\": [{\"match\": \"FREQ:CENT\", \"action\": \"garbage\"}]",
                   kTssiB,
                   "ERR 设置频谱仪频率和线损失败",
                   {},
                   {"INST:SEL SA", "FREQ:CENT 5180MHz"}},
        FailureRow{"OpenLoopRequestUnanswered",
                   "\"tssiSilent\": [\"test_run_tssi ctrl=open\"]",
                   "",
                   "measure tssiA 5180 20",
                   "ERR 开环TX操作超时",
                   {kOpen20},
                   kAnalyzerSetUp},
        FailureRow{"ClosedLoopRequestUnanswered",
                   "\"tssiSilent\": [\"test_run_tssi ctrl=close\"]",
                   "",
                   kTssiB,
                   "ERR 闭环TX操作超时",
                   {kCloseB},
                   kAnalyzerSetUp},
        FailureRow{"TxAnswerUnparsable",
                   "\"tssiAnswers\": {\"test_run_tssi\": \"started\"}",
                   "",
                   "measure tssiChPA 5180 20",
                   "ERR TX结果解析错误",
                   {kOpen20},
                   {}},
        FailureRow{"TxRefused",
                   "\"tssiAnswers\": {\"test_run_tssi ctrl=close\": \"ERROR:pa fault\"}",
                   "",
                   kTssiB,
                   "ERR device failed operation",
                   {kCloseB},
                   {}},
        FailureRow{"StatisticsUnanswered", "\"tssiSilent\": [\"test_get_tssi\"]", "", kTssiB, "ERR tssi读取超时",
                   kQueryAndStop, kAnalyzerSetUp},
        FailureRow{"StatisticsUnparsable",
                   "\"tssiAnswers\": {\"test_get_tssi\": \"sar=1\"}",
                   "",
                   kTssiB,
                   "ERR 设备应答信息解析错误",
                   kQueryAndStop,
                   {}},
        FailureRow{"StatisticsRefused",
                   "\"tssiAnswers\": {\"test_get_tssi\": \"ERROR:no loop\"}",
                   "",
                   kTssiB,
                   "ERR 设备操作失败",
                   kQueryAndStop,
                   {}},
        FailureRow{
            "StatisticsMissKey",
            "\"tssiAnswers\": {\"test_get_tssi\": \"VALUE:{\\\"sar10\\\":1,\\\"sar_avg\\\":2,\\\"bb_ag\\\":3}\"}",
            "",
            kTssiB,
            "ERR 无法解析tssi操作结果",
            kQueryAndStop,
            {}},
        FailureRow{"AcpQueryFailsInClosedLoop",
                   "",
                   "\"faults\": [{\"match\": \"FETC:ACPower?\", \"action\": \"garbage\"}]",
                   kTssiB,
                   "ERR query AC Power failed",
                   kQueryAndStop,
                   {"INST:SEL SA", "FREQ:CENT 5180MHz", "CORR:SA:GAIN -2.500000", "FETC:ACPower?"}},
        FailureRow{"AcpQueryFailsInOpenLoop",
                   "",
                   "\"faults\": [{\"match\": \"FETC:ACPower?\", \"action\": \"garbage\"}]",
                   "measure tssiA 5180 20",
                   "ERR query AC Power failed",
                   {kOpen20, "test_stop"},
                   {}},
        FailureRow{"ChannelPowerQueryFails",
                   "",
                   "\"faults\": [{\"match\": \":FETCH:CHPower?\", \"action\": \"garbage\"}]",
                   "measure tssiChPA 5180 20",
                   "ERR query AC Power failed",
                   {kOpen20, "test_stop"},
                   {}},
        // The set-up failure closes the analyzer session: the task fails at
        // once instead of retrying it at every tick.
        FailureRow{"ChannelPowerSetUpFails",
                   "",
                   "\"faults\": [{\"match\": \"MEASure:CHPower:CHPower?\", \"action\": \"garbage\"}]",
                   "measure tssiChPA 5180 20",
                   "ERR query AC Power failed",
                   {kOpen20, "test_stop"},
                   {"INST:SEL SA", "FREQ:CENT 5180MHz", "CORR:SA:GAIN -2.500000", "MEASure:CHPower:CHPower?"}},
        FailureRow{"StopUnanswered",
                   "\"tssiAnswers\": {\"test_get_tssi\": \"VALUE:{}\"}, \"tssiSilent\": [\"test_stop\"]",
                   "",
                   kTssiB,
                   "ERR 停止tssi测试超时",
                   kQueryAndStop,
                   {}},
        FailureRow{"StopUnparsable",
                   "\"tssiAnswers\": {\"test_get_tssi\": \"VALUE:{}\", \"test_stop\": \"stopped\"}",
                   "",
                   kTssiB,
                   "ERR T停止测试果解析错误",
                   kQueryAndStop,
                   {}},
        FailureRow{"StopRefused",
                   "\"tssiAnswers\": {\"test_get_tssi\": \"VALUE:{}\", \"test_stop\": \"ERROR:still on\"}",
                   "",
                   kTssiB,
                   "ERR tssi测试停止失败",
                   kQueryAndStop,
                   {}}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

}  // namespace
