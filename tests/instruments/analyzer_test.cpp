// The analyzer driver against the simulated analyzer: the exact commands of
// every operation (from the instrument's own record), the result codes of
// success and of each failing step, which failures close the session, and
// the reply parsers.
#include "instruments/analyzer.h"

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "instruments/instrument_fixture.h"

namespace {

// Each test starts from a record just initialised, and TearDown closes it whether or not the test
// did; bench_ and the console capture come from InstrumentTest.
class AnalyzerTest : public InstrumentTest {
 protected:
  void SetUp() override {
    InstrumentTest::SetUp();
    initAnalyzer(&analyzer_);
  }
  void TearDown() override { closeAnalyzer(&analyzer_); }

  // Starts the analyzer with the extra scenario members and opens a session.
  void openWith(const std::string& extra = "") {
    ASSERT_TRUE(bench_.start(analyzerAt(extra))) << bench_.log();
    // A negative result means no session was opened.
    ASSERT_GE(openAnalyzer(&analyzer_, kAnalyzerAddress), 0);
  }

  Analyzer analyzer_;
};

// ---- session ---------------------------------------------------------------

TEST_F(AnalyzerTest, OpensQueriesNameAndClosesWithOneLink) {
  openWith();
  EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
  // On a record already open it returns 0 without a second link, as the recorded lines show.
  EXPECT_EQ(checkOpenAnalyzer(&analyzer_, kAnalyzerAddress), 0);  // no second session
  ASSERT_TRUE(queryAnalyzerName(&analyzer_));
  EXPECT_STREQ(analyzer_.instrumentName, "SIM,SA-9000,A1,1.0\n");
  closeAnalyzer(&analyzer_);
  EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
  EXPECT_EQ(analyzer_.handle, kInstrumentClosed);
  // analyzerLines also records the "@link" and "@unlink" markers, which analyzerCommands leaves
  // out.
  EXPECT_EQ(bench_.analyzerLines(), (Lines{"@link inst0", "*IDN?", "@unlink"}));
}

TEST_F(AnalyzerTest, OpenFailureLeavesZeroedRecord) {
  ASSERT_TRUE(bench_.start(analyzerAt()));
  // Fills the record with garbage so that the zeroed fields below can only come from
  // openAnalyzer's failure path; the handle alone is set back to closed.
  memset(&analyzer_, 0x5A, sizeof(analyzer_));
  analyzer_.handle = kInstrumentClosed;
  captureConsole();
  // No instrument answers at kSilentAddress, so the link is never made.
  EXPECT_EQ(openAnalyzer(&analyzer_, kSilentAddress), -1);
  EXPECT_EQ(console(), std::string("  open analyzer at ") + kSilentAddress + " ...\n" +
                           "Can not open a session to the device at " + kSilentAddress + "\n");
  EXPECT_EQ(analyzer_.handle, kInstrumentClosed);
  EXPECT_EQ(analyzer_.instrumentName[0], '\0');
  EXPECT_EQ(analyzer_.centerFreq, 0);
  EXPECT_EQ(analyzer_.extGain, 0.0f);
  EXPECT_EQ(analyzer_.rxBuffer[0], '\0');
}

// An instrument that was reached once and has gone away since (switched
// off, restarted) must be reported as not reachable; the RPC library under
// the LXI client aborts the process on that path if it is ever taken.
TEST_F(AnalyzerTest, ReopeningAnInstrumentThatWentAwayFailsCleanly) {
  openWith();
  closeAnalyzer(&analyzer_);
  // With the bench stopped, the open must fail and return -1, not end the process.
  bench_.stop();
  EXPECT_EQ(openAnalyzer(&analyzer_, kAnalyzerAddress), -1);
  EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
  ASSERT_TRUE(bench_.start(analyzerAt()));
  // After the restart the same record opens again.
  EXPECT_GE(checkOpenAnalyzer(&analyzer_, kAnalyzerAddress), 0);
  EXPECT_TRUE(queryAnalyzerName(&analyzer_));
}

TEST_F(AnalyzerTest, SilentPortmapperFailsTheOpenAtTheConnectTimeOut) {
  // The scenario's "connect": "silent" makes the portmapper never answer, so the open runs into
  // the connect time-out.
  ASSERT_TRUE(bench_.start(analyzerAt("\"connect\": \"silent\"")));
  EXPECT_EQ(openAnalyzer(&analyzer_, kAnalyzerAddress), -1);
  EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
}

TEST_F(AnalyzerTest, ClosedAnalyzerSendsNothing) {
  // Sentinel values: a closed analyzer must leave the result untouched.
  AcpResult acp{1, 2, 3};
  double values[4];
  const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
      {"setSpectrumAnalysis", [&] { return setSpectrumAnalysis(&analyzer_, 5200, 1.0f); }},
      {"setPhaseNoiseAnalysis", [&] { return setPhaseNoiseAnalysis(&analyzer_); }},
      {"requestAutoTune", [&] { return requestAutoTune(&analyzer_); }},
      {"setACPowerInterface", [&] { return setACPowerInterface(&analyzer_); }},
      {"setPeakSearchInterface", [&] { return setPeakSearchInterface(&analyzer_); }},
      {"setCHPowerInterface", [&] { return setCHPowerInterface(&analyzer_); }},
      {"queryAnalyzerACPower", [&] { return queryAnalyzerACPower(&analyzer_, &acp); }},
      {"queryLogPlot", [&] { return queryLogPlot(&analyzer_, 1, values, 4); }},
      {"readPeakData", [&] { return readPeakData(&analyzer_); }},
      {"queryCHPower", [&] { return queryCHPower(&analyzer_, 5200); }},
      {"queryAnalyzerCHPower", [&] { return queryAnalyzerCHPower(&analyzer_, &acp, 5200, 1); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    captureConsole();
    // Each operation returns -1 on a closed record and prints why.
    EXPECT_EQ(operation(), -1);
    EXPECT_NE(console().find("analyzer is not open\n"), std::string::npos);
  }
  captureConsole();
  EXPECT_FALSE(queryAnalyzerName(&analyzer_));
  // The capture is read and dropped; only the false result matters here.
  console();
  EXPECT_EQ(acp.carrier, 1.0f);
  EXPECT_EQ(acp.upper, 3.0f);
}

// ---- set-up operations: command sequence, and each step failing ------------

struct SetupCase {
  // The case's name, used in test listings and as the test's name.
  const char* name;
  int32_t (*operation)(Analyzer*);
  // The exact commands sent, in order, when every step succeeds.
  std::vector<std::string> commands;
  // Indexed by the failing command: the codes follow the step, not its position
  // (CHPowerInterface's third command gives -26, its fourth -25).
  std::vector<int32_t> failureCodes;  // when command i fails
  std::vector<std::string> failureLines;
  // True only when a failing step also closes the session.
  bool failureCloses;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

// Fixes the centre and gain so that setSpectrumAnalysis fits the one-argument operation pointer.
int32_t spectrumAnalysisAt5200(Analyzer* analyzer) { return setSpectrumAnalysis(analyzer, 5200, 32.5f); }

// The gain is sent negated: 32.5 becomes "CORR:SA:GAIN -32.500000". CHPowerInterface is the only
// case whose failures close the session.
const SetupCase kSetupCases[] = {
    {"SpectrumAnalysis",
     spectrumAnalysisAt5200,
     {"INST:SEL SA", "FREQ:CENT 5200MHz", "CORR:SA:GAIN -32.500000"},
     {-10, -11, -12},
     {"Fail to set spectrum analysis mode", "Fail to set frequency", "Fail to set external gain"},
     false},
    {"PhaseNoise", setPhaseNoiseAnalysis, {"INST:SEL PNOISE"}, {-10}, {"Fail to set phase noise mode"}, false},
    {"AutoTune", requestAutoTune, {":INIT:CONT ON"}, {-10}, {"Fail to set phase noise mode"}, false},
    {"ACPowerInterface",
     setACPowerInterface,
     {"MEASure:ACPower?", "ACP:CARR1:LIST:WIDT 40MHz", "ACP:CARR1:LIST:BAND 40MHz", "ACP:OFFS1:LIST:BAND 40MHz",
      "ACP:OFFS1:LIST:40,0,0,0,0,0"},
     {-14, -10, -11, -12, -13},
     {"Fail to set ACPowerInterface", "Fail to set CarrierSpacing", "Fail to set NoiseBandwidth",
      "Fail to set Integ BW", "Fail to set Integ BW"},
     false},
    {"PeakSearch",
     setPeakSearchInterface,
     {"INST:SEL SA", "CALC:MARK:PEAK:SEAR:MODE MAX"},
     {-10, -11},
     {"Fail to set spectrum mode", "Fail to set peak search"},
     false},
    {"CHPowerInterface",
     setCHPowerInterface,
     {"MEASure:CHPower:CHPower?", ":CHPower:BANDwidth:RESolution 300kHz", ":CHPower:BANDwidth:INTegration 40MHz",
      ":CHPower:FREQuency:SPAN 200MHz"},
     {-23, -24, -26, -25},
     {"Fail to set MEASure CHPower", "Fail to set res BW", "Fail to set ibw", "Fail to set span"},
     true},
};

class AnalyzerSetupTest : public AnalyzerTest, public ::testing::WithParamInterface<SetupCase> {};

// A clean run first, then one fresh session per command with a fault on that command alone.
TEST_P(AnalyzerSetupTest, SendsItsCommandsInOrderAndReportsTheFailingStep) {
  const SetupCase& c = GetParam();
  openWith();
  EXPECT_EQ(c.operation(&analyzer_), 0);
  EXPECT_EQ(bench_.analyzerCommands(), c.commands);
  closeAnalyzer(&analyzer_);

  for (size_t failing = 0; failing < c.commands.size(); ++failing) {
    SCOPED_TRACE("failing command " + c.commands[failing]);
    // A reply the library cannot decode makes exactly that send fail.
    openWith(faultOn(c.commands[failing], "write", "garbage"));
    captureConsole();
    EXPECT_EQ(c.operation(&analyzer_), c.failureCodes[failing]);
    EXPECT_NE(console().find(c.failureLines[failing] + "\n"), std::string::npos);
    // The driver stops at the failing command: for SpectrumAnalysis failing at index 1, the two
    // commands "INST:SEL SA" and "FREQ:CENT 5200MHz" are sent and the result is -11.
    Lines sent(c.commands.begin(), c.commands.begin() + static_cast<long>(failing) + 1);
    EXPECT_EQ(bench_.analyzerCommands(), sent);
    EXPECT_EQ(isAnalyzerOpen(&analyzer_), !c.failureCloses);
    // "@unlink" is the last recorded line exactly when the failure closes the session.
    EXPECT_EQ(bench_.analyzerLines().back() == "@unlink", c.failureCloses);
    closeAnalyzer(&analyzer_);
  }
}

// Each instance is named by its case's name instead of its index.
INSTANTIATE_TEST_SUITE_P(Operations, AnalyzerSetupTest, ::testing::ValuesIn(kSetupCases),
                         [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

TEST_F(AnalyzerTest, SpectrumAnalysisStoresAndSetsCentreAndGain) {
  openWith();
  captureConsole();
  ASSERT_EQ(setSpectrumAnalysis(&analyzer_, 5200, 32.5f), 0);
  std::string out = console();
  EXPECT_NE(out.find("  DBG: set analyzer mode to spectrum analysis\n"), std::string::npos);
  EXPECT_NE(out.find("  DBG: set analyzer CORR:SA:GAIN -32.500000\n"), std::string::npos);
  // The gain is stored as given (32.5) although the instrument is sent its negation.
  EXPECT_EQ(analyzer_.centerFreq, 5200);
  EXPECT_EQ(analyzer_.extGain, 32.5f);
  // askInstrument queries the simulator directly; the centre comes back in hertz, so 5200 MHz
  // reads 5.200000000E+09.
  EXPECT_EQ(askInstrument(analyzer_.handle, "INST:SEL?"), "SA\n");
  EXPECT_EQ(askInstrument(analyzer_.handle, "FREQ:CENT?"), "5.200000000E+09\n");
  EXPECT_EQ(askInstrument(analyzer_.handle, "CORR:SA:GAIN?"), "-32.500000\n");
}

TEST_F(AnalyzerTest, FailedSetupKeepsTheStoredSettings) {
  // Only the third command fails, yet the centre already set on the instrument is not stored: the
  // record takes its settings only once all three steps succeed.
  openWith(faultOn("CORR:SA:GAIN", "write", "garbage"));
  ASSERT_EQ(setSpectrumAnalysis(&analyzer_, 5200, 32.5f), -12);
  EXPECT_EQ(analyzer_.centerFreq, 0);
  EXPECT_EQ(analyzer_.extGain, 0.0f);
}

// ---- adjacent-channel power ------------------------------------------------

// Replies to "FETC:ACPower?" and what the driver makes of them.
struct AcpCase {
  const char* reply;
  int32_t code;
  AcpResult values;
};
// -99991 means fewer than three fields and -99992 an unreadable value; values at 9.9e37 and
// beyond, or at their negatives, count as unreadable while 9.8E37 is accepted.
const AcpCase kAcpCases[] = {
    {"-10.5,-45.25,-46.75", 0, {-10.5f, -45.25f, -46.75f}},
    {" -10.5E+00, -4.5e1,-46", 0, {-10.5f, -45.0f, -46.0f}},
    {"1,2,3,4", 0, {1, 2, 3}},  // values after the third are ignored
    {"1.5,2.5", -99991, {}},
    {"", -99991, {}},
    {"a,b,c", -99992, {}},
    {"1,,3", -99992, {}},
    {",2,3", -99992, {}},
    {"1e999,2,3", -99992, {}},  // beyond float range: not a usable reading
    {"1,2,1e39", -99992, {}},
    {"nan,2,3", -99992, {}},
    // 9.91E37 is the analyzer's "no result": a failed read, not a power.
    {"9.91E37,-45,-46", -99992, {}},
    {"-10,-9.91E+37,-46", -99992, {}},
    {"-10,-45,9.9e37", -99992, {}},
    {"9.8E37,-45,-46", 0, {9.8e37f, -45.0f, -46.0f}},  // absurd, but a number the analyzer measured
};

void expectAcp(const AcpResult& got, const AcpResult& want) {
  EXPECT_EQ(got.carrier, want.carrier);
  EXPECT_EQ(got.lower, want.lower);
  EXPECT_EQ(got.upper, want.upper);
}

// The reply is part of the scenario, so each case starts its own bench.
TEST_F(AnalyzerTest, AcpRepliesFromTheAnalyzer) {
  for (const AcpCase& c : kAcpCases) {
    SCOPED_TRACE(c.reply);
    openWith(std::string("\"acp\": ") + simharness::jsonString(c.reply));
    AcpResult acp{};
    EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), c.code);
    if (c.code == 0) expectAcp(acp, c.values);
    EXPECT_TRUE(isAnalyzerOpen(&analyzer_));  // a reply that does not parse keeps the session
    // One fetch per query and no retry, even when the reply does not parse.
    EXPECT_EQ(bench_.analyzerLines(), (Lines{"@link inst0", "FETC:ACPower?"}));
    closeAnalyzer(&analyzer_);
  }
}

// The send and receive failures of the fetch close the session and clear the instrument name.
TEST_F(AnalyzerTest, AcpExchangeFailuresCloseTheSession) {
  struct Case {
    const char* name;
    std::string fault;
    int32_t code;
    const char* line;
  } cases[] = {
      {"send", faultOn("FETC:ACPower?", "write", "garbage"), -21, "Fail to send request of ACPower\n"},
      {"receive", faultOn("FETC:ACPower?", "read", "error"), -22, "Fail to read ACPower\n"},
      {"connection dropped", faultOn("FETC:ACPower?", "write", "close"), -21, "Fail to send request of ACPower\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(c.fault);
    // Sets the name first, so that its clearing by the failure can be seen.
    ASSERT_TRUE(queryAnalyzerName(&analyzer_));
    AcpResult acp{};
    captureConsole();
    EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), c.code);
    EXPECT_NE(console().find(c.line), std::string::npos);
    EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
    EXPECT_EQ(analyzer_.instrumentName[0], '\0');
  }
}

TEST_F(AnalyzerTest, UnansweredAcpTimesOutAndTheNextCheckReopens) {
  // The last argument limits the fault to one occurrence, so the second fetch is answered.
  openWith(faultOn("FETC:ACPower?", "read", "timeout", 1));
  AcpResult acp{};
  EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), -22);
  EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
  // The check reopens the session that the time-out closed, with a fresh "@link".
  ASSERT_EQ(checkOpenAnalyzer(&analyzer_, kAnalyzerAddress), 0);
  EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), 0);
  EXPECT_EQ(bench_.analyzerLines(), (Lines{"@link inst0", "FETC:ACPower?", "@unlink", "@link inst0", "FETC:ACPower?"}));
}

