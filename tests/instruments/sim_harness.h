// Runs quorin-benchsim's simulated instruments for a test: a fresh network
// namespace of the test's own (instruments bind port 111 and the engine
// 6062, so no two tests may share one), a scenario written to a private
// directory, the simulator started and stopped by its process id, and the
// instruments' command records read back.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace simharness {

// Moves the calling process into a new network namespace with loopback up,
// so every 127.x.y.z address is local and every port is free.
inline bool enterFreshNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// A started program whose output goes to a log file; stopped by its pid.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::string& logPath) {
    logPath_ = logPath;
    // Emptied here, not in the child: a waitForLog right after the fork
    // must not find the previous run's lines.
    writeFile(logPath, "");
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that crashed
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Waits until the log holds the text or the program has ended. The bound
  // only keeps a broken program from hanging the test.
  bool waitForLog(const std::string& text, int boundMs = 20000) {
    for (int waited = 0; waited < boundMs; waited += 5) {
      if (readFile(logPath_).find(text) != std::string::npos) return true;
      if (!running()) return readFile(logPath_).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string log() const { return readFile(logPath_); }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// The simulated instruments of one test.
class SimBench {
 public:
  SimBench() {
    char pattern[] = "/tmp/quorin-instr-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
  }
  ~SimBench() {
    sim_.stop();
    std::error_code ignored;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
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
    if (!sim_.start({QUORIN_BENCHSIM_BIN, path("scenario.json")}, path("benchsim.log"))) return false;
    return sim_.waitForLog("benchsim: ready");
  }

  void stop() { sim_.stop(); }
  std::string log() const { return sim_.log(); }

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
  Process sim_;
};

}  // namespace simharness
