// quorin-uplink against a real PostgreSQL: every field of a station's
// records arrives byte for byte, and no crash, restart, outage or second
// uplink ever loses or doubles a row. The server is a throw-away cluster
// (support/pg_cluster.h) shared by the cases, each in a database of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backoff.h"
#include "batch.h"
#include "e2e/engine_process.h"
#include "pg_link.h"
#include "records/results_store.h"
#include "records/shipping_marks.h"
#include "records/unit_records.h"
#include "support/pg_cluster.h"

namespace {

// ---- backoff: no server needed ---------------------------------------------------

TEST(UplinkBackoff, DoublesFromOneSecondToSixtyWithJitterWithinTheStep) {
  // Two separate backoffs walk the same schedule, one always drawing 0 and one drawing half the
  // step, so each pass checks both ends of the jittered range.
  uplink::Backoff shortest, longest;
  // The step doubles from 1000 ms until it stops at 60000; the last two entries are both 60000,
  // which shows the cap holds on later calls.
  const int64_t steps[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t step : steps) {
    SCOPED_TRACE(step);
    // The draw r spreads the wait over [step / 2, step].
    EXPECT_EQ(uplink::nextBackoffMs(&shortest, 0), step / 2);
    // For example, with step 4000 a draw of 2000 lands on the top of the range, 4000, while a draw
    // of 0 gives 2000.
    EXPECT_EQ(uplink::nextBackoffMs(&longest, static_cast<uint32_t>(step / 2)), step);
  }
  // After a reset the wait starts from the first step again, so 1000 ms with a draw of 0 gives
  // 500.
  uplink::resetBackoff(&shortest);
  EXPECT_EQ(uplink::nextBackoffMs(&shortest, 0), 500);
}

// ---- the server ------------------------------------------------------------------

std::string shellQuote(const std::string& s) {
  // Wraps the text in single quotes for the shell. Each embedded quote closes the quoting, adds an
  // escaped quote and reopens it, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Holds the exit status and the combined stdout and stderr of one tool run. The status is -1 when
// the tool did not exit normally.
struct ToolRun {
  int status;
  std::string out;
};

// Base time in milliseconds for every recorded start and end, so tasks and units get known,
// ordered times that --since can cut between.
constexpr int64_t kT0 = 1765000000000;

class UplinkServer : public ::testing::Test {
 protected:
  // Each case gets a database of its own in the shared cluster and a fresh temporary directory. A
  // failed ASSERT here ends the case before its body runs.
  void SetUp() override {
    std::string why;
    cluster_ = sharedPgCluster(&why);
    ASSERT_NE(cluster_, nullptr) << why;
    dir_ = makeTempDir("uplink-test");
    database_ = cluster_->newDatabase("uplink");
    ASSERT_FALSE(database_.empty());
    conninfo_ = cluster_->conninfo(database_);
  }
  void TearDown() override {
    // Every opened store is closed before the directory that holds the store files is removed.
    for (auto& [path, store] : stores_) closeResultsStore(store.get());
    (void)!system(("rm -rf " + shellQuote(dir_)).c_str());
  }

  // A station: its store, and the example configuration with its log
  // directory, store, fleet database and station id replaced.
  std::string station(const std::string& id, const std::string& fleetDb) {
    std::string store = dir_ + "/" + id + ".db";
    std::string config = dir_ + "/" + id + ".cfg";
    // Starts from the example configuration in the source tree and swaps four exact key texts. A
    // key that is not found is reported, but the file is still written.
    std::string text = readWholeFile(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
    const std::pair<std::string, std::string> keys[] = {
        {"\"logDir\": \"../logs\"", "\"logDir\": \"" + dir_ + "\""},
        {"\"resultsDb\": \"../logs/results.db\"", "\"resultsDb\": \"" + store + "\""},
        {"\"fleetDb\": \"\"", "\"fleetDb\": \"" + fleetDb + "\""},
        {"\"stationId\": \"\"", "\"stationId\": \"" + id + "\""},
    };
    for (const auto& [from, to] : keys) {
      size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    std::ofstream(config) << text;
    auto opened = std::make_unique<ResultsStore>();
    // The ResultsStore is zeroed before openResultsStore fills it. An open failure is reported
    // through its error field.
    memset(opened.get(), 0, sizeof(ResultsStore));
    EXPECT_EQ(openResultsStore(opened.get(), store.c_str()), RESULTS_OK) << opened->error;
    // Stores are keyed by station id, so store(id) in the helpers below finds the same open handle
    // the test writes through.
    stores_[id] = std::move(opened);
    return config;
  }
  ResultsStore* store(const std::string& id) { return stores_[id].get(); }

  ToolRun uplinkCommand(const std::vector<std::string>& args) { return runTool(QUORIN_UPLINK_BIN, args); }
  ToolRun results(const std::vector<std::string>& args) { return runTool(QUORIN_RESULTS_BIN, args); }

  // Builds one shell command from the program and the quoted arguments, and runs it to completion
  // through system.
  ToolRun runTool(const char* program, const std::vector<std::string>& args) {
    std::string cmd = program;
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    // Both output streams go to one file in the test directory. The file is overwritten on each
    // run and read back whole afterwards.
    cmd += " >" + shellQuote(dir_ + "/out") + " 2>&1";
    int st = system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readWholeFile(dir_ + "/out")};
  }

  void addTask(const std::string& id, int n, const char* reply = nullptr, const char* request = nullptr) {
    // Session "t<n>" seeds the default request and reply, so task 2 gets "t2 measure rssiA 5180"
    // and "t2 OK -3.5 21" unless the caller passes its own texts.
    std::string session = "t" + std::to_string(n);
    std::string defaultReply = session + " OK -3.5 21";
    std::string defaultRequest = session + " measure rssiA 5180";
    // Each task gets two measurements, so three tasks ship six. The value -3.5 + n * 0.1 has no
    // exact binary form, which exercises the exact double round trip that expectSameRows checks.
    ResultMeasurement m[] = {{"rssiOffset", -3.5 + n * 0.1, "dB"}, {"snr", 21.0 / 3.0, ""}};
    // The record only points at strings, so session and the default texts must outlive recordTask;
    // they do, as locals of this call.
    TaskRecord r{};
    r.station = id.c_str();
    r.engineVersion = "9.du63175";
    r.session = session.c_str();
    r.command = "measure rssi";
    r.request = request != nullptr ? request : defaultRequest.c_str();
    r.target = "127.0.0.2";
    r.boardSn = "QB-0001";
    r.deviceSn = "QD-0001";
    r.cpuId = "0a1b";
    // Task n starts at kT0 + n * 1000 and ends 250 ms later, so task 1 starts at kT0 + 1000 and
    // task 2 at kT0 + 2000.
    r.startedMs = kT0 + n * 1000;
    r.endedMs = kT0 + n * 1000 + 250;
    r.resultCode = 1;
    r.outcome = "OK";
    r.reply = reply != nullptr ? reply : defaultReply.c_str();
    r.runLog = "logs/t1.log";
    r.measurements = m;
    r.measurementCount = 2;
    ASSERT_EQ(recordTask(store(id), &r), RESULTS_OK) << store(id)->error;
  }

  // A unit with two steps (the second tried twice), values with and without
  // unit and limits; finished unless verdict is null.
  int64_t addUnit(const std::string& id, const char* sn, const char* verdict, int64_t startedMs = kT0) {
    // The operator text is non-ASCII, so unit fields are checked with multi-byte UTF-8 as well.
    UnitRecord u{sn, id.c_str(), "demo", "1.2", "ab12", "李工", startedMs};
    int64_t unitId = 0;
    EXPECT_EQ(beginUnitRecord(store(id), &u, &unitId), RESULTS_OK);
    // The first value has a unit and both limits. The second has a null unit and no limits, so
    // NULL and empty text must stay apart on the central side.
    UnitValueRecord v1[] = {{"rssiOffset", -3.25, "dB", true, -6, true, 6, true},
                            {"snr", 0.1, nullptr, false, 0, false, 0, true}};
    UnitStepRecord first{"unit", 1, "RSSI A",  "measure rssiA 5180", "OK -3.25 0.1", "PASS",
                         "",     1, startedMs, startedMs + 900,      "s1",           v1,
                         2};
    EXPECT_EQ(recordUnitStep(store(id), unitId, &first, 1), RESULTS_OK);
    // Step 2 appears as two rows: attempt 1 fails with a null reply and attempt 2 passes. With the
    // first step, that makes three step rows and two values per unit.
    UnitStepRecord second[] = {{"unit", 2, "版本", "version", nullptr, "ERROR", "无应答", 1, startedMs + 1000,
                                startedMs + 3000, "s2", nullptr, 0},
                               {"unit", 2, "版本", "version", "OK 9.du63175", "PASS", "", 2, startedMs + 3000,
                                startedMs + 3100, "s3", nullptr, 0}};
    EXPECT_EQ(recordUnitStep(store(id), unitId, second, 2), RESULTS_OK);
    if (verdict != nullptr) {
      // Only a FAIL verdict names the failed step and a reason; any other verdict leaves both
      // null.
      bool failed = strcmp(verdict, "FAIL") == 0;
      EXPECT_EQ(finishUnitRecord(store(id), unitId, startedMs + 4000, verdict, failed ? "RSSI A" : nullptr,
                                 failed ? "rssiOffset -9 below -6" : nullptr),
                RESULTS_OK);
    }
    return unitId;
  }

  // Many tasks at once, in one transaction: a backlog.
  void addBacklog(const std::string& id, int count) {
    // A recursive CTE counts from 1 to count and inserts one task per number, with session 'b'
    // plus the number, started at i and ended at i + 5. The second statement gives one measurement
    // to each task whose session starts with b, so tasks added by addTask get none here.
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO tasks (station, engine_version, session, command, request, target, board_sn, device_sn,"
        " cpu_id, started_ms, ended_ms, result_code, outcome, reply, run_log) SELECT '" +
        id +
        "', '9.du63175', 'b' || i, 'cpuid', 'b' || i || ' cpuid', '127.0.0.2', 'QB-' || i, '', '', i, i + 5, 1,"
        " 'OK', 'b' || i || ' OK 0a', '' FROM n;"
        " INSERT INTO measurements (task_id, name, value, unit) SELECT id, 'n', id * 0.5, '' FROM tasks"
        " WHERE session LIKE 'b%';";
    // BEGIN and COMMIT around both statements make the whole backlog appear to the uplink at once
    // rather than row by row.
    ASSERT_EQ(sqlite3_exec(store(id)->db, ("BEGIN;" + sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(store(id)->db);
  }

  // Opens a fresh central connection on each call. A failed open is reported without stopping the
  // case.
  std::unique_ptr<uplink::PgConnection> central() {
    auto conn = std::make_unique<uplink::PgConnection>();
    std::string error;
    EXPECT_TRUE(conn->open(conninfo_, &error)) << error;
    return conn;
  }

  // Reads one integer from the first column of a single-row result. A failed query, or any other
  // row count, yields -1; no COUNT returns that, so a comparison against it fails, and during an
  // outage pollers simply keep waiting.
  int64_t centralNumber(const std::string& sql) {
    auto conn = central();
    uplink::PgResult r(PQexec(conn->get(), sql.c_str()));
    if (!r.ok() || r.rows() != 1) return -1;
    return strtoll(r.text(0, 0), nullptr, 10);
  }

  // Every row shipped exactly once: as many rows as distinct keys, and as
  // many as the station's store holds.
  void expectExactlyOnce(const std::string& id) {
    sqlite3* db = store(id)->db;
    auto localCount = [&](const char* sql) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      sqlite3_step(s);
      int64_t n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
      return n;
    };
    // The central tables can hold rows of several stations, so every count is limited to this
    // station.
    std::string where = " WHERE station = '" + id + "'";
    EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM tasks" + where), localCount("SELECT COUNT(*) FROM tasks"));
    // Equal distinct-local_id and total counts mean no local row arrived twice. Both matching the
    // local count means none is missing.
    EXPECT_EQ(centralNumber("SELECT COUNT(DISTINCT local_id) FROM tasks" + where),
              localCount("SELECT COUNT(*) FROM tasks"));
    // Measurements are counted through the task they belong to, so the station filter applies to
    // them too.
    EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM measurements m JOIN tasks t ON t.id = m.task_id" + where),
              localCount("SELECT COUNT(*) FROM measurements"));
    EXPECT_EQ(centralNumber("SELECT COUNT(DISTINCT local_id) FROM units" + where),
              localCount("SELECT COUNT(*) FROM units"));
    EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM units" + where), localCount("SELECT COUNT(*) FROM units"));
    EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM unit_steps" + where), localCount("SELECT COUNT(*) FROM unit_steps"));
    EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM unit_values v JOIN unit_steps s ON s.id = v.step_id" + where),
              localCount("SELECT COUNT(*) FROM unit_values"));
  }

  // Waits (bounded) until the central database holds n tasks of the station.
  bool waitForTasks(const std::string& id, int64_t n, ChildProcess* uplink = nullptr) {
    // Polls at most 6000 times, 20 ms apart, which is about two minutes. It returns as soon as the
    // count reaches n, and gives up early if the given uplink child no longer reports a positive
    // pid.
    for (int i = 0; i < 6000; ++i) {
      if (centralNumber("SELECT COUNT(*) FROM tasks WHERE station = '" + id + "'") >= n) return true;
      if (uplink != nullptr && uplink->pid() <= 0) return false;
      usleep(20000);
    }
    return false;
  }

  std::string dir_;
  std::string database_;
  // Owned outside the fixture. A case that stops the server must start it again for the cases
  // after it.
  PgCluster* cluster_ = nullptr;  // shared by the cases
  std::string conninfo_;
  // Stores keyed by station id, all closed in TearDown.
  std::map<std::string, std::unique_ptr<ResultsStore>> stores_;
};

// Compares the rows of a local and a central query column by column, by
// the local type: integers and reals as numbers (a real must read back as
// the very same double), texts byte for byte, NULL as NULL.
void expectSameRows(sqlite3* db, const std::string& localSql, uplink::PgConnection* conn, const std::string& centralSql,
                    int minimumRows) {
  SCOPED_TRACE(localSql);
  sqlite3_stmt* s = nullptr;
  // The local statement is prepared first; if that fails, the comparison stops before the central
  // query is sent.
  ASSERT_EQ(sqlite3_prepare_v2(db, localSql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  uplink::PgResult r(PQexec(conn->get(), centralSql.c_str()));
  ASSERT_TRUE(r.ok()) << conn->lastError();
  int row = 0;
  // Rows are paired by position, so both queries must sort the same way and list their columns in
  // the same order.
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Stops before reading a central row that does not exist when the local side has more rows.
    ASSERT_LT(row, r.rows()) << "central rows missing";
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      SCOPED_TRACE("row " + std::to_string(row) + " column " + sqlite3_column_name(s, c));
      // The local column type decides how the central text is read.
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_NULL:
          // The central text is printed only to show what stood where NULL was expected.
          EXPECT_TRUE(r.isNull(row, c)) << r.text(row, c);
          break;
        case SQLITE_INTEGER:
          EXPECT_EQ(strtoll(r.text(row, c), nullptr, 10), sqlite3_column_int64(s, c));
          break;
        case SQLITE_FLOAT:
          // The central text must parse back to the identical double, so a real printed with too
          // few digits fails here.
          EXPECT_EQ(strtod(r.text(row, c), nullptr), sqlite3_column_double(s, c));
          break;
        default:
          // sqlite3_column_bytes is read after sqlite3_column_text, so the length is that of the
          // UTF-8 text. Comparing with that length keeps CR, LF, tab and backslash in the check.
          EXPECT_EQ(std::string(r.text(row, c)), std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                                             static_cast<size_t>(sqlite3_column_bytes(s, c))));
      }
    }
    ++row;
  }
  sqlite3_finalize(s);
  // Equal counts rule out central rows beyond the local ones.
  EXPECT_EQ(row, r.rows());
  // Guards against both sides being empty, which would otherwise compare as equal.
  EXPECT_GE(row, minimumRows);
}

TEST_F(UplinkServer, ShipsEveryFieldByteForByte) {
  std::string config = station("st-01", conninfo_);
  // The engine's own Chinese reply, a request ending in CR LF, and the
  // characters that COPY's text form escapes.
  addTask("st-01", 1, "t1 OK 配置文件已载入");
  // Task 2 carries both custom texts, while task 3 takes the defaults.
  addTask("st-01", 2, "t2 ERR 载入 /x\\y 失败\ttab", "t2 reload\r\n");
  addTask("st-01", 3);
  addUnit("st-01", "QB-0001", "PASS");
  addUnit("st-01", "QB-0002", "FAIL");
  // Left without a verdict, this unit must not ship on the first pass.
  int64_t running = addUnit("st-01", "QB-0003", nullptr);

  ToolRun once = uplinkCommand({"once", "--config", config});
  ASSERT_EQ(once.status, 0) << once.out;
  // The counts trace from the helpers: 3 tasks with 2 measurements each, and 2 finished units with
  // 3 step rows and 2 values each. The running unit is absent.
  EXPECT_EQ(once.out,
            "quorin-uplink: shipped 3 tasks (6 measurements) and 2 units (6 steps, 4 values); nothing waits\n");

  auto conn = central();
  sqlite3* db = store("st-01")->db;
  // The local id is compared with the central local_id, and every other column as stored.
  expectSameRows(db,
                 "SELECT id, station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
                 " started_ms, ended_ms, result_code, outcome, reply, run_log FROM tasks ORDER BY id",
                 conn.get(),
                 "SELECT local_id, station, engine_version, session, command, request, target, board_sn, device_sn,"
                 " cpu_id, started_ms, ended_ms, result_code, outcome, reply, run_log FROM tasks ORDER BY local_id",
                 3);
  // Central measurements name their task by central id, so the join turns it back into local_id to
  // match the local task_id.
  expectSameRows(db, "SELECT task_id, name, value, unit FROM measurements ORDER BY task_id, name", conn.get(),
                 "SELECT t.local_id, m.name, m.value, m.unit FROM measurements m JOIN tasks t ON t.id = m.task_id"
                 " ORDER BY 1, 2",
                 6);
  const std::string unitColumns =
      "sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict,"
      " failed_step, failed_reason";
  // The unit still running stays behind: its verdict is not written yet.
  expectSameRows(db, "SELECT id, " + unitColumns + " FROM units WHERE id < " + std::to_string(running) + " ORDER BY id",
                 conn.get(), "SELECT local_id, " + unitColumns + " FROM units ORDER BY local_id", 2);
  const std::string stepColumns =
      "s.phase, s.step_index, s.name, s.request, s.reply, s.outcome, s.reason, s.attempt, s.started_ms, s.ended_ms,"
      " s.session";
  // Locally, steps are limited to the finished units; the central side holds no others.
  expectSameRows(db,
                 "SELECT s.id, s.unit_id, " + stepColumns + " FROM unit_steps s WHERE s.unit_id < " +
                     std::to_string(running) + " ORDER BY id",
                 conn.get(),
                 "SELECT s.local_id, u.local_id, " + stepColumns +
                     " FROM unit_steps s JOIN units u ON u.id = s.unit_id ORDER BY s.local_id",
                 6);
  const std::string valueColumns = "v.position, v.name, v.value, v.unit, v.low, v.high, v.pass";
  expectSameRows(db,
                 "SELECT v.step_id, " + valueColumns +
                     " FROM unit_values v JOIN unit_steps s ON s.id = v.step_id WHERE s.unit_id < " +
                     std::to_string(running) + " ORDER BY v.step_id, v.position",
                 conn.get(),
                 "SELECT s.local_id, " + valueColumns +
                     " FROM unit_values v JOIN unit_steps s ON s.id = v.step_id ORDER BY s.local_id, v.position",
                 4);

  // Its verdict written, the unit follows on the next pass; status then
  // finds nothing waiting.
  ASSERT_EQ(finishUnitRecord(store("st-01"), running, kT0 + 9000, "PASS", nullptr, nullptr), RESULTS_OK);
  ToolRun status = uplinkCommand({"status", "--config", config});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("1 units (3 steps, 2 values)"), std::string::npos) << status.out;
  ASSERT_EQ(uplinkCommand({"once", "--config", config}).status, 0);
  expectExactlyOnce("st-01");
  status = uplinkCommand({"status", "--config", config});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("station:     st-01"), std::string::npos) << status.out;
  // The last shipped task is local id 3.
  EXPECT_NE(status.out.find("last task:   3"), std::string::npos) << status.out;
  // The mark is noted in the station's store too.
  ShippingMarks marks{};
  char error[256];
  ASSERT_EQ(readShippingMarks(db, &marks, error, sizeof(error)), RESULTS_OK) << error;
  EXPECT_TRUE(marks.present);
  EXPECT_EQ(marks.taskId, 3);
  // The unit mark is the highest shipped unit id, here the unit that was running at first.
  EXPECT_EQ(marks.unitId, running);
}

