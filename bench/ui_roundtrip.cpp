// UI round trip: how long the station waits for the engine's answer to a
// simple request, against the floor the machine itself sets - a bare UDP echo
// server on the same loopback, measured in the same run. Also the engine's
// CPU use and wake-ups while idle, where it should only wait.
//
// It runs twice: unpinned, as a station runs it (engine, echo servers and
// client wherever the scheduler puts them), and pinned to one core. An engine
// that wakes on its own timer tends to keep to its own core, so unpinned each
// request can pay a wake-up across cores that pinned hides; reporting both
// keeps that from hiding again.
//
// Each run is in a private network namespace made by a child process, so
// the engine's fixed port 6062 is free and no traffic leaves the namespace.
// Targets, both ways: engine p50 no more than 1.6 times the p50 of the echo
// with an acknowledge first; idle CPU at most 0.05 % of one core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kRequests = 10000;
constexpr int kWarmUp = 500;
constexpr int kBlock = 1000;  // engine and echo alternate in blocks, so drift hits both alike
constexpr int kEnginePort = 6062;
constexpr int kEchoPort = 6063;
constexpr int kEchoAckPort = 6064;
constexpr int kIdleSeconds = 10;
constexpr const char kRequest[] = "b version";
constexpr const char kFinalReply[] = "b OK 9.du63175";

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The floor: receive a datagram, send it back, nothing else. With
// `acknowledge`, send "b ACK" first - the shape of the engine's answer, so
// the protocol's own cost can be told apart from the engine's.
pid_t startEchoServer(int port, bool acknowledge) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    perror("echo bind");
    return -1;
  }
  pid_t pid = fork();
  if (pid != 0) {
    close(fd);
    return pid;
  }
  char buf[2048];
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    if (acknowledge) sendto(fd, "b ACK", 5, 0, reinterpret_cast<sockaddr*>(&peer), len);
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