// The parser alone, with no bench; its messages go to stdout.
TEST(AcpReplyParser, ResultsAndConsoleLines) {
  for (const AcpCase& c : kAcpCases) {
    SCOPED_TRACE(c.reply);
    // Sentinel values: a failed parse leaves them all in place.
    AcpResult acp{7, 8, 9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(parseAcpReply(c.reply, &acp), c.code);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.code == 0) {
      expectAcp(acp, c.values);
      EXPECT_EQ(out, "");
    } else {
      // Too few fields end the line; an unreadable value does not.
      EXPECT_EQ(out, std::string("un-expected output: ") + c.reply + "\n");
      expectAcp(acp, {7, 8, 9});
    }
  }
}

// ---- log plot and peak data ------------------------------------------------

TEST_F(AnalyzerTest, LogPlotReadsTheTraceIntoTheArray) {
  // Trace 3 has its own reply; any other trace number gets the "default" one.
  openWith("\"lplot\": {\"3\": \"1.5,2.5,3.5\", \"default\": \"1.5,x\"}");
  double values[2] = {};
  captureConsole();
  // Returns how many values it stored: the reply holds three, the array two, so 2 is returned and
  // 3.5 is dropped.
  EXPECT_EQ(queryLogPlot(&analyzer_, 3, values, 2), 2);
  EXPECT_NE(console().find("  DBG: got 3 log-plot - '1.5,2.5,3.5\n'\n"), std::string::npos);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], 2.5);
  // Trace 1 gets "1.5,x", so the whole read fails with -1 while the session stays open.
  EXPECT_EQ(queryLogPlot(&analyzer_, 1, values, 2), -1);  // "x" is no number
  EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
  EXPECT_EQ(bench_.analyzerCommands(), (Lines{":FETCH:LPLot3?", ":FETCH:LPLot1?"}));
}

