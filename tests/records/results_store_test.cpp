// The results store: schema and migrations, the one-transaction task write,
// and the faults a station meets (read-only place, foreign file, newer
// schema, locked or full database, a kill in the middle of a burst).
#include "records/results_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "records/unit_records.h"

namespace {

std::string makeTempDir() {
  char pattern[] = "/tmp/results-store-XXXXXX";
  return mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A second, independent connection: what quorin-results or another process
// sees of the file.
class Reader {
 public:
  explicit Reader(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
  ~Reader() { sqlite3_close(db_); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        out = t != nullptr ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, 0)) : "<null>";
      } else if (rc == SQLITE_DONE) {
        out = "<none>";
      }
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t number(const std::string& sql) { return std::stoll(text(sql)); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

const ResultMeasurement kMeasurements[] = {{"rssiOffset", -1.5, "dB"}, {"snr", 31.25, "dB"}, {"count", 3, ""}};

TaskRecord sampleTask(const char* reply = "t7 OK 偏移 -1.5 dB") {
  TaskRecord r{};
  r.station = "station-3";
  r.engineVersion = "9.du63175";
  r.session = "t7";
  r.command = "measure rssi";
  r.request = "t7 measure rssi 5180\r\n";
  r.target = "127.0.0.2";
  r.boardSn = "QB-A100-0001";
  r.deviceSn = "QD-0042";
  r.cpuId = "0a1b2c";
  r.startedMs = 1700000000000;
  r.endedMs = 1700000001234;
  r.resultCode = 1;
  r.outcome = "OK";
  r.reply = reply;
  r.runLog = "/var/log/quorin/t7.log";
  r.measurements = kMeasurements;
  r.measurementCount = 3;
  return r;
}

class ResultsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/results.db";
    memset(&store_, 0, sizeof(store_));
  }
  void TearDown() override {
    closeResultsStore(&store_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string dir_;
  std::string path_;
  ResultsStore store_;
};

TEST_F(ResultsStoreTest, FreshStoreHasTheSchemaAndStoresOneTaskWhole) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  TaskRecord task = sampleTask();
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK) << store_.error;

  Reader r(path_);
  EXPECT_EQ(r.number("PRAGMA user_version"), kResultsSchemaVersion);
  EXPECT_EQ(r.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(r.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                   "name LIKE 'tasks_by_%' ORDER BY name)"),
            "tasks_by_board_sn,tasks_by_device_sn,tasks_by_session,tasks_by_started");
  EXPECT_EQ(r.text("SELECT station || '|' || engine_version || '|' || session || '|' || command || '|' || target ||"
                   " '|' || board_sn || '|' || device_sn || '|' || cpu_id || '|' || started_ms || '|' || ended_ms ||"
                   " '|' || result_code || '|' || outcome || '|' || run_log FROM tasks"),
            "station-3|9.du63175|t7|measure rssi|127.0.0.2|QB-A100-0001|QD-0042|0a1b2c|1700000000000|1700000001234|1|"
            "OK|/var/log/quorin/t7.log");
  // Texts are stored byte for byte: the UI's Chinese reply, the request's
  // own line ending.
  EXPECT_EQ(r.text("SELECT reply FROM tasks"), "t7 OK 偏移 -1.5 dB");
  EXPECT_EQ(r.text("SELECT request FROM tasks"), "t7 measure rssi 5180\r\n");
  EXPECT_EQ(r.text("SELECT group_concat(name || '=' || value || unit, ';') FROM (SELECT * FROM measurements "
                   "WHERE task_id = (SELECT id FROM tasks) ORDER BY name)"),
            "count=3.0;rssiOffset=-1.5dB;snr=31.25dB");
}

TEST_F(ResultsStoreTest, ReopeningKeepsRowsAndRunsNoStepTwice) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK);
  TaskRecord task = sampleTask();
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK);
  closeResultsStore(&store_);
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK);
  Reader r(path_);
  EXPECT_EQ(r.number("SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(r.number("SELECT count(*) FROM measurements"), 6);
}

TEST_F(ResultsStoreTest, AnEmptyExistingFileIsMigratedFromVersionZero) {
  { std::ofstream(path_, std::ios::binary); }
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  Reader r(path_);
  EXPECT_EQ(r.number("PRAGMA user_version"), kResultsSchemaVersion);
}

TEST_F(ResultsStoreTest, WritingToAClosedStoreDoesNothing) {
  TaskRecord task = sampleTask();
  EXPECT_EQ(recordTask(&store_, &task), RESULTS_CLOSED);
}

// Every way the file or its place can be unusable: the open fails with its
// own code, leaves the record closed and the file as it was.
struct OpenFault {
  const char* name;
  std::function<std::string(const std::string& dir)> prepare;  // returns the path to open
  int32_t expected;
};

std::string writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string storeWithVersion(const std::string& dir, int version) {
  std::string path = dir + "/newer.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, ("CREATE TABLE future (x); PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

TEST_F(ResultsStoreTest, UnusableFilesAreRefusedAndLeftAlone) {
  const OpenFault faults[] = {
      {"missing directory", [](const std::string& d) { return d + "/no/such/dir/results.db"; }, RESULTS_CANNOT_OPEN},
      {"a directory", [](const std::string& d) { return d; }, RESULTS_CANNOT_OPEN},
      {"text file",
       [](const std::string& d) { return writeBytes(d + "/notes.db", "these are not the results you want\n"); },
       RESULTS_NOT_A_STORE},
      {"random bytes", [](const std::string& d) { return writeBytes(d + "/junk.db", std::string(8192, '\xA5')); },
       RESULTS_NOT_A_STORE},
      {"newer schema", [](const std::string& d) { return storeWithVersion(d, kResultsSchemaVersion + 1); },
       RESULTS_NEWER_SCHEMA},
  };
  for (const OpenFault& f : faults) {
    SCOPED_TRACE(f.name);
    std::string path = f.prepare(dir_);
    std::string before = readFile(path);
    EXPECT_EQ(openResultsStore(&store_, path.c_str()), f.expected);
    EXPECT_FALSE(isResultsStoreOpen(&store_));
    EXPECT_NE(store_.error[0], '\0');
    EXPECT_TRUE(readFile(path) == before) << "the file was changed";
    TaskRecord task = sampleTask();
    EXPECT_EQ(recordTask(&store_, &task), RESULTS_CLOSED);
  }
  Reader r(dir_ + "/newer.db");
  EXPECT_EQ(r.number("PRAGMA user_version"), kResultsSchemaVersion + 1);
  EXPECT_EQ(r.text("SELECT name FROM sqlite_master WHERE name = 'tasks'"), "<none>");
}

// A log directory on a read-only file system. Root ignores permission bits,
// so the directory is a read-only mount in a private mount namespace of a
// child process (which needs root); others get a directory without write
// permission.
TEST_F(ResultsStoreTest, ReadOnlyDirectoryIsRefused) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir_.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
        _exit(100);
      }
    } else {
      chmod(dir_.c_str(), 0555);
    }
    ResultsStore store;
    memset(&store, 0, sizeof(store));
    int32_t rc = openResultsStore(&store, path_.c_str());
    _exit(rc == RESULTS_CANNOT_OPEN && !isResultsStoreOpen(&store) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not make the read-only mount";
}