pid_t startEngine() {
  // The console goes nowhere: the benchmark times the engine, not a terminal.
  return bench::spawnProgram({QUORIN_BIN, std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg"}, "/dev/null");
}

class Client {
 public:
  Client() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Client() { close(fd_); }

  // Sends the request and waits for the reply equal to `final`; returns the
  // elapsed microseconds, or a negative value when it never came.
  double roundTrip(const sockaddr_in& to, const char* final) {
    Clock::time_point start = Clock::now();
    sendto(fd_, kRequest, sizeof(kRequest) - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const size_t finalLength = strlen(final);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return -1;
      ssize_t n = recv(fd_, buf_, sizeof(buf_), 0);
      if (n < 0) return -1;
      if (static_cast<size_t>(n) == finalLength && memcmp(buf_, final, finalLength) == 0) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  int fd_;
  char buf_[8192];
};

bool waitForEngine(Client* client, const sockaddr_in& engine) {
  for (int i = 0; i < 100; ++i) {
    if (client->roundTrip(engine, kFinalReply) >= 0) return true;
    usleep(100000);
  }
  return false;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// CPU time of a process so far: utime + stime from /proc/<pid>/stat, in
// clock ticks, and the scheduler's run time in nanoseconds (finer grained).
struct CpuTime {
  long ticks = -1;
  long long runNanos = -1;
};

// Reads the decimal number at text; the next field follows its end.
bool readDecimal(const char*& text, unsigned long long* value) {
  while (*text == ' ') ++text;
  if (*text < '0' || *text > '9') return false;
  *value = 0;
  while (*text >= '0' && *text <= '9') *value = *value * 10 + static_cast<unsigned>(*text++ - '0');
  return true;
}

bool readLine(const char* path, char* line, size_t capacity) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  bool ok = fgets(line, static_cast<int>(capacity), f) != nullptr;
  fclose(f);
  return ok;
}

CpuTime readCpuTime(pid_t pid) {
  CpuTime t;
  char path[64];
  char line[1024];
  formatText(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  // The command name in brackets may hold blanks: count fields from the
  // last ')'. utime and stime are the 12th and 13th fields after it.
  const char* rest = readLine(path, line, sizeof(line)) ? strrchr(line, ')') : nullptr;
  if (rest != nullptr) {
    ++rest;
    for (int field = 0; field < 11 && rest != nullptr; ++field) rest = strchr(rest + 1, ' ');
    unsigned long long utime = 0, stime = 0;
    if (rest != nullptr && readDecimal(rest, &utime) && readDecimal(rest, &stime)) {
      t.ticks = static_cast<long>(utime + stime);
    }
  }
  formatText(path, sizeof(path), "/proc/%d/schedstat", static_cast<int>(pid));
  unsigned long long nanos = 0;
  const char* cursor = line;
  if (readLine(path, line, sizeof(line)) && readDecimal(cursor, &nanos)) t.runNanos = static_cast<long long>(nanos);
  return t;
}

struct Target {
  const char* name;
  sockaddr_in address;
  const char* finalReply;
  std::vector<double> times;
  double p50 = 0;
  double p99 = 0;
};

// Alternates the targets in blocks; false when a reply was lost.
bool measureRoundTrips(Client* client, std::vector<Target>* targets) {
  for (Target& t : *targets) {
    t.times.reserve(kRequests);
    for (int i = 0; i < kWarmUp; ++i) {
      if (client->roundTrip(t.address, t.finalReply) < 0) return false;
    }
  }
  for (int done = 0; done < kRequests; done += kBlock) {
    for (Target& t : *targets) {
      for (int i = 0; i < kBlock; ++i) {
        double us = client->roundTrip(t.address, t.finalReply);
        if (us < 0) return false;
        t.times.push_back(us);
      }
    }
  }
  for (Target& t : *targets) {
    t.p50 = percentile(t.times, 0.50);
    t.p99 = percentile(t.times, 0.99);
  }
  return true;
}

void reportRoundTrips(const std::vector<Target>& targets) {
  const Target& engine = targets[0];
  const Target& echo = targets[1];
  printf("UI round trip, %d \"version\" requests from one socket (send to final OK line), loopback:\n", kRequests);
  for (const Target& t : targets) printf("  %-22s p50 %8.1f us   p99 %8.1f us\n", t.name, t.p50, t.p99);
  printf("  engine / echo          p50 %8.2f      p99 %8.2f\n", engine.p50 / echo.p50, engine.p99 / echo.p99);
  printf("  engine / echo with ACK p50 %8.2f      p99 %8.2f      (target: p50 ratio <= 1.60: %s)\n",
         engine.p50 / targets[2].p50, engine.p99 / targets[2].p99,
         engine.p50 <= 1.6 * targets[2].p50 ? "met" : "NOT met");
}

long voluntarySwitches(pid_t pid) {
  char path[64];
  formatText(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long switches = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) switches = strtol(line + 24, nullptr, 10);
  }
  fclose(f);
  return switches;
}

void reportIdleCpu(pid_t engine) {
  usleep(500000);  // let the last request's work settle
  CpuTime before = readCpuTime(engine);
  long switchesBefore = voluntarySwitches(engine);
  sleep(kIdleSeconds);
  CpuTime after = readCpuTime(engine);
  long switchesAfter = voluntarySwitches(engine);
  double tickRate = static_cast<double>(sysconf(_SC_CLK_TCK));
  double statPercent = 100.0 * static_cast<double>(after.ticks - before.ticks) / tickRate / kIdleSeconds;
  printf("Engine CPU while idle for %d s: %.2f %% of one core (utime+stime, %.0f ticks/s)", kIdleSeconds, statPercent,
         tickRate);
  double runPercent = statPercent;
  if (before.runNanos >= 0 && after.runNanos >= 0) {
    runPercent = 100.0 * static_cast<double>(after.runNanos - before.runNanos) / (kIdleSeconds * 1e9);
    printf(", %.4f %% by scheduler run time", runPercent);
  }
  printf("  (target <= 0.05 %%: %s)\n", runPercent <= 0.05 ? "met" : "NOT met");
  if (switchesBefore >= 0 && switchesAfter >= 0) {
    printf("Engine wake-ups while idle: %.1f a second (voluntary context switches)\n",
           static_cast<double>(switchesAfter - switchesBefore) / kIdleSeconds);
  }
}

// Keeps this process, and everything it starts from now on, on CPU 0.
bool pinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

int runBenchmark() {
  pid_t echo = startEchoServer(kEchoPort, false);
  pid_t echoAck = startEchoServer(kEchoAckPort, true);
  pid_t engine = echo > 0 && echoAck > 0 ? startEngine() : -1;
  int status = 1;
  Client client;
  std::vector<Target> targets;
  targets.push_back(Target{"engine", loopback(kEnginePort), kFinalReply, {}});
  targets.push_back(Target{"bare echo", loopback(kEchoPort), kRequest, {}});
  targets.push_back(Target{"echo with ACK first", loopback(kEchoAckPort), kRequest, {}});
  if (engine < 0) {
    fprintf(stderr, "ui_roundtrip: could not start the servers\n");
  } else if (!waitForEngine(&client, targets[0].address)) {
    fprintf(stderr, "ui_roundtrip: the engine (%s) did not answer\n", QUORIN_BIN);
  } else if (!measureRoundTrips(&client, &targets)) {
    fprintf(stderr, "ui_roundtrip: a reply did not come back\n");
  } else {
    reportRoundTrips(targets);
    fflush(stdout);
    reportIdleCpu(engine);
    status = 0;
  }
  for (pid_t pid : {engine, echo, echoAck}) {
    if (pid <= 0) continue;
    kill(pid, pid == engine ? SIGTERM : SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

}  // namespace

int main() {
  int failed = 0;
  for (bool pinned : {false, true}) {
    printf("\n== %s ==\n", pinned ? "pinned: every process on CPU 0 (taskset -c 0)" : "unpinned, as a station runs it");
    int st = bench::runInChild([pinned] {
      if (!bench::enterPrivateNetwork()) {
        fprintf(stderr, "ui_roundtrip: needs rights for a private network namespace (run as root)\n");
        return 1;
      }
      if (pinned && !pinToOneCore()) {
        perror("ui_roundtrip: sched_setaffinity");
        return 1;
      }
      return runBenchmark();
    });
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) failed = 1;
  }
  return failed;
}
