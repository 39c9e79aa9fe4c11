// Calibration cycle time on the simulated bench: for each of the eight RF
// calibrations (RSSI, sensitivity, TSSI and TSSI channel power, paths A and
// B), the wall time of one run through the real engine, from the request's
// datagram to its final reply, divided by the floor that the calibration's
// own waits impose at 10 ms a tick. Target: at most 1.05 for every
// calibration; the rest is the engine's and the bench's own work and the
// loop's lateness in waking for each tick.
//
// One row per calibration in kCalibrations: its request, the reply that
// proves the run went the model's way, and how its floor is found. The
// receive calibrations take a fixed number of ticks on this bench; the
// transmit ones take as many observations as their loop needs, so their
// floor is counted from the run's own log. Each calibration runs kRuns
// times and the run with the median ratio is printed.
//
// The engine and the bench run in a private network namespace made by a
// child process, so nothing leaves it. Not a test: prints its table.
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

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTickMs = 10.0;
constexpr int kRuns = 3;  // per calibration; the median is reported

// RSSI: the first tick sends "test_run_rssi"; every query waits 81 ticks
// after the previous answer; the result is returned at the tick after the
// stop's confirmation. On the bench the first reading corrects the power in
// one step; the loop is then stable once 4000 ms have passed since that
// change, i.e. after ceil(4000 / 810) = 5 more queries at 81 ticks each.
constexpr long kRssiQueries = 1 + (4000 + 809) / 810;
constexpr long kRssiFloorTicks = 1 + 81 * kRssiQueries + 1;
// Sensitivity: 51 ticks for the generator to settle, 101 ticks before each
// of the three (goodCount) queries, the result at the next tick.
constexpr long kSenseFloorTicks = 51 + 101 * 3 + 1;

enum class Floor {
  // Ticks known in advance (floorTicks).
  kFixedTicks,
  // TSSI and channel power: the first tick, eleven ticks before every
  // observation (the wait "after 10 ticks" ends on the eleventh, in open
  // loop before each analyzer reading and in closed loop before each
  // statistics query) and the tick that ends the task. The observations are
  // counted from the task's run log, so the floor is what this very run had
  // to wait; the 5 s stability window is inside it, as the observations that
  // fill it.
  kObservationsInLog,
  // As kObservationsInLog, plus the channel-power pauses. A channel-power
  // reading pauses 10 ms inside each of its exchanges (one, or three with
  // the neighbours) before it reads the analyzer, and that pause blocks the
  // loop: an observation with neighbours cannot take less than its tick
  // waits and two more pauses beyond them. Those pauses are waits the task
  // itself makes, so the reported ratio counts them into the floor; the
  // tick-only ratio is printed beside it.
  kObservationsInLogWithPauses,
};

struct Calibration {
  const char* name;
  const char* request;  // without the session tag
  const char* reply;    // the final line's text after "<tag> "
  bool replyIsPrefix;   // true: the reply only has to start with `reply`
  char rxCable;         // receive calibrations: the path the bench's cable is on; 0 otherwise
  Floor floor;
  long floorTicks;  // kFixedTicks only
};

const Calibration kCalibrations[] = {
    {"rssiA", "measure rssiA 5180", "OK 2 40", false, 'A', Floor::kFixedTicks, kRssiFloorTicks},
    {"rssiB", "measure rssiB 5500", "OK -1 40", false, 'B', Floor::kFixedTicks, kRssiFloorTicks},
    {"senseA", "measure senseA", "OK -92", false, 'A', Floor::kFixedTicks, kSenseFloorTicks},
    {"senseB", "measure senseB", "OK -92", false, 'B', Floor::kFixedTicks, kSenseFloorTicks},
    {"tssiA", "measure tssiA 5180 20", "OK ", true, 0, Floor::kObservationsInLog, 0},
    {"tssiB", "measure tssiB 5180 20 2 12 400 11 11", "OK ", true, 0, Floor::kObservationsInLog, 0},
    {"tssiChPA", "measure tssiChPA 5180 20", "OK ", true, 0, Floor::kObservationsInLogWithPauses, 0},
    {"tssiChPB", "measure tssiChPB 5180 20 2 12 400 11 11", "OK ", true, 0, Floor::kObservationsInLogWithPauses, 0},
};
constexpr int kCalibrationCount = sizeof(kCalibrations) / sizeof(kCalibrations[0]);

// One run of one calibration.
struct Cycle {
  double wallMs = 0;
  long floorTicks = 0;
  long pauses = 0;  // 10 ms pauses beyond the ticks
  double tickRatio() const { return wallMs / (static_cast<double>(floorTicks) * kTickMs); }
  double ratio() const { return wallMs / (static_cast<double>(floorTicks + pauses) * kTickMs); }
};

double millis(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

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
    if (end != std::string::npos && end >= 17 && log.compare(end - 17, 17, "0.000000 0.000000") != 0) ++count;
  }
  return count;
}

// The floor of one finished run; reads the run's log when the row counts it.
Cycle floorOf(const Calibration& c, const std::string& logPath) {
  Cycle cycle;
  if (c.floor == Floor::kFixedTicks) {
    cycle.floorTicks = c.floorTicks;
    return cycle;
  }
  usleep(100000);  // the engine closes the log just after the reply
  std::string log = bench::readWhole(logPath);
  cycle.floorTicks = 1 + 11 * countObservations(log) + 1;
  if (c.floor == Floor::kObservationsInLogWithPauses) cycle.pauses = 2 * countNeighbourReadings(log);
  return cycle;
}

bool replyMatches(const Calibration& c, const std::string& tag, const std::string& reply) {
  std::string expected = tag + " " + c.reply;
  return c.replyIsPrefix ? reply.rfind(expected, 0) == 0 : reply == expected;
}

