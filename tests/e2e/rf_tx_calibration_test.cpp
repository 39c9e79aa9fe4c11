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

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/engine_process.h"
#include "instruments/sim_harness.h"

namespace {

using Lines = std::vector<std::string>;

std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The lines of a run log that match one of the log's own formats, in order,
// with their time stamps and numbers left out: what a station reads.
Lines logShape(const std::string& log) {
  static const std::regex kTimestamp(R"(^\d+: )");
  Lines shape;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = std::regex_replace(log.substr(start, end - start), kTimestamp, "T: ");
    shape.push_back(line);
    start = end + 1;
  }
  return shape;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Index of the first line at or after from that starts with prefix; -1 if none.
int findLine(const Lines& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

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
  *out = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]),
          std::stoi(m[7]), std::stod(m[8]), std::stod(m[9])};
  return true;
}

class RfTxCalibrationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
    ui_ = std::make_unique<UiClient>();
  }
  void TearDown() override { engine_.stop(); }

  // One device at 127.0.0.2 and the analyzer at 127.0.0.10, with extra
  // scenario members for each; both keep their records.
  void startBench(const std::string& deviceExtra = "", const std::string& analyzerExtra = "") {
    std::string device =
        "{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\", "
        "\"testAnswers\": {\"*\": \"OK\"}, \"signalRecord\": " +
        simharness::jsonString(signalRecord());
    if (!deviceExtra.empty()) device += ", " + deviceExtra;
    std::string analyzer =
        "{\"address\": \"127.0.0.10\", \"record\": " + simharness::jsonString(bench_.analyzerRecord());
    if (!analyzerExtra.empty()) analyzer += ", " + analyzerExtra;
    std::string scenario =
        "{\"seed\": 5, \"devices\": [" + device + "}], \"instruments\": {\"analyzer\": " + analyzer + "}}}";
    ASSERT_TRUE(bench_.startScenario(scenario)) << bench_.log();
  }

  // The bundled configuration with the log directory in the test's own,
  // and each replacement applied to its text.
  void startEngine(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string config = readWholeFile(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
    config = replaceFirst(config, "\"logDir\": \"../logs\"", "\"logDir\": \"" + bench_.dir() + "\"");
    for (const auto& edit : edits) config = replaceFirst(config, edit.first, edit.second);
    simharness::writeFile(bench_.path("fab.cfg"), config);
    ASSERT_TRUE(engine_.start({QUORIN_BIN, bench_.path("fab.cfg")}, bench_.path("engine.out")));
    ASSERT_EQ(ui_->sendUntilAnswered("t0 ?"), "t0 OK ") << engine_.output();
    ASSERT_EQ(request("t0 add 127.0.0.2"), (Lines{"t0 ACK", "t0 OK 127.0.0.2"})) << engine_.output();
  }

  Lines request(const std::string& text, int timeoutMs = 120000) {
    ui_->send(text);
    Lines replies;
    for (;;) {
      std::string reply = ui_->receive(timeoutMs);
      replies.push_back(reply);
      if (reply.empty() || reply.find(" ACK") == std::string::npos) return replies;
    }
  }
  // The final reply of one request (after its acknowledge).
  std::string finalReply(const std::string& text, int timeoutMs = 120000) {
    Lines replies = request(text, timeoutMs);
    return replies.size() == 2 && replies[0].find(" ACK") != std::string::npos ? replies[1] : "<" + replies[0] + ">";
  }

  std::string signalRecord() const { return bench_.path("signal.rec"); }
  Lines deviceOperations() const { return simharness::readLines(signalRecord()); }
  Lines deviceOperationsOnceThereAre(size_t count) const {
    for (int waited = 0; waited < 10000 && deviceOperations().size() < count; waited += 10) usleep(10000);
    return deviceOperations();
  }
  Lines analyzerCommands() const { return bench_.analyzerCommands(); }
  std::string runLog(const std::string& tag) const { return readWholeFile(bench_.path(tag + ".log")); }
  std::string engineConsole() const { return engine_.output(); }
  bool consoleShows(const std::string& text) const {
    for (int waited = 0; waited < 10000; waited += 10) {
      if (contains(engineConsole(), text)) return true;
      usleep(10000);
    }
    return false;
  }

  simharness::SimBench bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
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

  Lines ops = deviceOperationsOnceThereAre(5);
  ASSERT_GE(ops.size(), 6u);
  EXPECT_EQ(Lines(ops.begin(), ops.begin() + 4),
            (Lines{"test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=11&b_gain=11",
                   "test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=11&b_gain=11",
                   "test_run_tssi ctrl=open&freq=5180&max_rf=12&a_gain=11&b_gain=11",
                   "test_run_tssi ctrl=open&freq=5180&max_rf=13&a_gain=11&b_gain=11"}));
  std::cout << runLog("a1");
}

}  // namespace