TEST_F(AnalyzerTest, LogPlotWithNoResultIsAFailedRead) {
  // A no-result value anywhere in the trace fails the whole read.
  const char* const cases[] = {"9.91E37,2.5", "1.5,-9.91E37", "1.5,9.9E+37"};
  for (const char* trace : cases) {
    SCOPED_TRACE(trace);
    openWith(std::string("\"lplot\": ") + simharness::jsonString(trace));
    double values[2] = {};
    EXPECT_EQ(queryLogPlot(&analyzer_, 1, values, 2), -1);
    EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
    closeAnalyzer(&analyzer_);
  }
}

TEST_F(AnalyzerTest, PeakDataIsPrinted) {
  openWith("\"peak\": \"5180.0,-12.5\"");
  captureConsole();
  // The peak reply is only printed, not parsed or stored.
  EXPECT_EQ(readPeakData(&analyzer_), 0);
  EXPECT_NE(console().find("  DBG: got peak data : 5180.0,-12.5\n"), std::string::npos);
  EXPECT_EQ(bench_.analyzerCommands(), (Lines{":CALCulate:MARKer:PEAK:EXCursion?"}));
}

TEST_F(AnalyzerTest, LogPlotAndPeakExchangeFailuresClose) {
  double values[4];
  struct Case {
    const char* name;
    std::string fault;
    std::function<int32_t(Analyzer*)> operation;
    int32_t code;
    const char* line;
  } cases[] = {
      {"log-plot send", faultOn(":FETCH:LPLot", "write", "garbage"),
       [&](Analyzer* a) { return queryLogPlot(a, 1, values, 4); }, -21, "Fail to send request of log-plot\n"},
      {"log-plot receive", faultOn(":FETCH:LPLot", "read", "error"),
       [&](Analyzer* a) { return queryLogPlot(a, 1, values, 4); }, -22, "Fail to read log-plot\n"},
      {"peak send", faultOn(":CALCulate", "write", "garbage"), readPeakData, -21, "Fail to send request of log-plot\n"},
      {"peak receive", faultOn(":CALCulate", "read", "error"), readPeakData, -22, "Fail to read peak data\n"},
  };
  // Every exchange failure of these reads closes the session, which ends with "@unlink".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(c.fault);
    captureConsole();
    EXPECT_EQ(c.operation(&analyzer_), c.code);
    EXPECT_NE(console().find(c.line), std::string::npos);
    EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
    EXPECT_EQ(bench_.analyzerLines().back(), "@unlink");
  }
}

