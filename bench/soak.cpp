// Soak: the engine under a long run of work with faults injected, watched
// for what a months-long run would show first - memory that keeps growing,
// descriptors that leak, requests that go unanswered.
//
//  - 100 000 UI requests: "version", progress queries, unknown commands and
//    oversized junk, each waited for until its final line;
//  - 10 000 device tasks (identity reads and a factory self-test) on
//    simulated devices that duplicate or replay their answers, a few on
//    devices whose answers come out of order, cut short or wrongly sealed,
//    or stop altogether (those end in their time-outs), the rest on a
//    healthy device;
//  - 1 000 logins with fresh device keys: "check target" finds the device
//    by mDNS, through a small storm of foreign records, and logs in anew;
//    the device makes a new key pair for every handshake.
// The engine's resident memory and open descriptors are read from /proc
// before, between and after the phases.
//
// Everything runs in a private network namespace made by a child process
// (loopback and a veth pair inside it), so the fixed ports are free and no
// traffic leaves it. Needs root. Takes several minutes; "soak 10" runs a
// tenth of every count for a quick look.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

constexpr int kUiRequests = 100000;
constexpr int kDeviceTasks = 10000;
constexpr int kLogins = 1000;
// "soak N" runs a N-th of each count: a quick look, not the figures.
int gScale = 1;
constexpr const char* kVersionReply = "OK 9.du63175";
constexpr const char* kCpuId = "0c1d2e3f405162738495a6b7";
constexpr const char* kBoardSn = "QB-A100-0001";

using Clock = std::chrono::steady_clock;

struct Usage {
  long rssKb;
  int descriptors;
};

Usage usageOf(pid_t pid) {
  Usage usage{-1, 0};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKb = strtol(line.c_str() + 6, nullptr, 10);
  }
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) usage.descriptors += entry->d_name[0] != '.';
    closedir(dir);
  }
  return usage;
}

void report(const char* when, pid_t engine) {
  Usage u = usageOf(engine);
  printf("  %-34s RSS %6ld kB, %3d open descriptors\n", when, u.rssKb, u.descriptors);
  fflush(stdout);
}

// The engine's UI port as the soak uses it: every request in a session of
// its own, answered by its final line.
class Ui {
 public:
  // The final line for this session (any line but its acknowledge and any
  // line of an earlier session), or "" when none came in time.
  std::string finalLine(const std::string& session, int timeoutMs) {
    const std::string ack = session + " ACK";
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return "";
      std::string line = client_.receive(left);
      if (line.empty() || line == ack || line.compare(0, session.size() + 1, session + " ") != 0) continue;
      return line.substr(session.size() + 1);
    }
  }
  std::string ask(const std::string& session, const std::string& command, int timeoutMs = 20000) {
    client_.send(session + " " + command);
    return finalLine(session, timeoutMs);
  }

 private:
  bench::UiClient client_;
};

struct Tally {
  int sent = 0;
  int answered = 0;  // a final line came
  int expected = 0;  // and it was the expected one
};

void printTally(const char* what, const Tally& t, double seconds) {
  printf("  %-34s %6d sent, %6d answered, %6d as expected (%.0f s)\n", what, t.sent, t.answered, t.expected, seconds);
  fflush(stdout);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void uiPhase(Ui* ui) {
  const std::string junk(3000, 'j');
  Tally t;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kUiRequests / gScale; ++i) {
    std::string s = "u" + std::to_string(i);
    std::string command;
    std::string expected;
    switch (i % 10) {
      case 7:
        command = "?";
        expected = "OK ";
        break;
      case 8:
        command = "frobnicate now";
        expected = "NAK unknown command 'frobnicate'";
        break;
      case 9:
        command = junk;
        expected = "NAK unknown command '" + junk.substr(0, 63) + "'";
        break;
      default:
        command = "version";
        expected = kVersionReply;
    }
    ++t.sent;
    std::string reply = ui->ask(s, command, 2000);
    t.answered += !reply.empty();
    t.expected += reply == expected;
  }
  printTally("UI requests:", t, secondsSince(start));
}

struct DeviceRun {
  const char* address;  // "" for the device "check target" finds
  const char* fault;
  int tasks;
};

// Each task's reply, as the fault makes it: the answering faults must not
// change a reply; a request whose answer never arrives whole ends in its
// time-out.
std::string expectedReply(const char* fault, const char* command, int taskOnDevice) {
  bool lost = strcmp(fault, "truncate") == 0 || strcmp(fault, "badSeal") == 0 || strcmp(fault, "silent") == 0 ||
              (strcmp(fault, "reorder") == 0 && taskOnDevice % 2 == 0);
  if (strcmp(command, "gpio") == 0) return lost ? "ERR FAC SIP测试超时，设备无响应" : "OK OK";
  if (lost) return "ERR TIMEOUT";
  return strcmp(command, "cpuid") == 0 ? std::string("OK ") + kCpuId : std::string("OK ") + kBoardSn;
}

