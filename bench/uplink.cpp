// The uplink's costs against a throw-away PostgreSQL, each against a floor
// measured in the same run:
//  1. shipping 100 000 tasks with two measurements each (a station's store
//     after a long outage) through the uplink's read, write and mark steps,
//     against a plain COPY of the same rows into the same server in one
//     transaction: target at least 0.5 times its throughput. The floor that
//     counts copies into the very tables the uplink fills (their keys,
//     indexes and foreign keys kept up); a copy into bare tables is printed
//     beside it. Both of the uplink's ways to fill its staging tables are
//     measured (COPY and multi-row INSERT), and a smaller batch;
//  2. the lag from a task's local commit to its central commit while the
//     station records 100 tasks per second and `run` ships them: target
//     p99 at most 1 s plus the batch interval (200 ms).
//
// The server listens on loopback only. Not a test: prints its figures.
// bench/uplink [TASKS] [SECONDS] scales both parts down.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "central_schema.h"
#include "config/bounded.h"
#include "config/clock.h"
#include "pg_link.h"
#include "records/results_store.h"
#include "support/pg_cluster.h"
#include "uplink_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool fillStore(const std::string& path, int tasks) {
  ResultsStore store{};
  if (openResultsStore(&store, path.c_str()) != RESULTS_OK) return false;
  std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(tasks) +
      ") INSERT INTO tasks (station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
      " started_ms, ended_ms, result_code, outcome, reply, run_log) SELECT 'bench', '9.du63175', 'r' || i,"
      " 'measure rssi', 'r' || i || ' measure rssiA 5180', '127.0.0.2', 'QB-' || (i % 5000), 'QD-' || (i % 5000),"
      " '0a1b2c', 1765000000000 + i * 1000, 1765000000000 + i * 1000 + 900, 1, 'OK', 'r' || i || ' OK -3.5 21',"
      " 'logs/r' || i || '.log' FROM n;"
      " INSERT INTO measurements (task_id, name, value, unit) SELECT id, 'rssiOffset', -3.5 - id * 0.001, 'dB'"
      " FROM tasks; INSERT INTO measurements (task_id, name, value, unit) SELECT id, 'snr', 21 + id * 0.01, 'dB'"
      " FROM tasks; COMMIT;";
  bool ok = sqlite3_exec(store.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  closeResultsStore(&store);
  return ok;
}

// A floor: the same rows, read the same way, sent with one COPY per table
// in one transaction. keyed: into the uplink's own central tables (their
// keys, indexes and foreign keys maintained, ids given); otherwise into
// plain tables with no key, index or constraint at all.
double plainCopySeconds(const std::string& storePath, const std::string& conninfo, bool keyed) {
  uplink::PgConnection conn;
  std::string error;
  if (!conn.open(conninfo, &error)) return -1;
  if (keyed) {
    uplink::ensureCentralSchema(&conn, &error);
  } else {
    conn.exec(
        "CREATE TABLE plain_tasks (id bigint, station text, local_id bigint, engine_version text, session text,"
        " command text, request text, target text, board_sn text, device_sn text, cpu_id text, started_ms bigint,"
        " ended_ms bigint, result_code integer, outcome text, reply text, run_log text);"
        "CREATE TABLE plain_measurements (task_id bigint, name text, value double precision, unit text)",
        &error);
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(storePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto t0 = Clock::now();
  const char* selects[] = {
      "SELECT id, 'bench', id, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
      " started_ms, ended_ms, result_code, outcome, reply, run_log FROM tasks ORDER BY id",
      "SELECT task_id, name, value, unit FROM measurements ORDER BY task_id, name"};
  const char* keyedCopies[] = {
      "COPY tasks (id, station, local_id, engine_version, session, command, request, target, board_sn, device_sn,"
      " cpu_id, started_ms, ended_ms, result_code, outcome, reply, run_log) FROM STDIN",
      "COPY measurements (task_id, name, value, unit) FROM STDIN"};
  const char* plainCopies[] = {"COPY plain_tasks FROM STDIN", "COPY plain_measurements FROM STDIN"};
  bool ok = conn.exec("BEGIN", &error);
  for (int t = 0; ok && t < 2; ++t) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, selects[t], -1, &s, nullptr);
    uplink::PgResult start(PQexec(conn.get(), keyed ? keyedCopies[t] : plainCopies[t]));
    std::string buffer;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (c > 0) buffer += '\t';
        if (sqlite3_column_type(s, c) == SQLITE_FLOAT) {
          char number[32];
          formatText(number, sizeof(number), "%.17g", sqlite3_column_double(s, c));
          buffer += number;
        } else {
          buffer += reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        }
      }
      buffer += '\n';
      if (buffer.size() > 65536) {
        PQputCopyData(conn.get(), buffer.data(), static_cast<int>(buffer.size()));
        buffer.clear();
      }
    }
    PQputCopyData(conn.get(), buffer.data(), static_cast<int>(buffer.size()));
    PQputCopyEnd(conn.get(), nullptr);
    while (PGresult* r = PQgetResult(conn.get())) {
      ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    sqlite3_finalize(s);
  }
  ok = ok && conn.exec("COMMIT", &error);
  auto t1 = Clock::now();
  sqlite3_close(db);
  if (!ok) fprintf(stderr, "plain COPY failed: %s\n", conn.lastError().c_str());
  return ok ? seconds(t0, t1) : -1;
}

