// The plumbing shared by the end-to-end tests that run build/quorin against
// quorin-benchsim: the simulator started from a scenario, the bundled
// station configuration rewritten for the test's own directory, the engine
// started on it, and a request's replies collected up to its final line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/engine_process.h"
#include "instruments/sim_harness.h"

namespace benche2e {

using Lines = std::vector<std::string>;
// Text replacements applied to the station configuration, each to its first
// occurrence.
using ConfigEdits = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kEngineVersionReply = "9.du63175";

inline std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A run-log line without its millisecond time stamps ("<ms>" instead).
inline std::string withoutTimes(const std::string& line) {
  static const std::regex stamp(R"(\b\d{13}\b)");
  return std::regex_replace(line, stamp, "<ms>");
}

// A session's run log in dir, its time stamps replaced.
inline Lines runLogWithoutTimes(const std::string& dir, const std::string& session) {
  Lines lines;
  for (const std::string& line : simharness::readLines(dir + "/" + session + ".log")) {
    lines.push_back(withoutTimes(line));
  }
  return lines;
}

// The bundled station configuration with its run logs going to logDir and
// the edits applied. Each text the configuration does not hold is added to
// *missing: the run would otherwise go on with the bundled value and check
// something else, so callers fail on it.
inline std::string stationConfig(const std::string& logDir, const ConfigEdits& edits, std::string* missing) {
  std::string config = readWholeFile(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  ConfigEdits all = {{"\"logDir\": \"../logs\"", "\"logDir\": \"" + logDir + "\""}};
  all.insert(all.end(), edits.begin(), edits.end());
  for (const auto& edit : all) {
    if (config.find(edit.first) == std::string::npos) *missing += edit.first + "\n";
    config = replaceFirst(config, edit.first, edit.second);
  }
  return config;
}

// Sends a request and returns every reply up to and including the first
// that is not an acknowledge ("" when one does not come in time).
inline Lines collectReplies(UiClient& ui, const std::string& text, int timeoutMs) {
  ui.send(text);
  Lines replies;
  for (;;) {
    std::string reply = ui.receive(timeoutMs);
    replies.push_back(reply);
    if (reply.empty() || reply.find(" ACK") == std::string::npos) return replies;
  }
}

// "<session> <text>": checks the acknowledge and returns the final line.
inline std::string askAfterAck(UiClient& ui, const std::string& session, const std::string& text,
                               int timeoutMs = 20000) {
  ui.send(session + " " + text);
  EXPECT_EQ(ui.receive(), session + " ACK") << text;
  return ui.receive(timeoutMs);
}

// Waits (boundedly, the limit only ends a broken run) until the child's
// output holds text.
inline bool outputShows(const ChildProcess& child, const std::string& text, int limitMs = 10000) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (child.output().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The engine's first answer, once it has started listening: "version" is
// acknowledged and answered with the engine's version.
inline ::testing::AssertionResult engineAnswersVersion(UiClient& ui) {
  std::string ack = ui.sendUntilAnswered("v0 version");
  if (ack != "v0 ACK") return ::testing::AssertionFailure() << "acknowledge: '" << ack << "'";
  std::string reply = ui.receive();
  if (reply != std::string("v0 OK ") + kEngineVersionReply) {
    return ::testing::AssertionFailure() << "reply: '" << reply << "'";
  }
  return ::testing::AssertionSuccess();
}

// quorin-benchsim on the scenario written to dir/scenario.json, its console
// in dir/bench.out; true once it reports it is ready.
inline bool startBenchsim(ChildProcess* bench, const std::string& dir, const std::string& scenario) {
  std::ofstream(dir + "/scenario.json") << scenario;
  if (!bench->start({QUORIN_BENCHSIM_BIN, dir + "/scenario.json"}, dir + "/bench.out")) return false;
  return outputShows(*bench, "benchsim: ready", 30000);
}

// Each test in a network namespace of its own, with the simulated bench,
// the engine and a UI client in it.
class BenchEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
    ui_ = std::make_unique<UiClient>();  // its socket belongs in the new namespace
  }
  void TearDown() override { engine_.stop(); }

  // The station configuration with the log directory in the bench's own
  // and the edits applied; returns once the engine answers the UI.
  void startEngineWith(const ConfigEdits& edits = {}) {
    std::string missing;
    simharness::writeFile(bench_.path("fab.cfg"), stationConfig(bench_.dir(), edits, &missing));
    ASSERT_EQ(missing, "") << "not in the station configuration";
    ASSERT_TRUE(engine_.start({QUORIN_BIN, bench_.path("fab.cfg")}, bench_.path("engine.out")));
    ASSERT_EQ(ui_->sendUntilAnswered("t0 ?"), "t0 OK ") << engine_.output();
  }
  // The device the bench scenarios put at 127.0.0.2.
  void addBenchDevice() {
    ASSERT_EQ(request("t0 add 127.0.0.2"), (Lines{"t0 ACK", "t0 OK 127.0.0.2"})) << engine_.output();
  }

  Lines request(const std::string& text) { return request(text, replyWaitMs_); }
  Lines request(const std::string& text, int timeoutMs) { return collectReplies(*ui_, text, timeoutMs); }

  std::string engineConsole() const { return engine_.output(); }
  // The engine prints the end of a task just after sending its reply; waits
  // (boundedly) until the console shows the text.
  bool consoleShows(const std::string& text) const { return outputShows(engine_, text); }
  // A session's run log in the bench's directory, time stamps replaced.
  Lines runLogLines(const std::string& session) const { return runLogWithoutTimes(bench_.dir(), session); }

  // How long a request's next reply is waited for unless the call says.
  int replyWaitMs_ = 60000;
  simharness::SimBench bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

// One device at 127.0.0.2 that keeps its signal record and the analyzer at
// 127.0.0.10 that keeps its command record.
class SignalBenchTest : public BenchEngineTest {
 protected:
  // The bench with extra scenario members for the device and the analyzer.
  void startSignalBench(int seed, const std::string& deviceExtra, const std::string& analyzerExtra) {
    std::string device =
        "{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\", "
        "\"testAnswers\": {\"*\": \"OK\"}, \"signalRecord\": " +
        simharness::jsonString(signalRecord());
    if (!deviceExtra.empty()) device += ", " + deviceExtra;
    std::string analyzer =
        "{\"address\": \"127.0.0.10\", \"record\": " + simharness::jsonString(bench_.analyzerRecord());
    if (!analyzerExtra.empty()) analyzer += ", " + analyzerExtra;
    std::string scenario = "{\"seed\": " + std::to_string(seed) + ", \"devices\": [" + device +
                           "}], \"instruments\": {\"analyzer\": " + analyzer + "}}}";
    ASSERT_TRUE(bench_.startScenario(scenario)) << bench_.log();
  }

  std::string signalRecord() const { return bench_.path("signal.rec"); }
  Lines deviceOperations() const { return simharness::readLines(signalRecord()); }
  // The record once it holds count lines (boundedly waited for).
  Lines deviceOperationsOnceThereAre(size_t count) const {
    for (int waited = 0; waited < 10000 && deviceOperations().size() < count; waited += 10) usleep(10000);
    return deviceOperations();
  }
  Lines analyzerCommands() const { return bench_.analyzerCommands(); }
};

}  // namespace benche2e
