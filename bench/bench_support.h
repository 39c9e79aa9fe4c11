// Plumbing the benchmark programs share: a private network namespace, child
// programs with their console in a file, whole-file reads, the station
// configuration moved into a temporary directory and a small UDP client of
// the engine's UI port. Header-only, so each bench/*.cpp stays one program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "config/bounded.h"
#include "support/private_network.h"

namespace bench {

// The tests' private network namespace (loopback up, so the engine's fixed
// ports are free and no traffic leaves) and veth pairs. Needs root.
using ::addVethPair;
using ::enterPrivateNetwork;

// Runs `body` in a forked child and returns the child's wait status. The
// child's stdout is flushed before it ends: _exit would drop it.
inline int runInChild(const std::function<int()>& body) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Starts argv[0] with the given arguments, its stdout and stderr in
// `output` (created or truncated; "/dev/null" to drop a console).
inline pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& output) {
  // Built before the fork, so the child only opens, duplicates and execs.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) _exit(127);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
  execv(args[0], args.data());
  _exit(127);
}

// Sends SIGTERM to every process, then waits for each of them.
inline void stopPrograms(std::initializer_list<pid_t> pids) {
  for (pid_t pid : pids)
    if (pid > 0) kill(pid, SIGTERM);
  for (pid_t pid : pids)
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// The whole file, or "" when it cannot be read.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls a console file every 10 ms until the simulated bench has printed
// "benchsim: ready"; false when it has not within `timeoutMs`.
inline bool waitForBenchReady(const std::string& consolePath, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (readWhole(consolePath).find("benchsim: ready") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The example station configuration written to `dir`/fab.cfg with its logs
// in `dir` and without a results store; false when the example no longer
// has the lines this rewrites.
inline bool writeStationConfig(const std::string& dir) {
  std::string config = readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  const std::string logDir = "\"logDir\": \"../logs\"";
  const std::string resultsDb = "\"resultsDb\": \"../logs/results.db\",";
  size_t named = config.find(resultsDb);
  if (named == std::string::npos) return false;
  config.erase(named, resultsDb.size());
  size_t at = config.find(logDir);
  if (at == std::string::npos) return false;
  config.replace(at, logDir.size(), "\"logDir\": \"" + dir + "\"");
  std::ofstream(dir + "/fab.cfg") << config;
  return true;
}

// A station's side of the engine's UI port (UDP 6062 on loopback): one
// datagram is one line.
class UiClient {
 public:
  UiClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    engine_.sin_family = AF_INET;
    engine_.sin_port = htons(6062);
    engine_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UiClient() {
    if (fd_ >= 0) close(fd_);
  }
  UiClient(const UiClient&) = delete;
  UiClient& operator=(const UiClient&) = delete;

  void send(const std::string& text) {
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&engine_), sizeof(engine_));
  }
  // The next line, or "" when none came within `timeoutMs`.
  std::string receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    ssize_t n = recv(fd_, buf_, sizeof(buf_), 0);
    return n > 0 ? std::string(buf_, static_cast<size_t>(n)) : "";
  }
  // Sends the request, then the acknowledge (within 5 s) and the final line
  // (within `timeoutMs`); the final line, "" when either is missing.
  std::string ask(const std::string& text, int timeoutMs = 5000) {
    send(text);
    if (receive(5000).empty()) return "";
    return receive(timeoutMs);
  }
  // Asks "version" until the engine answers (at most about 10 s) and
  // swallows the rest of that answer; false when it never did.
  bool waitUntilAnswering() {
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      send("v version");
      answer = receive(100);
    }
    receive(100);
    return !answer.empty();
  }

 private:
  int fd_;
  sockaddr_in engine_{};
  char buf_[8192];
};

}  // namespace bench