TEST_F(ResultsStoreTest, LockedDatabaseFailsTheWriteWithoutAPartialRow) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK);
  Reader other(path_);
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  TaskRecord task = sampleTask();
  EXPECT_EQ(recordTask(&store_, &task), RESULTS_WRITE_FAILED);
  EXPECT_NE(strstr(store_.error, "locked"), nullptr) << store_.error;
  ASSERT_TRUE(other.exec("COMMIT"));
  // The store is usable again at once; nothing of the failed task is left.
  EXPECT_EQ(recordTask(&store_, &task), RESULTS_OK) << store_.error;
  EXPECT_EQ(other.number("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(other.number("SELECT count(*) FROM measurements"), 3);
}

TEST_F(ResultsStoreTest, FullDatabaseFailsTheWriteWithoutAPartialRow) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK);
  TaskRecord task = sampleTask();
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK);
  // The connection's page limit stands in for a full disk: SQLite answers
  // SQLITE_FULL exactly as it does when the file system has no room.
  ASSERT_EQ(sqlite3_exec(store_.db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string longReply = "t7 ERR " + std::string(64 * 1024, 'x');
  TaskRecord big = sampleTask(longReply.c_str());
  EXPECT_EQ(recordTask(&store_, &big), RESULTS_WRITE_FAILED);
  EXPECT_NE(strstr(store_.error, "full"), nullptr) << store_.error;
  ASSERT_EQ(sqlite3_exec(store_.db, "PRAGMA max_page_count = 1073741823", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(recordTask(&store_, &task), RESULTS_OK) << store_.error;
  Reader r(path_);
  EXPECT_EQ(r.number("SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(r.number("SELECT count(*) FROM measurements"), 6);
  EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
}

// A writer killed with SIGKILL at an arbitrary moment of a burst: the file
// passes the integrity check and every stored task has all its
// measurements (the transaction was whole or absent).
TEST_F(ResultsStoreTest, KillDuringABurstLeavesASoundStore) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ResultsStore store;
    memset(&store, 0, sizeof(store));
    if (openResultsStore(&store, path_.c_str()) != RESULTS_OK) _exit(1);
    TaskRecord task = sampleTask();
    for (;;) recordTask(&store, &task);
  }
  // Wait until the burst is well under way (a count, not a time).
  int64_t seen = 0;
  for (int i = 0; i < 20000 && seen < 300; ++i) {
    usleep(1000);
    Reader r(path_);
    std::string t = r.text("SELECT count(*) FROM tasks");
    if (t != "<error>" && t != "<none>") seen = std::stoll(t);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(seen, 300);

  Reader r(path_);
  EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
  int64_t tasks = r.number("SELECT count(*) FROM tasks");
  EXPECT_GE(tasks, seen);
  EXPECT_EQ(r.number("SELECT count(*) FROM measurements"), 3 * tasks);
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
}

// ---- the station's unit runs ----

UnitStepRecord sampleAttempt(const UnitValueRecord* values, int32_t count, int32_t attempt) {
  return UnitStepRecord{"unit",
                        3,
                        "rssi A",
                        "measure rssiA 5180",
                        "OK 9 40",
                        "FAIL",
                        "rssiOffset = 9 dB outside [-6, 6]",
                        attempt,
                        1700000000000,
                        1700000005000,
                        "qs1-u3-1",
                        values,
                        count};
}

TEST_F(ResultsStoreTest, UnitStepsLandWholeOrNotAtAll) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  UnitRecord unit{"QB-7", "station-3", "rf", "2", "ab12", "ana", 1700000000000};
  int64_t unitId = 0;
  ASSERT_EQ(beginUnitRecord(&store_, &unit, &unitId), RESULTS_OK) << store_.error;
  const UnitValueRecord values[] = {{"rssiOffset", 9, "dB", true, -6, true, 6, false},
                                    {"snr", 40, nullptr, true, 30, false, 0, true}};
  UnitStepRecord attempts[] = {sampleAttempt(values, 2, 1), sampleAttempt(values, 2, 2)};
  ASSERT_EQ(recordUnitStep(&store_, unitId, attempts, 2), RESULTS_OK) << store_.error;

  // A value that cannot be stored (no name) fails the whole step: neither
  // its attempts nor its other values stay behind.
  const UnitValueRecord broken[] = {{"rssiOffset", 1, "dB", false, 0, false, 0, true},
                                    {nullptr, 2, nullptr, false, 0, false, 0, true}};
  UnitStepRecord half = sampleAttempt(broken, 2, 1);
  half.index = 4;
  EXPECT_EQ(recordUnitStep(&store_, unitId, &half, 1), RESULTS_WRITE_FAILED);
  // Several steps in one transaction: the broken one fails the whole group.
  UnitStepRecord whole = sampleAttempt(values, 2, 1);
  whole.index = 5;
  const UnitStepGroup group[] = {{&whole, 1}, {&half, 1}};
  EXPECT_EQ(recordUnitSteps(&store_, unitId, group, 2), RESULTS_WRITE_FAILED);
  // The connection's statements are reused: a failure mid-step leaves them
  // ready for the next step, with nothing of the failed one bound.
  UnitStepRecord after = sampleAttempt(values, 1, 1);
  after.index = 6;
  ASSERT_EQ(recordUnitStep(&store_, unitId, &after, 1), RESULTS_OK) << store_.error;
  ASSERT_EQ(finishUnitRecord(&store_, unitId, 1700000009000, "FAIL", "rssi A", "rssiOffset = 9 dB outside [-6, 6]"),
            RESULTS_OK);

  Reader r(path_);
  EXPECT_EQ(r.text("SELECT group_concat(step_index || ':' || attempt, ',') FROM unit_steps"), "3:1,3:2,6:1");
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM unit_values"), 5);
  EXPECT_EQ(r.text("SELECT name || '|' || value || '|' || ifnull(unit, '<null>') || '|' || low || '|' ||"
                   " ifnull(high, '<null>') || '|' || pass FROM unit_values WHERE position = 1 LIMIT 1"),
            "snr|40.0|<null>|30.0|<null>|1");
  EXPECT_EQ(r.text("SELECT verdict || '|' || failed_step || '|' || ended_ms FROM units"), "FAIL|rssi A|1700000009000");
}

// Attempts without values go in several rows at a time; the rows must still
// come out whole, in run order, each valued attempt with its own values, and
// a bad row anywhere (in a full batch, in the rest, or among the valued
// ones) must take its whole group with it.
TEST_F(ResultsStoreTest, ManyQuickStepsLandInOrderAndWholeOrNotAtAll) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  UnitRecord unit{"QB-8", "station-3", "quick", "1", "ab12", "ana", 1700000000000};
  int64_t unitId = 0;
  ASSERT_EQ(beginUnitRecord(&store_, &unit, &unitId), RESULTS_OK) << store_.error;
  const UnitValueRecord values[] = {{"snr", 40, "dB", true, 30, false, 0, true}};
  // More than two batches of value-less steps, with a valued one in the
  // middle of the second batch.
  const int kSteps = 2 * kUnitStepBatch + 5;
  const int kValued = kUnitStepBatch + 3;
  std::vector<std::string> names;
  for (int i = 0; i < kSteps; ++i) names.push_back("version " + std::to_string(i + 1));
  auto attemptAt = [&](int i) {
    UnitStepRecord a = sampleAttempt(i + 1 == kValued ? values : nullptr, i + 1 == kValued ? 1 : 0, 1);
    a.index = i + 1;
    a.name = names[i].c_str();
    return a;
  };
  std::vector<UnitStepRecord> attempts;
  for (int i = 0; i < kSteps; ++i) attempts.push_back(attemptAt(i));
  std::vector<UnitStepGroup> group;
  for (const UnitStepRecord& a : attempts) group.push_back({&a, 1});
  ASSERT_EQ(recordUnitSteps(&store_, unitId, group.data(), kSteps), RESULTS_OK) << store_.error;

  Reader r(path_);
  std::string expected;
  for (int i = 1; i <= kSteps; ++i) expected += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(r.text("SELECT group_concat(step_index, ',') FROM (SELECT step_index FROM unit_steps ORDER BY id)"),
            expected);
  EXPECT_EQ(r.text("SELECT s.step_index || ':' || s.name || ':' || v.name FROM unit_values v"
                   " JOIN unit_steps s ON s.id = v.step_id"),
            std::to_string(kValued) + ":version " + std::to_string(kValued) + ":snr");

  // A row that cannot be stored (no name) at each place a row can take.
  const struct {
    const char* where;
    int broken;  // 0-based position of the bad attempt
  } cases[] = {
      {"in the first full batch", 4},
      {"the valued one", kValued - 1},
      {"among the rest after the last batch", kSteps - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::vector<UnitStepRecord> bad = attempts;
    bad[c.broken].name = nullptr;
    std::vector<UnitStepGroup> badGroup;
    for (const UnitStepRecord& a : bad) badGroup.push_back({&a, 1});
    EXPECT_EQ(recordUnitSteps(&store_, unitId, badGroup.data(), kSteps), RESULTS_WRITE_FAILED);
    EXPECT_EQ(r.number("SELECT count(*) FROM unit_steps"), kSteps);
    EXPECT_EQ(r.number("SELECT count(*) FROM unit_values"), 1);
    // The statements are ready again: one more step lands on its own.
    UnitStepRecord one = attemptAt(0);
    ASSERT_EQ(recordUnitStep(&store_, unitId, &one, 1), RESULTS_OK) << store_.error;
    EXPECT_EQ(r.number("SELECT count(*) FROM unit_steps"), kSteps + 1);
    ASSERT_TRUE(r.exec("DELETE FROM unit_steps WHERE id = (SELECT max(id) FROM unit_steps)"));
  }
}

TEST_F(ResultsStoreTest, StoreOfTheFirstSchemaKeepsItsTasksAndGainsUnits) {
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  TaskRecord task = sampleTask();
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK);
  closeResultsStore(&store_);
  {
    // Back to version 1 with its task, as an older engine left it.
    Reader r(path_);
    ASSERT_TRUE(
        r.exec("DROP TABLE shipping_marks; DROP TABLE unit_values; DROP TABLE unit_steps; DROP TABLE units;"
               " DROP INDEX tasks_by_session; PRAGMA user_version = 1"));
  }
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  Reader r(path_);
  EXPECT_EQ(r.number("PRAGMA user_version"), kResultsSchemaVersion);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM units"), 0);
}

// A row written after every row was pruned must get an id above all the
// ones given before: the uplink's marks are ids, and a reused id would hide
// the new row below them. This holds for stores made before ids were kept
// unique, too: their rows (and what refers to them) survive the step.
TEST_F(ResultsStoreTest, RowIdsAreNeverGivenOutTwiceEvenForOlderStores) {
  {
    // A store one step back, with a unit and its step: the step that makes
    // ids unique copies them over.
    ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
    closeResultsStore(&store_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const char* older =
        "DROP TABLE shipping_marks; PRAGMA user_version = 2;"
        "INSERT INTO units (id, sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms)"
        " VALUES (7, 'QB-1', 's', 'demo', '1', 'ab', 'op', 1);"
        "INSERT INTO unit_steps (id, unit_id, phase, step_index, name, request, outcome, reason, attempt, started_ms,"
        " ended_ms, session) VALUES (5, 7, 'unit', 1, 'v', 'version', 'PASS', '', 1, 1, 2, 's5');";
    ASSERT_EQ(sqlite3_exec(db, older, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  TaskRecord task = sampleTask();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK) << store_.error;
  {
    Reader r(path_);
    EXPECT_EQ(r.number("PRAGMA user_version"), kResultsSchemaVersion);
    EXPECT_EQ(r.number("SELECT COUNT(*) FROM unit_steps WHERE id = 5 AND unit_id = 7"), 1);
    EXPECT_EQ(r.number("SELECT COUNT(*) FROM measurements WHERE task_id = 3"), 3);
    EXPECT_EQ(r.text("PRAGMA foreign_key_check"), "<none>");
    r.exec("PRAGMA foreign_keys = ON; DELETE FROM tasks; DELETE FROM units");
  }
  ASSERT_EQ(recordTask(&store_, &task), RESULTS_OK) << store_.error;
  Reader r(path_);
  EXPECT_EQ(r.number("SELECT MAX(id) FROM tasks"), 4);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM measurements"), 3) << "the pruned tasks' measurements went with them";
}

}  // namespace