// SIGKILL at any moment loses and doubles nothing; SIGTERM lets the batch
// in flight end first. Either way batches land whole (50 tasks each).
TEST_F(UplinkServer, KilledOrStoppedInTheMiddleOfABacklogLosesAndDoublesNothing) {
  std::string config = station("st-kill", conninfo_);
  // 20000 tasks in batches of 50 make 400 batches.
  addBacklog("st-kill", 20000);
  const std::vector<std::string> run = {QUORIN_UPLINK_BIN, "run", "--config", config, "--batch-tasks", "50"};
  ChildProcess killed;
  ASSERT_TRUE(killed.start(run, dir_ + "/killed.log"));
  // The kill comes only after at least one row has landed.
  ASSERT_TRUE(waitForTasks("st-kill", 1, &killed)) << killed.output();
  // stop reports a death by signal as 128 plus the signal number, following the shell's
  // convention.
  EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
  // Only one station ships into this database, so the whole table is counted.
  int64_t shipped = centralNumber("SELECT COUNT(*) FROM tasks");
  EXPECT_EQ(shipped % 50, 0) << "a batch is whole or absent";

  ChildProcess stopped;
  ASSERT_TRUE(stopped.start(run, dir_ + "/stopped.log"));
  // The second run must land at least one row past what the killed run left, so it has to resume
  // rather than stall.
  ASSERT_TRUE(waitForTasks("st-kill", shipped + 1, &stopped)) << stopped.output();
  EXPECT_EQ(stopped.stop(SIGTERM), 0) << stopped.output();
  shipped = centralNumber("SELECT COUNT(*) FROM tasks");
  EXPECT_EQ(shipped % 50, 0);
  // The central mark equals the highest shipped local id, so mark and rows moved together. The
  // query also needs exactly one marks row.
  EXPECT_EQ(centralNumber("SELECT task_mark FROM quorin_marks"), centralNumber("SELECT MAX(local_id) FROM tasks"));

  // A final once finishes the backlog: 20000 tasks, each once, with the mark at 20000.
  ToolRun once = uplinkCommand({"once", "--config", config});
  ASSERT_EQ(once.status, 0) << once.out;
  expectExactlyOnce("st-kill");
  EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM tasks"), 20000);
  EXPECT_EQ(centralNumber("SELECT task_mark FROM quorin_marks WHERE station = 'st-kill'"), 20000);
}

