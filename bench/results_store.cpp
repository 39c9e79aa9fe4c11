// Results store costs, each against a floor measured in the same run:
//  1. recording one task (one transaction: the task row and four
//     measurements, WAL, synchronous=NORMAL) against the shortest device
//     task on the simulated bench, a property read ("cpuid") through the
//     real engine: target at most 2 %;
//  2. `quorin-results list --sn` on a store of one million tasks against the
//     same on ten thousand: target at most 2 times (the serial-number index
//     works; without it the time would grow a hundredfold).
//
// The engine and the bench run in a private network namespace made by a
// child process, so nothing leaves it. Not a test: prints its figures.
#include "records/results_store.h"

#include <sqlite3.h>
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

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string tempDir() {
  char pattern[] = "/tmp/quorin-bench-results-XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "";
}

// ---- 1. one task's row ---------------------------------------------------------

double recordMicros(const std::string& dir) {
  ResultsStore store;
  memset(&store, 0, sizeof(store));
  std::string path = dir + "/record.db";
  if (openResultsStore(&store, path.c_str()) != RESULTS_OK) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(), store.error);
    return -1;
  }
  const ResultMeasurement m[] = {
      {"carrier", 18.25, "dBm"}, {"lower", -31.5, "dBc"}, {"upper", -32.0, "dBc"}, {"gain", 27, ""}};
  TaskRecord r{};
  r.station = "bench";
  r.engineVersion = "9.du63175";
  r.session = "t7";
  r.command = "measure tssiA";
  r.request = "t7 measure tssiA 5180 20";
  r.target = "127.0.0.2";
  r.boardSn = "QB-A100-0001";
  r.deviceSn = "QD-0042";
  r.cpuId = "0c1d2e3f405162738495a6b7";
  r.outcome = "OK";
  r.reply = "t7 OK 校准完成 gain=27 carrier=18.25";
  r.runLog = "/tmp/t7.log";
  r.measurements = m;
  r.measurementCount = 4;
  std::vector<double> samples;
  for (int i = 0; i < 3000; ++i) {
    r.startedMs = 1765000000000 + i;
    r.endedMs = r.startedMs + 900;
    auto a = Clock::now();
    int32_t rc = recordTask(&store, &r);
    auto b = Clock::now();
    if (rc != RESULTS_OK) {
      fprintf(stderr, "write failed: %s\n", store.error);
      break;
    }
    if (i >= 200) samples.push_back(micros(a, b));
  }
  closeResultsStore(&store);
  return samples.empty() ? -1 : median(samples);
}

// ---- the property read through the engine ----------------------------------------

// Runs in the child, inside its own namespace; writes the median in
// microseconds to the result file.
int propertyReadChild(const std::string& dir) {
  if (!bench::enterPrivateNetwork()) return 2;
  if (!bench::writeStationConfig(dir)) return 3;
  pid_t benchsim = bench::spawnProgram(
      {QUORIN_BENCHSIM_BIN, std::string(QUORIN_SOURCE_DIR) + "/tools/benchsim/scenarios/one_device.json"},
      dir + "/bench.out");
  bench::waitForBenchReady(dir + "/bench.out", 3000);
  pid_t engine = bench::spawnProgram({QUORIN_BIN, dir + "/fab.cfg"}, dir + "/engine.out");
  bench::UiClient ui;
  ui.waitUntilAnswering();
  int rc = 4;
  if (ui.ask("a add 127.0.0.2") == "a OK 127.0.0.2") {
    const std::string expected = "c OK 0c1d2e3f405162738495a6b7";
    std::vector<double> samples;
    for (int i = 0; i < 230; ++i) {
      auto a = Clock::now();
      std::string reply = ui.ask("c cpuid");
      auto b = Clock::now();
      if (reply != expected) {
        fprintf(stderr, "unexpected reply '%s'\n", reply.c_str());
        break;
      }
      if (i >= 30) samples.push_back(micros(a, b));  // the first reads include the login
    }
    if (samples.size() == 200) {
      std::ofstream(dir + "/property.us") << median(samples);
      rc = 0;
    }
  }
  bench::stopPrograms({engine, benchsim});
  return rc;
}