// ---- channel power ---------------------------------------------------------

constexpr const char* kChannelPowers = "\"chpower\": {\"5200\": \"-10.0\", \"5160\": \"-45.5\", \"5240\": \"-47.0\"}";

// Flag 1 also measures the neighbours at 40 MHz on either side and reports them relative to the
// carrier: -45.5 - (-10.0) = -35.5 below and -47.0 - (-10.0) = -37.0 above.
TEST_F(AnalyzerTest, ChannelPowerWithNeighbours) {
  openWith(kChannelPowers);
  AcpResult result{};
  captureConsole();
  ASSERT_EQ(queryAnalyzerCHPower(&analyzer_, &result, 5200, 1), 0);
  EXPECT_NE(console().find("  DBG: got CHPower data: -10.000000\n"), std::string::npos);
  EXPECT_EQ(result.carrier, -10.0f);
  EXPECT_EQ(result.lower, -35.5f);
  EXPECT_EQ(result.upper, -37.0f);
  EXPECT_EQ(bench_.analyzerCommands(),
            (Lines{":FREQuency:CENTer 5200 MHz", ":FETCH:CHPower?", ":FREQuency:CENTer 5160 MHz", ":FETCH:CHPower?",
                   ":FREQuency:CENTer 5240 MHz", ":FETCH:CHPower?"}));
  // The instrument is left centred on the upper neighbour, not restored.
  EXPECT_EQ(askInstrument(analyzer_.handle, "FREQ:CENT?"), "5.240000000E+09\n");  // left on the upper neighbour
}

