// Station overhead: what quorin-station costs on top of the requests it
// sends. Two comparisons, each against the same requests sent by a bare
// client in the same run (the shared UI client library alone: request,
// acknowledge, polls, final line - no sequence, no judging, no store, no
// console):
//   1. 200 quick steps ("version") through quorin-station, the whole
//      program from start to exit (parsing, store, printing included);
//      target at most 1.2 times the bare client's 200 requests;
//   2. the demo sequence's unit on the simulated bench; target at most
//      1.02 times the bare client's wall time (skipped with "quick").
// Everything runs in a private network namespace (needs root); each demo
// unit gets a fresh bench and engine, since the bench's RF fixture moves
// its cable per run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "uiclient/ui_client.h"

namespace {

constexpr int kQuickSteps = 200;
constexpr int kQuickRounds = 5;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Request {
  std::string command;
  double timeoutSeconds;
};

// The requests of a sequence file as the station would send them: commands
// with the variables given, in setup, unit, cleanup order.
std::vector<Request> demoRequests(const std::string& cal, const std::string& loaded) {
  std::vector<Request> requests;
  std::string text = bench::readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/sequences/demo.json");
  // The demo file keeps one step per line or per few lines; its commands
  // are the "command" members in order, each with the step's timeout.
  size_t at = 0;
  while ((at = text.find("\"command\": \"", at)) != std::string::npos) {
    at += 12;
    size_t end = text.find('"', at);
    std::string command = text.substr(at, end - at);
    size_t stepEnd = text.find('}', end);
    size_t timeoutAt = text.find("\"timeout\": ", end);
    double timeout =
        timeoutAt != std::string::npos && timeoutAt < stepEnd ? std::stod(text.substr(timeoutAt + 11)) : 30.0;
    auto replace = [&](const std::string& from, const std::string& to) {
      size_t v = command.find(from);
      if (v != std::string::npos) command.replace(v, from.size(), to);
    };
    replace("${target}", "127.0.0.2");
    replace("${sn}", "QB-A100-0001");
    replace("${calFile}", cal);
    replace("${loadedFile}", loaded);
    replace("${appMd5}", "0123456789abcdef0123456789abcdef");
    replace("${appUrl}", "http://127.0.0.1/app.img");
    requests.push_back({command, timeout});
    at = end;
  }
  return requests;
}

// Sends the requests one after another through the UI client library;
// false when one did not end OK.
bool bareClient(const std::vector<Request>& requests, const std::string& tagPrefix) {
  sockaddr_in engine{};
  uiclient::resolveHost("127.0.0.1", uiclient::kDefaultUiPort, &engine);
  uiclient::Session session;
  std::string error;
  if (!session.open(engine, &error)) return false;
  int n = 0;
  for (const Request& r : requests) {
    uiclient::Request request =
        uiclient::makeRequest(tagPrefix + std::to_string(++n), uiclient::splitWords(r.command), r.timeoutSeconds);
    if (session.exchange(request, nullptr).outcome != uiclient::Outcome::Ok) {
      fprintf(stderr, "bare client: '%s' did not end OK\n", r.command.c_str());
      return false;
    }
  }
  return true;
}

int runStation(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> argv = {QUORIN_STATION_BIN, "run"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = bench::spawnProgram(argv, output);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool quickSteps(const std::string& dir) {
  std::string sequence = dir + "/quick.json";
  {
    std::ofstream out(sequence);
    out << "{\"name\": \"quick\", \"version\": \"1\", \"unit\": [";
    for (int i = 0; i < kQuickSteps; ++i) {
      out << (i ? ", " : "") << "{\"name\": \"version " << i
          << "\", \"command\": \"version\", \"reply\": \"9.du63175\"}";
    }
    out << "]}";
  }
  pid_t engine = bench::spawnProgram({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine-quick.out");
  bench::UiClient probe;
  if (!probe.waitUntilAnswering()) return false;
  std::vector<Request> requests(kQuickSteps, Request{"version", 30});
  // The same run without records: how much of the station's time is its
  // one transaction per step.
  std::string noRecords = bench::readWhole(dir + "/fab.cfg");
  noRecords.insert(noRecords.find('{') + 1, "\"resultsDb\": \"\",");
  std::ofstream(dir + "/no-records.cfg") << noRecords;
  std::vector<double> bare, station, unrecorded, startUp;
  for (int round = 0; round < kQuickRounds; ++round) {
    Clock::time_point start = Clock::now();
    if (!bareClient(requests, "b" + std::to_string(round) + "-")) return false;
    bare.push_back(secondsSince(start));
    start = Clock::now();
    int status = runStation({"--sequence", sequence, "--sn", "QB-" + std::to_string(round), "--db", dir + "/results.db",
                             "--operator", "bench"},
                            dir + "/station-quick.out");
    station.push_back(secondsSince(start));
    if (status != 0) {
      fprintf(stderr, "station exited %d\n%s", status, bench::readWhole(dir + "/station-quick.out").c_str());
      return false;
    }
    start = Clock::now();
    runStation({"--sequence", sequence, "--sn", "QB-" + std::to_string(round), "--config", dir + "/no-records.cfg"},
               "/dev/null");
    unrecorded.push_back(secondsSince(start));
    // Starting the program and reading the file, no request sent.
    start = Clock::now();
    pid_t check = bench::spawnProgram({QUORIN_STATION_BIN, "check", "--sequence", sequence}, "/dev/null");
    waitpid(check, nullptr, 0);
    startUp.push_back(secondsSince(start));
  }
  bench::stopPrograms({engine});
  double ratio = median(station) / median(bare);
  printf("%d version steps: bare client %.1f ms, quorin-station %.1f ms (medians of %d): %.2fx (target <= 1.20x) %s\n",
         kQuickSteps, median(bare) * 1000, median(station) * 1000, kQuickRounds, ratio, ratio <= 1.2 ? "ok" : "MISSED");
  printf(
      "  of which: program start and file check %.1f ms; the run without records %.1f ms (%.2fx); the rest is\n"
      "  the store's one transaction per step\n",
      median(startUp) * 1000, median(unrecorded) * 1000, median(unrecorded) / median(bare));
  return true;
}

// One demo unit on a fresh bench and engine, by the bare client or by the
// station; its wall time in seconds, negative when it did not pass.
double demoUnit(const std::string& dir, bool throughStation) {
  pid_t bench =
      bench::spawnProgram({QUORIN_BENCHSIM_BIN, std::string(QUORIN_SOURCE_DIR) + "/tools/benchsim/scenarios/demo.json"},
                          dir + "/bench.out");
  if (!bench::waitForBenchReady(dir + "/bench.out", 30000)) return -1;
  pid_t engine = bench::spawnProgram({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine-demo.out");
  bench::UiClient probe;
  if (!probe.waitUntilAnswering()) return -1;
  std::string cal = dir + "/rssi.cal";
  std::string loaded = dir + "/rssi.loaded";
  double seconds = -1;
  Clock::time_point start = Clock::now();
  if (throughStation) {
    int status = runStation(
        {"--sequence", std::string(QUORIN_SOURCE_DIR) + "/config/sequences/demo.json", "--sn", "QB-A100-0001", "--db",
         dir + "/results.db", "--operator", "bench", "--var", "calFile=" + cal, "--var", "loadedFile=" + loaded},
        dir + "/station-demo.out");
    if (status == 0) seconds = secondsSince(start);
    if (status != 0) fprintf(stderr, "%s", bench::readWhole(dir + "/station-demo.out").c_str());
  } else if (bareClient(demoRequests(cal, loaded), "d")) {
    seconds = secondsSince(start);
  }
  bench::stopPrograms({engine, bench});
  return seconds;
}

int run(bool quickOnly) {
  char pattern[] = "/tmp/station-overhead-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  if (!bench::writeStationConfig(dir)) return 1;
  std::string record(48, '\0');
  record[0] = 1;
  record[4] = 16;
  record.replace(8, 4, "rssi");
  std::ofstream(dir + "/rssi.cal", std::ios::binary) << record;
  if (!quickSteps(dir)) return 1;
  if (quickOnly) return 0;
  double bare = demoUnit(dir, false);
  double station = demoUnit(dir, true);
  if (bare <= 0 || station <= 0) {
    fprintf(stderr, "a demo unit did not pass (bare %.1f s, station %.1f s)\n", bare, station);
    return 1;
  }
  double ratio = station / bare;
  printf("demo unit: bare client %.2f s, quorin-station %.2f s: %.3fx (target <= 1.02x) %s\n", bare, station, ratio,
         ratio <= 1.02 ? "ok" : "MISSED");
  (void)!system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

}  // namespace

// "station_overhead quick" measures the quick steps only.
int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!bench::enterPrivateNetwork()) {
    fprintf(stderr, "station_overhead: needs root for a private network namespace\n");
    return 1;
  }
  return run(argc > 1 && std::string(argv[1]) == "quick");
}