double uplinkSeconds(const std::string& storePath, const std::string& conninfo, uplink::WriteMethod method,
                     int batchTasks) {
  uplink::UplinkSettings settings;
  settings.limits.tasks = batchTasks;
  settings.station = "bench";
  settings.storePath = storePath;
  settings.conninfo = conninfo;
  settings.method = method;
  uplink::Uplink up(settings);
  std::string error;
  if (!up.openStore(&error) || !up.connect(&error)) {
    fprintf(stderr, "uplink: %s\n", error.c_str());
    return -1;
  }
  auto t0 = Clock::now();
  int rc = uplink::shipAllOnce(&up, stderr);
  auto t1 = Clock::now();
  return rc == 0 ? seconds(t0, t1) : -1;
}

void lagAtHundredPerSecond(PgCluster* cluster, const std::string& dir, int secondsToRun) {
  cluster->createDatabase("lag");
  std::string storePath = dir + "/lag.db";
  ResultsStore store{};
  openResultsStore(&store, storePath.c_str());
  uplink::UplinkSettings settings;
  settings.station = "lag";
  settings.storePath = storePath;
  settings.conninfo = cluster->conninfo("lag");
  uplink::Uplink up(settings);
  std::string error;
  if (!up.openStore(&error)) return;
  static volatile sig_atomic_t stop = 0;
  std::thread shipper([&] { uplink::runUplink(&up, &stop, stdout); });
  int tasks = secondsToRun * 100;
  auto next = Clock::now();
  for (int i = 0; i < tasks; ++i) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    std::string session = "l" + std::to_string(i);
    ResultMeasurement m[] = {{"rssiOffset", -3.5, "dB"}};
    TaskRecord r{};
    r.station = "lag";
    r.session = session.c_str();
    r.command = "measure rssi";
    r.request = session.c_str();
    r.outcome = "OK";
    r.reply = session.c_str();
    r.startedMs = currentMSecsSinceEpoch();
    r.endedMs = r.startedMs;
    r.measurements = m;
    r.measurementCount = 1;
    recordTask(&store, &r);
  }
  uplink::PgConnection conn;
  conn.open(settings.conninfo, &error);
  for (int i = 0; i < 600; ++i) {
    uplink::PgResult r(PQexec(conn.get(), "SELECT COUNT(*) FROM tasks"));
    if (r.ok() && atoi(r.text(0, 0)) >= tasks) break;
    usleep(100000);
  }
  stop = 1;
  shipper.join();
  closeResultsStore(&store);
  // ended_ms is taken just before the local commit; shipped_at is the
  // central insert, just before its commit.
  uplink::PgResult r(
      PQexec(conn.get(), "SELECT (extract(epoch FROM shipped_at) * 1000)::bigint - ended_ms FROM tasks ORDER BY 1"));
  std::vector<long long> lags;
  for (int i = 0; i < r.rows(); ++i) lags.push_back(atoll(r.text(i, 0)));
  if (lags.empty()) {
    printf("lag: nothing shipped\n");
    return;
  }
  auto at = [&](double q) { return lags[static_cast<size_t>(q * static_cast<double>(lags.size() - 1))]; };
  printf(
      "lag at 100 tasks/s over %d s (%zu tasks): p50 %lld ms, p99 %lld ms, max %lld ms;"
      " target p99 <= 1200 ms: %s\n",
      secondsToRun, lags.size(), at(0.5), at(0.99), lags.back(), at(0.99) <= 1200 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int tasks = argc > 1 ? atoi(argv[1]) : 100000;
  int lagSeconds = argc > 2 ? atoi(argv[2]) : 30;
  PgCluster cluster;
  std::string why;
  if (!cluster.create(&why)) {
    fprintf(stderr, "bench/uplink: %s\n", why.c_str());
    return 1;
  }
  char pattern[] = "/tmp/uplink-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string storePath = dir + "/store.db";
  if (!fillStore(storePath, tasks)) return 1;
  for (const char* name : {"plain", "keyed", "bycopy", "byinsert", "bigcopy"}) cluster.createDatabase(name);
  double plain = plainCopySeconds(storePath, cluster.conninfo("plain"), false);
  double keyed = plainCopySeconds(storePath, cluster.conninfo("keyed"), true);
  const int batch = uplink::BatchLimits{}.tasks;
  double byCopy = uplinkSeconds(storePath, cluster.conninfo("bycopy"), uplink::WriteMethod::Copy, batch);
  double byInsert = uplinkSeconds(storePath, cluster.conninfo("byinsert"), uplink::WriteMethod::Insert, batch);
  double smallCopy = uplinkSeconds(storePath, cluster.conninfo("bigcopy"), uplink::WriteMethod::Copy, 1000);
  double rows = tasks * 3.0;
  printf("%d tasks with 2 measurements each (%d rows)\n", tasks, static_cast<int>(rows));
  printf("plain COPY into tables without keys:      %6.2f s, %7.0f rows/s\n", plain, rows / plain);
  printf("plain COPY into the central tables:       %6.2f s, %7.0f rows/s\n", keyed, rows / keyed);
  const struct {
    const char* what;
    double s;
  } runs[] = {{"uplink, COPY staging (its default):", byCopy},
              {"uplink, multi-row INSERT staging:", byInsert},
              {"uplink, COPY staging, 1000 tasks/batch:", smallCopy}};
  for (const auto& r : runs) {
    printf("%-42s %6.2f s, %7.0f rows/s, %.2f x the keyed COPY, %.2f x the plain one\n", r.what, r.s, rows / r.s,
           keyed / r.s, plain / r.s);
  }
  printf("%d tasks per batch; target at least 0.5 x the keyed COPY: %s\n", batch,
         keyed / byCopy >= 0.5 ? "met" : "MISSED");
  lagAtHundredPerSecond(&cluster, dir, lagSeconds);
  (void)!system(("rm -rf " + dir).c_str());
  return 0;
}