TEST_F(AnalyzerTest, ChannelPowerWithoutNeighboursLeavesThemAlone) {
  openWith(kChannelPowers);
  // With flags 0 and 2 only the carrier is measured (two commands each) and the neighbour fields
  // keep what they held.
  for (int32_t flag : {0, 2}) {
    SCOPED_TRACE(flag);
    AcpResult result{0, 3.25f, 4.5f};
    ASSERT_EQ(queryAnalyzerCHPower(&analyzer_, &result, 5200, flag), 0);
    EXPECT_EQ(result.carrier, -10.0f);
    EXPECT_EQ(result.lower, 3.25f);
    EXPECT_EQ(result.upper, 4.5f);
  }
  EXPECT_EQ(bench_.analyzerCommands(),
            (Lines{":FREQuency:CENTer 5200 MHz", ":FETCH:CHPower?", ":FREQuency:CENTer 5200 MHz", ":FETCH:CHPower?"}));
}

TEST_F(AnalyzerTest, ChannelPowerRepliesThatDoNotParse) {
  struct Case {
    const char* name;
    const char* chpower;
    // Two commands per measured channel: a bad carrier stops after 2, a bad lower neighbour after
    // 4, a bad upper neighbour after 6.
    size_t commands;  // sent before the bad reply ended the query
  } cases[] = {
      {"carrier", "\"junk\"", 2},
      {"lower neighbour", "{\"5200\": \"-10\", \"default\": \"x\"}", 4},
      {"upper neighbour", "{\"5200\": \"-10\", \"5160\": \"-40\", \"default\": \"\"}", 6},
      {"carrier with no result", "\"9.91E37\"", 2},
      {"upper neighbour with no result", "{\"5200\": \"-10\", \"5160\": \"-40\", \"default\": \"-9.91E37\"}", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(std::string("\"chpower\": ") + c.chpower);
    AcpResult result{};
    EXPECT_EQ(queryAnalyzerCHPower(&analyzer_, &result, 5200, 1), -99992);
    EXPECT_EQ(bench_.analyzerCommands().size(), c.commands);
    // A reply that does not parse keeps the session, as with the adjacent-channel power.
    EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
    closeAnalyzer(&analyzer_);
  }
}

TEST_F(AnalyzerTest, ChannelPowerExchangeFailuresClose) {
  struct Case {
    const char* name;
    std::string fault;
    int32_t code;
    const char* line;
    // Commands sent before the failure ended the query: a failing centre on 5160 comes after the
    // carrier's centre and fetch, so 3.
    size_t commands;
  } cases[] = {
      {"centre", faultOn(":FREQuency:CENTer 5160", "write", "garbage"), -24, "Fail to set center frequency\n", 3},
      {"fetch", faultOn(":FETCH:CHPower?", "write", "garbage"), -27, "Fail to send request of CHPower\n", 2},
      {"read", faultOn(":FETCH:CHPower?", "read", "error"), -28, "Fail to read CHPower\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(std::string(kChannelPowers) + ", " + c.fault);
    AcpResult result{};
    captureConsole();
    EXPECT_EQ(queryAnalyzerCHPower(&analyzer_, &result, 5200, 1), c.code);
    EXPECT_NE(console().find(c.line), std::string::npos);
    EXPECT_EQ(bench_.analyzerCommands().size(), c.commands);
    // Unlike a bad reply, each of these exchange failures closes the session.
    EXPECT_FALSE(isAnalyzerOpen(&analyzer_));
  }
}

TEST_F(AnalyzerTest, ChannelPowerReplyIsLeftInTheReceiveBuffer) {
  openWith("\"chpower\": \"-12.25\"");
  ASSERT_EQ(queryCHPower(&analyzer_, 5180), 0);
  // queryCHPower leaves the raw reply, newline included, in rxBuffer for its caller to parse.
  EXPECT_STREQ(analyzer_.rxBuffer, "-12.25\n");
}

}  // namespace