TEST_F(UplinkServer, ServerStoppedAndStartedAgainWhileTheStationRecords) {
  std::string config = station("st-outage", conninfo_);
  addTask("st-outage", 1);
  ChildProcess uplink;
  ASSERT_TRUE(uplink.start({QUORIN_UPLINK_BIN, "run", "--config", config}, dir_ + "/run.log"));
  // Once the first task has landed, the uplink is known to be running and connected before the
  // server goes.
  ASSERT_TRUE(waitForTasks("st-outage", 1, &uplink)) << uplink.output();

  // Stops the shared cluster itself, not just this database.
  ASSERT_TRUE(cluster_->stop());
  // The station goes on recording while the server is away.
  for (int n = 2; n <= 51; ++n) addTask("st-outage", n);
  for (int u = 0; u < 3; ++u) addUnit("st-outage", "QB-0009", "PASS", kT0 + u * 10000);
  bool saidDown = false;
  // Polls the uplink's output up to 3000 times, 20 ms apart, for its unreachable notice before the
  // server comes back.
  for (int i = 0; i < 3000 && !saidDown; ++i) {
    saidDown = uplink.output().find("fleet database unreachable") != std::string::npos;
    if (!saidDown) usleep(20000);
  }
  EXPECT_TRUE(saidDown) << uplink.output();
  ASSERT_TRUE(cluster_->start());

  // 51 tasks: the one shipped before plus the 50 recorded during the outage.
  EXPECT_TRUE(waitForTasks("st-outage", 51, &uplink)) << uplink.output();
  // waitForTasks counts tasks only, so the units get a bounded wait of their own.
  for (int i = 0; i < 3000 && centralNumber("SELECT COUNT(*) FROM units") < 3; ++i) usleep(20000);
  expectExactlyOnce("st-outage");
  std::string out = uplink.output();
  EXPECT_NE(out.find("fleet database reachable again; 50 tasks (100 measurements) and 3 units (9 steps, 6 values) "
                     "were waiting"),
            std::string::npos)
      << out;
  // A SIGTERM after the outage still ends with status 0.
  EXPECT_EQ(uplink.stop(SIGTERM), 0) << out;
}