double propertyReadMicros(const std::string& dir) {
  int status = bench::runInChild([&dir] { return propertyReadChild(dir); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "property read run failed (status %d; needs root for a network namespace)\n", status);
    return -1;
  }
  return std::atof(bench::readWhole(dir + "/property.us").c_str());
}

// ---- 2. list --sn on a small and a large store -----------------------------------

// Fills a store with tasks of units QB-0 .. QB-(tasks/4 - 1), four tasks each.
bool buildStore(const std::string& path, int tasks) {
  ResultsStore store;
  memset(&store, 0, sizeof(store));
  if (openResultsStore(&store, path.c_str()) != RESULTS_OK) return false;
  std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(tasks - 1) +
      ") INSERT INTO tasks (station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
      " started_ms, ended_ms, result_code, outcome, reply, run_log)"
      " SELECT 'st' || (i % 7), '9.du63175', 't' || i, 'measure rssi', 't' || i || ' measure rssi 5180', '127.0.0.2',"
      " 'QB-' || (i % " +
      std::to_string(tasks / 4) +
      "), '', '', 1765000000000 + i * 1000, 1765000000000 + i * 1000 + 900, 1,"
      " CASE WHEN i % 10 = 0 THEN 'ERR' ELSE 'OK' END, 't' || i || ' OK 偏移 -1.5', '' FROM n; COMMIT;";
  bool ok = sqlite3_exec(store.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) fprintf(stderr, "filling failed: %s\n", sqlite3_errmsg(store.db));
  sqlite3_exec(store.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  closeResultsStore(&store);
  return ok;
}

double listMicros(const std::string& db, int units, int runs, unsigned* seed) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    std::string sn = "QB-" + std::to_string(rand_r(seed) % units);
    std::string cmd = std::string(QUORIN_RESULTS_BIN) + " --db '" + db + "' list --sn " + sn + " >/dev/null";
    auto a = Clock::now();
    int rc = system(cmd.c_str());
    auto b = Clock::now();
    if (rc != 0) {
      fprintf(stderr, "list --sn %s failed (%d)\n", sn.c_str(), rc);
      return -1;
    }
    samples.push_back(micros(a, b));
  }
  return median(samples);
}

}  // namespace

int main() {
  std::string dir = tempDir();
  if (dir.empty()) return 1;
  int status = 0;

  double record = recordMicros(dir);
  double property = propertyReadMicros(dir);
  printf("record one task (4 measurements):  median %.1f us\n", record);
  printf("property read through the engine:  median %.1f us\n", property);
  if (record > 0 && property > 0) {
    double share = 100.0 * record / property;
    printf("record / property read:            %.2f %% (target <= 2 %%) %s\n", share, share <= 2.0 ? "ok" : "OVER");
    if (share > 2.0) status = 1;
  } else {
    status = 1;
  }

  const int small = 10000, large = 1000000;
  auto a = Clock::now();
  bool built = buildStore(dir + "/small.db", small) && buildStore(dir + "/large.db", large);
  auto b = Clock::now();
  printf("stores of %d and %d tasks built in %.1f s\n", small, large, micros(a, b) / 1e6);
  if (built) {
    unsigned seed = 12345;
    // Alternating blocks, so machine drift hits both alike.
    std::vector<double> s, l;
    for (int block = 0; block < 5; ++block) {
      s.push_back(listMicros(dir + "/small.db", small / 4, 9, &seed));
      l.push_back(listMicros(dir + "/large.db", large / 4, 9, &seed));
    }
    double ts = median(s), tl = median(l);
    printf("list --sn, %7d tasks:            median %.0f us (process start included)\n", small, ts);
    printf("list --sn, %7d tasks:            median %.0f us\n", large, tl);
    double ratio = tl / ts;
    printf("large / small:                     %.2f (target <= 2) %s\n", ratio, ratio <= 2.0 ? "ok" : "OVER");
    if (ratio > 2.0) status = 1;
  } else {
    status = 1;
  }
  (void)!system(("rm -rf '" + dir + "'").c_str());
  return status;
}
