// Calibration cycle time on the simulated bench, each calibration against
// the floor its own rules impose: the ticks it must wait (the first
// request's tick, the gaps between statistics queries, the settle time) and
// the stability windows, at 10 ms a tick. Wall time runs from the request's
// datagram to its final reply through the real engine. Target: at most 1.05
// for every calibration (the rest is the engine's and the bench's own work
// and the loop's lateness in waking for each tick).
//
// One row per calibration in kCalibrations; a row names its request, the
// reply that proves the run went the model's way, and its floor in ticks.
// The engine and the bench run in a private network namespace made by a
// child process, so nothing leaves it. Not a test: prints its figures.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/bounded.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTickMs = 10.0;
constexpr int kRuns = 3;  // per calibration; the median is reported

// RSSI: the first tick sends "test_run_rssi"; every query waits 81 ticks
// after the previous answer; the result is returned at the tick after the
// stop's confirmation. On the bench the first reading corrects the power in
// one step; the loop is then stable once 4000 ms have passed since that
// change, i.e. after ceil(4000 / 810) = 5 more queries at 81 ticks each.
constexpr int kRssiQueries = 1 + (4000 + 809) / 810;
constexpr int kRssiFloorTicks = 1 + 81 * kRssiQueries + 1;
// Sensitivity: 51 ticks for the generator to settle, 101 ticks before each
// of the three (goodCount) queries, the result at the next tick.
constexpr int kSenseFloorTicks = 51 + 101 * 3 + 1;

struct Calibration {
  const char* name;
  const char* request;  // without the session tag
  const char* reply;    // the final line's text after "<tag> "
  int floorTicks;
};

const Calibration kCalibrations[] = {
    {"rssiA", "measure rssiA 5180", "OK 2 40", kRssiFloorTicks},
    {"rssiB", "measure rssiB 5500", "OK -1 40", kRssiFloorTicks},
    {"senseA", "measure senseA", "OK -92", kSenseFloorTicks},
    {"senseB", "measure senseB", "OK -92", kSenseFloorTicks},
};
constexpr int kCalibrationCount = sizeof(kCalibrations) / sizeof(kCalibrations[0]);

double millis(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  copyText(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = freopen(output.c_str(), "w", stdout);
    (void)out;
    dup2(1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ui {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in engine{};
  Ui() {
    engine.sin_family = AF_INET;
    engine.sin_port = htons(6062);
    engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Ui() { close(fd); }
  void send(const std::string& text) {
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&engine), sizeof(engine));
  }
  std::string receive(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Acknowledge then final line; "" when either is missing.
  std::string ask(const std::string& text, int timeoutMs) {
    send(text);
    if (receive(5000).empty()) return "";
    return receive(timeoutMs);
  }
};

// The bench: one device whose receiver runs take the cable on path A for
// "rssiA"/"senseA" and on B for the B rows, in the order the rows run.
std::string scenario() {
  std::string runs;
  for (int r = 0; r < kRuns; ++r) {
    for (const Calibration& c : kCalibrations) {
      char path = c.name[strlen(c.name) - 1];
      if (!runs.empty()) runs += ", ";
      runs += std::string("{\"cable\": \"") + path + "\"}";
    }
  }
  return "{\"devices\": [{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\", "
         "\"testAnswers\": {\"*\": \"OK\"}, \"rxRuns\": [" +
         runs + "]}], \"instruments\": {\"generator\": {\"address\": \"127.0.0.11\"}}, \"seed\": 5}";
}

// Runs in the child, inside its own namespace; writes one line per
// calibration ("<median wall ms>") to the result file.
int cycleChild(const std::string& dir) {
  if (unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) return 2;
  std::string config = readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  size_t at = config.find("\"logDir\": \"../logs\"");
  size_t named = config.find("\"resultsDb\": \"../logs/results.db\",");
  if (at == std::string::npos || named == std::string::npos) return 3;
  config.replace(named, strlen("\"resultsDb\": \"../logs/results.db\","), "\"resultsDb\": \"\",");
  at = config.find("\"logDir\": \"../logs\"");
  config.replace(at, strlen("\"logDir\": \"../logs\""), "\"logDir\": \"" + dir + "\"");
  std::ofstream(dir + "/fab.cfg") << config;
  std::ofstream(dir + "/scenario.json") << scenario();
  pid_t bench = spawn({QUORIN_BENCHSIM_BIN, dir + "/scenario.json"}, dir + "/bench.out");
  for (int i = 0; i < 300 && readWhole(dir + "/bench.out").find("benchsim: ready") == std::string::npos; ++i)
    usleep(10000);
  pid_t engine = spawn({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine.out");
  Ui ui;
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    ui.send("v version");
    answer = ui.receive(100);
  }
  ui.receive(100);
  int rc = 4;
  if (ui.ask("a add 127.0.0.2", 10000) == "a OK 127.0.0.2") {
    std::vector<double> samples[kCalibrationCount];
    bool good = true;
    for (int r = 0; r < kRuns && good; ++r) {
      for (int i = 0; i < kCalibrationCount && good; ++i) {
        const Calibration& c = kCalibrations[i];
        std::string tag = "c" + std::to_string(r) + std::to_string(i);
        auto a = Clock::now();
        std::string reply = ui.ask(tag + " " + c.request, 60000);
        auto b = Clock::now();
        if (reply != tag + " " + c.reply) {
          fprintf(stderr, "%s: unexpected reply '%s'\n", c.name, reply.c_str());
          good = false;
        }
        samples[i].push_back(millis(a, b));
      }
    }
    if (good) {
      std::ofstream out(dir + "/cycle.ms");
      for (const auto& s : samples) out << median(s) << "\n";
      rc = 0;
    }
  }
  kill(engine, SIGTERM);
  kill(bench, SIGTERM);
  waitpid(engine, nullptr, 0);
  waitpid(bench, nullptr, 0);
  return rc;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quorin-bench-cycle-XXXXXX";
  std::string dir = mkdtemp(pattern) != nullptr ? pattern : "";
  if (dir.empty()) return 1;
  pid_t child = fork();
  if (child == 0) _exit(cycleChild(dir));
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "calibration run failed (status %d; needs root for a network namespace)\n", status);
    return 1;
  }
  std::ifstream in(dir + "/cycle.ms");
  printf("%-10s %10s %12s %12s %8s\n", "task", "ticks", "floor ms", "wall ms", "ratio");
  bool met = true;
  for (const Calibration& c : kCalibrations) {
    double wall = 0;
    in >> wall;
    double floor = c.floorTicks * kTickMs;
    double ratio = wall / floor;
    met = met && ratio <= 1.05;
    printf("%-10s %10d %12.0f %12.0f %8.3f\n", c.name, c.floorTicks, floor, wall, ratio);
  }
  printf("target: every ratio at most 1.05 (median of %d runs) - %s\n", kRuns, met ? "met" : "NOT met");
  std::string cleanup = "rm -rf '" + dir + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 0;
}