TEST_F(UplinkServer, TwoUplinksOfOneStationAtOnce) {
  std::string config = station("st-twice", conninfo_);
  // 3000 tasks plus 20 units, alternating FAIL and PASS and starting with FAIL at u = 0.
  addBacklog("st-twice", 3000);
  for (int u = 0; u < 20; ++u) addUnit("st-twice", "QB-0007", u % 2 ? "PASS" : "FAIL", kT0 + u * 10000);
  ChildProcess a, b;
  // Small batches of 40 tasks and 2 units make many batches, so the two processes compete over the
  // same rows many times.
  ASSERT_TRUE(a.start({QUORIN_UPLINK_BIN, "once", "--config", config, "--batch-tasks", "40", "--batch-units", "2"},
                      dir_ + "/a.log"));
  ASSERT_TRUE(b.start({QUORIN_UPLINK_BIN, "once", "--config", config, "--batch-tasks", "40", "--batch-units", "2"},
                      dir_ + "/b.log"));
  EXPECT_EQ(a.wait(), 0) << a.output();
  EXPECT_EQ(b.wait(), 0) << b.output();
  // Whatever the interleaving, each row lands once.
  expectExactlyOnce("st-twice");
}

TEST_F(UplinkServer, TwoStationsIntoOneDatabase) {
  std::string one = station("line1-st01", conninfo_);
  std::string two = station("line1-st02", conninfo_);
  addTask("line1-st01", 1);
  addTask("line1-st01", 2);
  // Station 2's only task has a reply of its own, so its list output can be told apart.
  addTask("line1-st02", 1, "t1 ERR 无应答");
  addUnit("line1-st01", "QB-0001", "PASS");
  addUnit("line1-st01", "QB-0002", "PASS", kT0 + 10000);
  addUnit("line1-st02", "QB-0003", "FAIL");
  ASSERT_EQ(uplinkCommand({"once", "--config", one}).status, 0);
  ASSERT_EQ(uplinkCommand({"once", "--config", two}).status, 0);
  expectExactlyOnce("line1-st01");
  expectExactlyOnce("line1-st02");

  // Yield by station: station 1 has two PASS units, 2/2, and station 2 one FAIL unit, 0/1.
  ToolRun yield = results({"--fleet", conninfo_, "yield", "--units", "--by", "station"});
  ASSERT_EQ(yield.status, 0) << yield.out;
  EXPECT_EQ(yield.out,
            "STATION     UNITS  FIRST-PASS YIELD  FINAL YIELD\n"
            "line1-st01  2      100.0% (2/2)      100.0% (2/2)\n"
            "line1-st02  1      0.0% (0/1)        0.0% (0/1)\n");
  ToolRun tasks = results({"--fleet", conninfo_, "yield", "--by", "station"});
  ASSERT_EQ(tasks.status, 0) << tasks.out;
  EXPECT_NE(tasks.out.find("line1-st02"), std::string::npos) << tasks.out;
  // Filtering units by station keeps QB-0003 and leaves out station 1's QB-0001.
  ToolRun units = results({"--fleet", conninfo_, "units", "--station", "line1-st02"});
  ASSERT_EQ(units.status, 0) << units.out;
  EXPECT_NE(units.out.find("QB-0003"), std::string::npos) << units.out;
  EXPECT_EQ(units.out.find("QB-0001"), std::string::npos) << units.out;
  ToolRun list = results({"--fleet", conninfo_, "list", "--station", "line1-st02"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("t1 ERR 无应答"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("line1-st01"), std::string::npos) << list.out;
  // kT0 + 1500 falls between task 1 at kT0 + 1000 and task 2 at kT0 + 2000, so only t2 is listed.
  ToolRun recent =
      results({"--fleet", conninfo_, "list", "--station", "line1-st01", "--since", std::to_string(kT0 + 1500)});
  ASSERT_EQ(recent.status, 0) << recent.out;
  EXPECT_NE(recent.out.find("t2 OK"), std::string::npos) << recent.out;
  EXPECT_EQ(recent.out.find("t1 OK"), std::string::npos) << recent.out;
  ToolRun exported = results({"--fleet", conninfo_, "export", "--format", "jsonl", "--station", "line1-st01"});
  ASSERT_EQ(exported.status, 0) << exported.out;
  EXPECT_NE(exported.out.find("\"station\":\"line1-st01\""), std::string::npos) << exported.out;
  // localId 2 is station 1's second task, numbered as in its own store.
  EXPECT_NE(exported.out.find("\"localId\":2"), std::string::npos) << exported.out;
  // A unit read from the line names its row on its station too.
  ToolRun unitLines = results({"--fleet", conninfo_, "units", "--station", "line1-st01", "--format", "jsonl"});
  ASSERT_EQ(unitLines.status, 0) << unitLines.out;
  EXPECT_NE(unitLines.out.find("\"sn\":\"QB-0002\",\"station\":\"line1-st01\""), std::string::npos) << unitLines.out;
  // Both of station 1's units carry their local ids, 1 and 2.
  EXPECT_NE(unitLines.out.find("\"localId\":2}"), std::string::npos) << unitLines.out;
  EXPECT_NE(unitLines.out.find("\"localId\":1}"), std::string::npos) << unitLines.out;
}

TEST_F(UplinkServer, PruneKeepsWhatIsNotShippedUnlessForced) {
  std::string config = station("st-prune", conninfo_);
  addTask("st-prune", 1);
  addTask("st-prune", 2);
  addUnit("st-prune", "QB-0001", "PASS");
  // Configured for a fleet and never shipped: nothing may go.
  ToolRun refused = results({"--config", config, "prune", "--before", "2099-01-01"});
  // The message counts what would be lost: the 2 tasks and the 1 unit.
  EXPECT_EQ(refused.status, 75) << refused.out;
  EXPECT_NE(refused.out.find("2 tasks and 1 units"), std::string::npos) << refused.out;
  ASSERT_EQ(uplinkCommand({"once", "--config", config}).status, 0);
  addTask("st-prune", 3);
  // Shipped rows go; the one recorded since stays, and is counted.
  refused = results({"--db", dir_ + "/st-prune.db", "prune", "--before", "2099-01-01"});
  EXPECT_EQ(refused.status, 75) << refused.out;
  EXPECT_NE(refused.out.find("1 tasks and 0 units"), std::string::npos) << refused.out;
  // An earlier cutoff still covers task 3, so the prune is refused again.
  ToolRun pruned = results({"--db", dir_ + "/st-prune.db", "prune", "--before", "2026-01-01"});
  EXPECT_EQ(pruned.status, 75) << "task 3 started before 2026 too: " << pruned.out;
  // --force prunes despite the unshipped task 3.
  ToolRun forced = results({"--db", dir_ + "/st-prune.db", "prune", "--before", "2099-01-01", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  // A row recorded after everything was pruned still lands above the mark.
  addTask("st-prune", 4);
  // The central side ends with tasks 1, 2 and 4: local ids keep rising after the prune, and task
  // 3, forced away before shipping, never arrives.
  ASSERT_EQ(uplinkCommand({"once", "--config", config}).status, 0);
  EXPECT_EQ(centralNumber("SELECT MAX(local_id) FROM tasks"), 4);
  EXPECT_EQ(centralNumber("SELECT COUNT(*) FROM tasks"), 3);
}

// ---- configuration faults --------------------------------------------------------

// libpq takes the port apart only when it connects, and then a bad one fails
// like a server that is away; the check finds it first, in libpq's words,
// and lets through every port libpq itself would use.
TEST(UplinkConninfo, PortsLibpqCannotUseAreRefusedBeforeAnyConnection) {
  // Each case holds a connection string and, if it is refused, the exact message expected.
  struct Case {
    const char* conninfo;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"host=127.0.0.1 port=abc", "invalid integer value \"abc\" for connection option \"port\""},
      {"host=127.0.0.1 port=12x", "invalid integer value \"12x\" for connection option \"port\""},
      {"host=127.0.0.1 port=99999999999", "invalid integer value \"99999999999\" for connection option \"port\""},
      {"host=127.0.0.1 port=70000", "invalid port number: \"70000\""},
      {"host=127.0.0.1 port=0", "invalid port number: \"0\""},
      {"host=127.0.0.1,127.0.0.1 port=1,abc", "invalid integer value \"abc\" for connection option \"port\""},
      {"postgresql://127.0.0.1:abc/x", "invalid integer value \"abc\" for connection option \"port\""},
      {"host=127.0.0.1 port=5432", nullptr},
      {"host=127.0.0.1 port=' 5432 '", nullptr},
      {"host=127.0.0.1,127.0.0.1 port=5432,", nullptr},
      {"dbname=x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::string error;
    // checkConninfo returns true exactly for the accepted cases, and its error text is shown on a
    // mismatch.
    EXPECT_EQ(uplink::checkConninfo(c.conninfo, &error), c.refusal == nullptr) << error;
    // Accepted strings are not connected to, since they would need a server.
    if (c.refusal == nullptr) continue;
    EXPECT_EQ(error, c.refusal);
    // libpq says the same once it tries (port 1 on loopback refuses at once).
    PGconn* conn = PQconnectdb(c.conninfo);
    EXPECT_NE(std::string(PQerrorMessage(conn)).find(c.refusal), std::string::npos) << PQerrorMessage(conn);
    PQfinish(conn);
  }
}


TEST_F(UplinkServer, RefusesABadConnectionStringAndWaitsForAnUnreachableServer) {
  // An option name that libpq does not know.
  std::string bad = station("st-bad", "host=127.0.0.1 nonsense=1");
  // Strings libpq reads but whose values it refuses only when connecting:
  // never a server's fault, so never retried. The port is a free one, so a
  // string taken for a reachable one would fail as unreachable instead.
  const std::string freePort = std::to_string(PgCluster::freePort());
  std::string badMode = station("st-badmode", "host=127.0.0.1 port=" + freePort + " sslmode=bogus");
  std::string badTarget = station("st-badtarget", "host=127.0.0.1 port=" + freePort + " target_session_attrs=nonsense");
  std::string badPort = station("st-badport", "host=127.0.0.1 port=abc");
  // An empty fleetDb means no fleet database is configured.
  std::string none = station("st-none", "");
  // A second free port with nothing listening; connect_timeout=5 bounds each attempt.
  std::string away = station("st-away", "host=127.0.0.1 port=" + std::to_string(PgCluster::freePort()) +
                                            " user=postgres dbname=postgres connect_timeout=5");
  // One task waits on the unreachable station, so status reports it as waiting: 1 task with 2
  // measurements.
  addTask("st-away", 1);
  struct Case {
    const char* command;
    const std::string* config;
    int status;
    const char* says;
  };
  // Refused strings give 78 for run, once and status alike, no fleet database gives 0, and an
  // unreachable server gives 2 for once and status.
  const Case cases[] = {
      {"run", &bad, 78, "invalid connection option \"nonsense\""},
      {"once", &bad, 78, "invalid connection option \"nonsense\""},
      {"status", &bad, 78, "invalid connection option \"nonsense\""},
      {"run", &badMode, 78, "\"fleetDb\" refused: invalid sslmode value: \"bogus\""},
      {"once", &badMode, 78, "\"fleetDb\" refused: invalid sslmode value: \"bogus\""},
      {"status", &badMode, 78, "\"fleetDb\" refused: invalid sslmode value: \"bogus\""},
      {"run", &badTarget, 78, "invalid target_session_attrs value: \"nonsense\""},
      {"once", &badTarget, 78, "invalid target_session_attrs value: \"nonsense\""},
      {"status", &badTarget, 78, "invalid target_session_attrs value: \"nonsense\""},
      {"once", &badPort, 78, "\"fleetDb\" refused: invalid integer value \"abc\" for connection option \"port\""},
      {"run", &none, 0, "no \"fleetDb\""},
      {"once", &none, 0, "nothing to ship"},
      {"once", &away, 2, "fleet database unreachable - "},
      {"status", &away, 2, "waiting:     1 tasks (2 measurements)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + *c.config);
    // Each command is run to completion, so run on a refused string must exit rather than retry.
    ToolRun r = uplinkCommand({c.command, "--config", *c.config});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // Reading the line through such a string fails as a string libpq cannot
  // read at all does.
  const std::string refusedFleets[] = {"host=127.0.0.1 nonsense=1",
                                       "host=127.0.0.1 port=" + freePort + " sslmode=bogus"};
  for (const std::string& fleet : refusedFleets) {
    ToolRun r = results({"--fleet", fleet, "units"});
    // quorin-results refuses such strings with status 66 and a message that starts with its own
    // prefix.
    EXPECT_EQ(r.status, 66) << fleet << ": " << r.out;
    EXPECT_NE(r.out.find("quorin-results: fleet database: invalid "), std::string::npos) << r.out;
  }
  // run keeps trying, says so once, and a stop ends it cleanly.
  ChildProcess uplink;
  // run against the absent server keeps going until stopped; the poll below waits up to about a
  // minute for its notice.
  ASSERT_TRUE(uplink.start({QUORIN_UPLINK_BIN, "run", "--config", away}, dir_ + "/run.log"));
  bool saidDown = false;
  for (int i = 0; i < 3000 && !saidDown; ++i) {
    saidDown = uplink.output().find("fleet database unreachable - ") != std::string::npos;
    if (!saidDown) usleep(20000);
  }
  EXPECT_TRUE(saidDown) << uplink.output();
  // A SIGTERM while waiting for the server still exits with status 0.
  EXPECT_EQ(uplink.stop(SIGTERM), 0) << uplink.output();
}

}  // namespace
