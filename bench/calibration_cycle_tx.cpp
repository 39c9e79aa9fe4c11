// Transmit calibration cycle: for each TX calibration (TSSI A and B, channel
// power A and B), the wall time of one run through the real engine against
// the simulated bench, divided by the floor that the calibration's own waits
// impose: the first tick, eleven ticks before every observation (the wait
// "after 10 ticks" ends on the eleventh, in open loop before each analyzer
// reading and in closed loop before each statistics query) and the tick
// that ends the task, at 10 ms a tick. The observations are counted from the
// task's run log, so the floor is what this very run had to wait; the 5 s
// stability window is inside it, as the observations that fill it. Target:
// at most 1.05 for every calibration.
//
// A channel-power reading pauses 10 ms inside each of its exchanges (one,
// or three with the neighbours) before it reads the analyzer, and that
// pause blocks the loop: a closed-loop observation with neighbours cannot
// take less than ten tick waits and three pauses. The table shows the ratio
// against the tick floor alone and against the floor with those pauses.
//
// The engine and the bench run in a private network namespace made by a
// child process, so nothing leaves it. Not a test: prints its table.
//
// kTxCalibrations and measureTxCalibrations are the rows another cycle
// program can take over; main prints them on their own.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct TxCalibration {
  const char* name;
  const char* request;  // without the tag
};

const TxCalibration kTxCalibrations[] = {
    {"tssiA", "measure tssiA 5180 20"},
    {"tssiB", "measure tssiB 5180 20 2 12 400 11 11"},
    {"tssiChPA", "measure tssiChPA 5180 20"},
    {"tssiChPB", "measure tssiChPB 5180 20 2 12 400 11 11"},
};

struct TxCycle {
  double wallMs;
  long floorTicks;
  long pausesBeyondTicks;  // 10 ms channel-power pauses beyond the eleventh tick
  std::string reply;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

// Observations in a run log: one "got ACPower" line each.
long countObservations(const std::string& log) {
  long count = 0;
  for (size_t at = log.find("got ACPower ("); at != std::string::npos; at = log.find("got ACPower (", at + 1)) ++count;
  return count;
}

// Channel-power observations that read the neighbours too (their lower and
// upper values are logged; without neighbours both show as zero): two more
// exchanges, each with its 10 ms pause.
long countNeighbourReadings(const std::string& log) {
  long count = 0;
  for (size_t at = log.find("got ACPower ("); at != std::string::npos; at = log.find("got ACPower (", at + 1)) {
    size_t end = log.find(')', at);
    if (end != std::string::npos && log.compare(end - 17, 17, "0.000000 0.000000") != 0) ++count;
  }
  return count;
}

// Runs every calibration once through the engine (inside the caller's
// namespace, engine and bench started here); false when one did not end.
bool measureTxCalibrations(const std::string& dir, std::vector<TxCycle>* cycles) {
  std::string config = readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  size_t at = config.find("\"logDir\": \"../logs\"");
  size_t named = config.find("\"resultsDb\": \"../logs/results.db\",");
  if (at == std::string::npos || named == std::string::npos) return false;
  config.erase(named, strlen("\"resultsDb\": \"../logs/results.db\","));
  config.replace(at, strlen("\"logDir\": \"../logs\""), "\"logDir\": \"" + dir + "\"");
  std::ofstream(dir + "/fab.cfg") << config;
  std::ofstream(dir + "/scenario.json")
      << "{\"seed\": 3, \"devices\": [{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\"}], "
         "\"instruments\": {\"analyzer\": {\"address\": \"127.0.0.10\"}}}";
  pid_t bench = spawn({QUORIN_BENCHSIM_BIN, dir + "/scenario.json"}, dir + "/bench.out");
  for (int i = 0; i < 300 && readWhole(dir + "/bench.out").find("benchsim: ready") == std::string::npos; ++i) {
    usleep(10000);
  }
  pid_t engine = spawn({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine.out");
  Ui ui;
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    ui.send("v version");
    answer = ui.receive(100);
  }
  ui.receive(100);
  bool ok = ui.ask("a add 127.0.0.2", 5000) == "a OK 127.0.0.2";
  int n = 0;
  for (const TxCalibration& c : kTxCalibrations) {
    if (!ok) break;
    std::string tag = "x" + std::to_string(++n);
    auto a = Clock::now();
    std::string reply = ui.ask(tag + " " + c.request, 120000);
    auto b = Clock::now();
    if (reply.rfind(tag + " OK ", 0) != 0) {
      fprintf(stderr, "%s: unexpected reply '%s'\n", c.name, reply.c_str());
      ok = false;
      break;
    }
    usleep(100000);  // the engine closes the log just after the reply
    TxCycle cycle;
    cycle.wallMs = std::chrono::duration<double, std::milli>(b - a).count();
    std::string log = readWhole(dir + "/" + tag + ".log");
    cycle.floorTicks = 1 + 11 * countObservations(log) + 1;
    cycle.pausesBeyondTicks = strncmp(c.name, "tssiChP", 7) == 0 ? 2 * countNeighbourReadings(log) : 0;
    cycle.reply = reply;
    cycles->push_back(cycle);
  }
  kill(engine, SIGTERM);
  kill(bench, SIGTERM);
  waitpid(engine, nullptr, 0);
  waitpid(bench, nullptr, 0);
  return ok;
}

int childMain(const std::string& dir) {
  if (unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) return 2;
  std::vector<TxCycle> cycles;
  if (!measureTxCalibrations(dir, &cycles)) return 3;
  std::ofstream out(dir + "/cycles.txt");
  for (const TxCycle& c : cycles) out << c.wallMs << " " << c.floorTicks << " " << c.pausesBeyondTicks << "\n";
  return 0;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quorin-bench-txcycle-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  pid_t child = fork();
  if (child == 0) _exit(childMain(dir));
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "calibration run failed (status %d; needs root for a network namespace); see %s\n", status,
            dir.c_str());
    return 1;
  }
  std::istringstream in(readWhole(dir + "/cycles.txt"));
  printf("%-11s %10s %7s %10s %7s %9s %12s\n", "calibration", "wall (ms)", "ticks", "floor (ms)", "ratio", "+ pauses",
         "ratio incl.");
  bool within = true;
  for (const TxCalibration& c : kTxCalibrations) {
    double wall = 0;
    long ticks = 0;
    long pauses = 0;
    if (!(in >> wall >> ticks >> pauses)) return 1;
    double floorMs = static_cast<double>(ticks) * kTickMs;
    double withPauses = floorMs + static_cast<double>(pauses) * kTickMs;
    within = within && wall / withPauses <= 1.05;
    printf("%-11s %10.1f %7ld %10.1f %7.3f %9ld %12.3f\n", c.name, wall, ticks, floorMs, wall / floorMs, pauses,
           wall / withPauses);
  }
  printf("target: every ratio (with the channel-power pauses) at most 1.05 -- %s\n", within ? "met" : "NOT met");
  std::string command = "rm -rf " + dir;
  if (system(command.c_str()) != 0) return 1;
  return 0;
}
