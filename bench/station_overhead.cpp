// Station overhead: what quorin-station costs on top of the requests it
// sends. Two comparisons, each against the same requests sent in the same
// run by a bare client (bare_ui_client: a program of its own that uses the
// shared UI client library alone - request, acknowledge, polls, final line;
// no sequence, no judging, no store, no console), so both sides pay for
// starting a process:
//   1. 200 quick steps ("version") through quorin-station, the whole
//      program from start to exit (parsing, store, printing included);
//      target at most 1.2 times the bare client's whole program. Shown
//      beside it: the requests alone on each side (the station's from its
//      store, to the millisecond), each side's program start, and the
//      station without records;
//   2. the demo sequence's unit on the simulated bench; target at most
//      1.02 times the bare client's wall time (skipped with "quick").
// Everything runs in a private network namespace (needs root); each demo
// unit gets a fresh bench and engine, since the bench's RF fixture moves
// its cable per run.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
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
constexpr int kQuickRounds = 21;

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

// A program run to its end: wall time and the CPU time it used (user and
// system, all its threads), in seconds, and its exit status (-1 when it
// did not exit).
struct ProgramRun {
  double wall = 0;
  double cpu = 0;
  int status = -1;
};

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& output) {
  ProgramRun run;
  Clock::time_point start = Clock::now();
  pid_t pid = bench::spawnProgram(argv, output);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall = secondsSince(start);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs the bare client program over the requests; false when it did not
// end OK. *onlyRequests: the time its requests took, in seconds.
bool bareClient(const std::vector<Request>& requests, const std::string& dir, const std::string& tagPrefix,
                ProgramRun* run, double* onlyRequests) {
  std::string file = dir + "/bare-requests.txt";
  {
    std::ofstream out(file);
    for (const Request& r : requests) out << r.timeoutSeconds << ' ' << r.command << '\n';
  }
  std::string output = dir + "/bare.out";
  *run = runProgram({BARE_UI_CLIENT_BIN, file, tagPrefix}, output);
  std::string said = bench::readWhole(output);
  size_t at = said.find("requests ");
  if (run->status != 0 || at == std::string::npos) {
    fprintf(stderr, "bare client failed:\n%s", said.c_str());
    return false;
  }
  *onlyRequests = std::stod(said.substr(at + 9)) / 1e6;
  return true;
}

// From the store: the station's first step's start to its last step's end
// in its latest unit, in seconds (the store keeps milliseconds).
double recordedSteps(const std::string& db) {
  sqlite3* handle = nullptr;
  double seconds = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "SELECT max(ended_ms) - min(started_ms) FROM unit_steps WHERE unit_id = (SELECT max(id) FROM units)";
    if (sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      seconds = static_cast<double>(sqlite3_column_int64(s, 0)) / 1000.0;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return seconds;
}

ProgramRun runStation(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> argv = {QUORIN_STATION_BIN, "run"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, output);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Wall times of one side over the rounds, and the CPU time it used.
struct Side {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(const ProgramRun& run) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
  }
};

void printRow(const char* what, const std::vector<double>& bare, const std::vector<double>& station, bool target) {
  double ratio = median(station) / median(bare);
  double bestRatio = least(station) / least(bare);
  printf("  %-28s %7.1f %7.1f   %7.1f %7.1f   %5.2fx %5.2fx", what, median(bare) * 1000, least(bare) * 1000,
         median(station) * 1000, least(station) * 1000, ratio, bestRatio);
  if (target) printf("  (target <= 1.20x) %s", ratio <= 1.2 ? "ok" : "MISSED");
  printf("\n");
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
  // As on a station, the engine records its tasks in the store the
  // station records its units in, and keeps it open: the station is never
  // the store's only user, so it neither starts nor checkpoints its log.
  std::string config = bench::readWhole(dir + "/fab.cfg");
  std::string recorded = config;
  recorded.insert(recorded.find('{') + 1, "\"resultsDb\": \"" + dir + "/results.db\",");
  std::ofstream(dir + "/recorded.cfg") << recorded;
  pid_t engine = bench::spawnProgram({QUORIN_BIN, dir + "/recorded.cfg"}, dir + "/engine-quick.out");
  bench::UiClient probe;
  if (!probe.waitUntilAnswering()) return false;
  std::vector<Request> requests(kQuickSteps, Request{"version", 30});
  // The same run without records: how much of the station's time is its
  // store.
  std::string noRecords = config;
  noRecords.insert(noRecords.find('{') + 1, "\"resultsDb\": \"\",");
  std::ofstream(dir + "/no-records.cfg") << noRecords;
  Side bare, station, unrecorded, startUp, bareStartUp;
  std::vector<double> bareRequests, stationSteps;
  for (int round = 0; round < kQuickRounds; ++round) {
    ProgramRun run;
    double onlyRequests = 0;
    if (!bareClient(requests, dir, "b" + std::to_string(round) + "-", &run, &onlyRequests)) return false;
    bare.add(run);
    bareRequests.push_back(onlyRequests);
    run = runStation({"--sequence", sequence, "--sn", "QB-" + std::to_string(round), "--db", dir + "/results.db",
                      "--operator", "bench"},
                     dir + "/station-quick.out");
    if (run.status != 0) {
      fprintf(stderr, "station exited %d\n%s", run.status, bench::readWhole(dir + "/station-quick.out").c_str());
      return false;
    }
    station.add(run);
    stationSteps.push_back(recordedSteps(dir + "/results.db"));
    unrecorded.add(runStation({"--sequence", sequence, "--sn", "QB-" + std::to_string(round), "--operator", "bench",
                               "--config", dir + "/no-records.cfg"},
                              "/dev/null"));
    // Starting each program and reading its file, no request sent.
    startUp.add(runProgram({QUORIN_STATION_BIN, "check", "--sequence", sequence}, "/dev/null"));
    if (!bareClient({}, dir, "e", &run, &onlyRequests)) return false;
    bareStartUp.add(run);
  }
  bench::stopPrograms({engine});
  printf("%d version steps, %d rounds; ms     bare client      quorin-station    station/bare\n", kQuickSteps,
         kQuickRounds);
  printf("                                 median    best    median    best  median   best\n");
  printRow("whole program, wall", bare.wall, station.wall, true);
  printRow("whole program, CPU", bare.cpu, station.cpu, false);
  printRow("requests only, wall", bareRequests, stationSteps, false);
  printRow("program start, no request", bareStartUp.wall, startUp.wall, false);
  printRow("without records, wall", bare.wall, unrecorded.wall, false);
  printRow("without records, CPU", bare.cpu, unrecorded.cpu, false);
  printf(
      "  (the station's requests from its store, to the millisecond; \"without records\" is\n"
      "  quorin-station with no results store against the same bare client runs)\n");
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
  if (throughStation) {
    ProgramRun run = runStation(
        {"--sequence", std::string(QUORIN_SOURCE_DIR) + "/config/sequences/demo.json", "--sn", "QB-A100-0001", "--db",
         dir + "/results.db", "--operator", "bench", "--var", "calFile=" + cal, "--var", "loadedFile=" + loaded},
        dir + "/station-demo.out");
    if (run.status == 0) seconds = run.wall;
    if (run.status != 0) fprintf(stderr, "%s", bench::readWhole(dir + "/station-demo.out").c_str());
  } else {
    ProgramRun run;
    double onlyRequests = 0;
    if (bareClient(demoRequests(cal, loaded), dir, "d", &run, &onlyRequests)) seconds = run.wall;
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
  auto removeDir = [&] { (void)!system(("rm -rf '" + dir + "'").c_str()); };
  if (!quickSteps(dir)) return 1;
  if (quickOnly) {
    removeDir();
    return 0;
  }
  double bare = demoUnit(dir, false);
  double station = demoUnit(dir, true);
  if (bare <= 0 || station <= 0) {
    fprintf(stderr, "a demo unit did not pass (bare %.1f s, station %.1f s)\n", bare, station);
    return 1;
  }
  double ratio = station / bare;
  printf("demo unit: bare client %.2f s, quorin-station %.2f s: %.3fx (target <= 1.02x) %s\n", bare, station, ratio,
         ratio <= 1.02 ? "ok" : "MISSED");
  removeDir();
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
