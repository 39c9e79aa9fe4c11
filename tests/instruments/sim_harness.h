// Runs quorin-benchsim's simulated instruments for a test: a scenario
// written to a private directory, the simulator started and stopped by its
// process id, and the instruments' command records read back. Each test
// runs in a network namespace of its own (instruments bind port 111 and the
// engine 6062, so no two tests may share one).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/engine_process.h"

namespace simharness {

inline bool enterFreshNetworkNamespace() { return enterPrivateNetwork(); }

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A JSON string literal for text (quotes and control bytes escaped).
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Starts a program and waits until its console shows the text (or it ends).
// The console file is emptied first, so a previous run's lines never count.
// The bound only keeps a broken program from hanging the test.
inline bool startAndWaitFor(ChildProcess* child, const std::vector<std::string>& argv, const std::string& logPath,
                            const std::string& text, int boundMs = 20000) {
  writeFile(logPath, "");
  if (!child->start(argv, logPath)) return false;
  for (int waited = 0; waited < boundMs; waited += 5) {
    if (child->output().find(text) != std::string::npos) return true;
    siginfo_t ended{};  // looked at without reaping: the child's own stop() does that
    if (waitid(P_PID, static_cast<id_t>(child->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == child->pid()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The simulated instruments of one test.
class SimBench {
 public:
  SimBench() : dir_(makeTempDir("quorin-instr")) {}
  ~SimBench() {
    sim_.stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string analyzerRecord() const { return path("analyzer.rec"); }
  std::string generatorRecord() const { return path("generator.rec"); }

  // Starts the simulator with the given "instruments" members, written as
  // JSON object bodies (without the braces); the records are added here.
  bool start(const std::string& analyzerBody, const std::string& generatorBody = "") {
    std::string instruments;
    if (!analyzerBody.empty()) {
      instruments += "\"analyzer\": {\"record\": " + jsonString(analyzerRecord()) + ", " + analyzerBody + "}";
    }
    if (!generatorBody.empty()) {
      if (!instruments.empty()) instruments += ", ";
      instruments += "\"generator\": {\"record\": " + jsonString(generatorRecord()) + ", " + generatorBody + "}";
    }
    return startScenario("{\"instruments\": {" + instruments + "}}");
  }

  bool startScenario(const std::string& scenario) {
    sim_.stop();
    std::remove(analyzerRecord().c_str());
    std::remove(generatorRecord().c_str());
    writeFile(path("scenario.json"), scenario);
    return startAndWaitFor(&sim_, {QUORIN_BENCHSIM_BIN, path("scenario.json")}, path("benchsim.log"),
                           "benchsim: ready");
  }

  void stop() { sim_.stop(); }
  // Empties the records in place (the simulator appends to them).
  void clearRecords() const {
    writeFile(analyzerRecord(), "");
    writeFile(generatorRecord(), "");
  }
  std::string log() const { return sim_.output(); }

  // Every line the analyzer / generator recorded, link events ("@...") included.
  std::vector<std::string> analyzerLines() const { return readLines(analyzerRecord()); }
  std::vector<std::string> generatorLines() const { return readLines(generatorRecord()); }
  // The commands alone.
  std::vector<std::string> analyzerCommands() const { return withoutLinks(analyzerLines()); }
  std::vector<std::string> generatorCommands() const { return withoutLinks(generatorLines()); }

  static std::vector<std::string> withoutLinks(const std::vector<std::string>& lines) {
    std::vector<std::string> commands;
    for (const std::string& line : lines) {
      if (line.empty() || line[0] != '@') commands.push_back(line);
    }
    return commands;
  }

 private:
  std::string dir_;
  ChildProcess sim_;
};

}  // namespace simharness