void devicePhase(Ui* ui) {
  // Tasks whose answers get lost cost their 3 s time-out each: few of them.
  const int tasks = kDeviceTasks / gScale;
  const DeviceRun runs[] = {
      {"127.0.0.3", "duplicate", tasks * 2 / 5},
      {"127.0.0.4", "replay", tasks * 2 / 5},
      {"127.0.0.5", "reorder", 10},
      {"127.0.0.6", "truncate", 5},
      {"127.0.0.7", "badSeal", 5},
      {"127.0.0.8", "silent", 5},
      {"", "none", tasks - 2 * (tasks * 2 / 5) - 25},
  };
  const char* const commands[] = {"cpuid", "getsn board", "gpio"};
  Tally t;
  int n = 0;
  Clock::time_point start = Clock::now();
  for (const DeviceRun& run : runs) {
    std::string s = "d" + std::to_string(n);
    std::string selected = run.address[0] != '\0' ? ui->ask(s + "a", std::string("add ") + run.address)
                                                  : ui->ask(s + "a", "check target", 60000);
    if (selected.rfind("OK ", 0) != 0) printf("  selecting the %s device failed: %s\n", run.fault, selected.c_str());
    // Only the property reads travel sealed: a wrong seal spoils nothing else.
    int commandCount = strcmp(run.fault, "badSeal") == 0 ? 2 : 3;
    for (int i = 0; i < run.tasks; ++i, ++n) {
      const char* command = commands[i % commandCount];
      ++t.sent;
      std::string reply = ui->ask("d" + std::to_string(n), command);
      t.answered += !reply.empty();
      bool expected = reply == expectedReply(run.fault, command, i);
      t.expected += expected;
      if (!expected && t.sent - t.expected <= 5) {
        printf("  %s task %d (%s): '%s'\n", run.fault, i, command, reply.c_str());
      }
    }
  }
  printTally("device tasks:", t, secondsSince(start));
}

void loginPhase(Ui* ui, pid_t engine) {
  Tally t;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kLogins / gScale; ++i) {
    ++t.sent;
    std::string reply = ui->ask("l" + std::to_string(i), "check target", 60000);
    t.answered += !reply.empty();
    t.expected += reply == "OK 10.77.0.2";
    if (i + 1 == 10 || i + 1 == 50 || i + 1 == 100 || i + 1 == 500) {
      std::string when = "after " + std::to_string(i + 1) + " logins:";
      report(when.c_str(), engine);
    }
  }
  printTally("logins with fresh device keys:", t, secondsSince(start));
}

std::string device(const char* address, const char* extra) {
  return std::string(R"({"address": ")") + address + R"(", "boardSn": ")" + kBoardSn +
         R"(", "deviceSn": "QD-9-0007", "cpuId": ")" + kCpuId + "\"" + extra + "}";
}

int soak() {
  if (!bench::addVethPair("sa", "10.77.0.1/24", "sb", "10.77.0.2/24")) {
    fprintf(stderr, "soak: cannot make the veth pair\n");
    return 1;
  }
  char dir[] = "/tmp/quorin-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string scenario = std::string(dir) + "/scenario.json";
  std::ofstream(scenario) << R"({"seed": 11, "mdnsStorm": {"interface": "10.77.0.1", "datagrams": 5, "records": 20},
    "devices": [)" << device("10.77.0.2", R"(, "mdnsName": "VM-SOAK")")
                          << ", " << device("127.0.0.3", R"(, "taskFault": "duplicate")") << ", "
                          << device("127.0.0.4", R"(, "taskFault": "replay")") << ", "
                          << device("127.0.0.5", R"(, "taskFault": "reorder")") << ", "
                          << device("127.0.0.6", R"(, "taskFault": "truncate")") << ", "
                          << device("127.0.0.7", R"(, "taskFault": "badSeal")") << ", "
                          << device("127.0.0.8", R"(, "taskFault": "silent")") << "]}";
  // The consoles go to /dev/null: a soak's console is many megabytes.
  pid_t benchsim = bench::spawnProgram({QUORIN_BENCHSIM_BIN, scenario}, "/dev/null");
  usleep(500000);
  // The engine's run logs go to the soak's own directory, not the tree's.
  if (!bench::writeStationConfig(dir)) {
    fprintf(stderr, "soak: the example configuration no longer has the lines the soak rewrites\n");
    return 1;
  }
  pid_t engine = bench::spawnProgram({QUORIN_BIN, std::string(dir) + "/fab.cfg"}, "/dev/null");
  Ui ui;
  std::string first;
  for (int i = 0; i < 100 && first.empty(); ++i) first = ui.ask("w" + std::to_string(i), "version", 200);
  if (first != kVersionReply) {
    fprintf(stderr, "soak: the engine does not answer\n");
    kill(engine, SIGKILL);
    kill(benchsim, SIGKILL);
    return 1;
  }
  printf("soak of the engine (pid %d)\n", engine);
  report("at start:", engine);
  uiPhase(&ui);
  report("after the UI requests:", engine);
  devicePhase(&ui);
  report("after the device tasks:", engine);
  loginPhase(&ui, engine);
  report("after the logins:", engine);
  std::string last = ui.ask("z", "version", 2000);
  printf("  engine still answers \"version\": %s\n", last == kVersionReply ? "yes" : "NO");
  bench::stopPrograms({engine, benchsim});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return last == kVersionReply ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) gScale = atoi(argv[1]) > 0 ? atoi(argv[1]) : 1;
  int st = bench::runInChild([] {
    if (!bench::enterPrivateNetwork()) {
      perror("soak: private network namespace (needs root)");
      return 2;
    }
    return soak();
  });
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
