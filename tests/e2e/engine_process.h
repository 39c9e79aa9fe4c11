// Support for end-to-end tests: a private network namespace per test, and
// the engine (or any program) as a child process whose console is captured
// in a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_network.h"

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with stdout and stderr going to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(SIGKILL); }

  bool start(const std::vector<std::string>& argv, const std::string& outputPath) {
    output_ = outputPath;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Sends the signal and waits; returns the exit status (or 128+signal).
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    return wait();
  }

  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  std::string output() const { return readWholeFile(output_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

// A UI client socket on loopback talking to the engine's port.
class UiClient {
 public:
  explicit UiClient(const char* host = "127.0.0.1", int port = 6062) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    engine_.sin_family = AF_INET;
    engine_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &engine_.sin_addr);
  }
  ~UiClient() { close(fd_); }
  void send(const std::string& text) {
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&engine_), sizeof(engine_));
  }
  // One reply datagram, or "" when none arrives within the generous limit
  // (a missing reply is a failure, so the limit only bounds a broken run).
  std::string receive(int timeoutMs = 20000) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Sends and waits until the engine answers (it may still be starting).
  std::string sendUntilAnswered(const std::string& text, int attempts = 100) {
    for (int i = 0; i < attempts; ++i) {
      send(text);
      std::string r = receive(200);
      if (!r.empty()) return r;
    }
    return "";
  }

 private:
  int fd_;
  sockaddr_in engine_{};
};

inline std::string makeTempDir(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// The bundled station configuration as it ships, but with its run logs and
// results store (relative to the configuration, "../logs") in dir: an engine
// started on the bundled file itself writes into the source tree's logs/,
// where make demo's uplink would later ship a test's task rows as a
// station's. Returns the copy's path ("" when a place was not found).
inline std::string privateStationConfig(const std::string& dir) {
  std::string config = readWholeFile(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  const std::string logDir = "\"logDir\": \"../logs\"";
  const std::string resultsDb = "\"resultsDb\": \"../logs/results.db\"";
  size_t logAt = config.find(logDir);
  size_t dbAt = config.find(resultsDb);
  if (logAt == std::string::npos || dbAt == std::string::npos) return "";
  config.replace(dbAt, resultsDb.size(), "\"resultsDb\": \"" + dir + "/results.db\"");
  config.replace(config.find(logDir), logDir.size(), "\"logDir\": \"" + dir + "\"");
  std::string path = dir + "/fab.cfg";
  std::ofstream(path) << config;
  return path;
}