// The bench: one device whose receiver runs take the cable on the path each
// receive row names, in the order the rows run; the analyzer closes the
// transmit loop, the generator the receive one.
std::string scenario() {
  std::string runs;
  for (int r = 0; r < kRuns; ++r) {
    for (const Calibration& c : kCalibrations) {
      if (c.rxCable == 0) continue;
      if (!runs.empty()) runs += ", ";
      runs += std::string("{\"cable\": \"") + c.rxCable + "\"}";
    }
  }
  return "{\"seed\": 3, \"devices\": [{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\", "
         "\"testAnswers\": {\"*\": \"OK\"}, \"rxRuns\": [" +
         runs +
         "]}], \"instruments\": {\"analyzer\": {\"address\": \"127.0.0.10\"}, "
         "\"generator\": {\"address\": \"127.0.0.11\"}}}";
}

// Every calibration kRuns times through the engine, in row order each
// round; false when one did not end as its row expects.
bool measure(const std::string& dir, std::vector<Cycle> (&cycles)[kCalibrationCount]) {
  bench::UiClient ui;
  if (!ui.waitUntilAnswering()) {
    fprintf(stderr, "the engine never answered; see %s/engine.out\n", dir.c_str());
    return false;
  }
  if (ui.ask("a add 127.0.0.2", 10000) != "a OK 127.0.0.2") {
    fprintf(stderr, "the engine did not add the device\n");
    return false;
  }
  for (int r = 0; r < kRuns; ++r) {
    for (int i = 0; i < kCalibrationCount; ++i) {
      const Calibration& c = kCalibrations[i];
      std::string tag = "c" + std::to_string(r) + std::to_string(i);
      auto a = Clock::now();
      std::string reply = ui.ask(tag + " " + c.request, 120000);
      auto b = Clock::now();
      if (!replyMatches(c, tag, reply)) {
        fprintf(stderr, "%s: unexpected reply '%s'\n", c.name, reply.c_str());
        return false;
      }
      Cycle cycle = floorOf(c, dir + "/" + tag + ".log");
      cycle.wallMs = millis(a, b);
      cycles[i].push_back(cycle);
    }
  }
  return true;
}

// Runs in the child, inside its own namespace; writes one line per run
// ("<row> <wall ms> <floor ticks> <pauses>") to the result file.
int cycleChild(const std::string& dir) {
  if (!bench::enterPrivateNetwork()) return 2;
  if (!bench::writeStationConfig(dir)) return 3;
  std::ofstream(dir + "/scenario.json") << scenario();
  pid_t benchsim = bench::spawnProgram({QUORIN_BENCHSIM_BIN, dir + "/scenario.json"}, dir + "/bench.out");
  // Timings of a run against a bench that never came up would measure only
  // time-outs: no table at all is the honest answer.
  if (!bench::waitForBenchReady(dir + "/bench.out", 3000)) {
    fprintf(stderr, "the simulated bench did not start; see %s/bench.out\n", dir.c_str());
    bench::stopPrograms({benchsim});
    return 5;
  }
  pid_t engine = bench::spawnProgram({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine.out");
  std::vector<Cycle> cycles[kCalibrationCount];
  int rc = 4;
  if (measure(dir, cycles)) {
    std::ofstream out(dir + "/cycles.txt");
    for (int i = 0; i < kCalibrationCount; ++i)
      for (const Cycle& c : cycles[i]) out << i << " " << c.wallMs << " " << c.floorTicks << " " << c.pauses << "\n";
    rc = 0;
  }
  bench::stopPrograms({engine, benchsim});
  return rc;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quorin-bench-cycle-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  int status = bench::runInChild([&dir] { return cycleChild(dir); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "calibration run failed (status %d; needs root for a network namespace); see %s\n", status,
            dir.c_str());
    return 1;
  }
  std::vector<Cycle> cycles[kCalibrationCount];
  std::istringstream in(bench::readWhole(dir + "/cycles.txt"));
  int row = 0;
  Cycle cycle;
  while (in >> row >> cycle.wallMs >> cycle.floorTicks >> cycle.pauses) {
    if (row < 0 || row >= kCalibrationCount) return 1;
    cycles[row].push_back(cycle);
  }
  printf("%-11s %10s %7s %10s %10s %7s %10s %7s\n", "calibration", "wall (ms)", "ticks", "floor (ms)", "tick ratio",
         "pauses", "floor+p ms", "ratio");
  bool met = true;
  for (int i = 0; i < kCalibrationCount; ++i) {
    std::vector<Cycle>& runs = cycles[i];
    if (runs.empty()) return 1;
    std::sort(runs.begin(), runs.end(), [](const Cycle& a, const Cycle& b) { return a.ratio() < b.ratio(); });
    const Cycle& m = runs[runs.size() / 2];
    const Calibration& c = kCalibrations[i];
    met = met && m.ratio() <= 1.05;
    double floorMs = static_cast<double>(m.floorTicks) * kTickMs;
    if (c.floor == Floor::kObservationsInLogWithPauses) {
      printf("%-11s %10.1f %7ld %10.1f %10.3f %7ld %10.1f %7.3f\n", c.name, m.wallMs, m.floorTicks, floorMs,
             m.tickRatio(), m.pauses, floorMs + static_cast<double>(m.pauses) * kTickMs, m.ratio());
    } else {
      printf("%-11s %10.1f %7ld %10.1f %10s %7s %10s %7.3f\n", c.name, m.wallMs, m.floorTicks, floorMs, "-", "-", "-",
             m.ratio());
    }
  }
  printf("target: every ratio (channel power: with its pauses) at most 1.05, median of %d runs -- %s\n", kRuns,
         met ? "met" : "NOT met");
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
