// The results store on SQLite: opening with the station-safe settings,
// forward-only schema migrations, and the one-transaction task write.
#include "records/results_store.h"

#include <sqlite3.h>

#include <cstring>

#include "config/bounded.h"
#include "records/statement_steps.h"

namespace {

using records_sql::bindTextOrEmpty;
using records_sql::stepDone;

// Each step takes the schema from version i to i + 1 and is never changed
// once shipped: stores in the field replay exactly these steps. Types stay
// plain integers, reals and texts so the rows can be copied into a
// factory-wide database of another make unchanged.
const char* const kMigrations[] = {
    // 0 -> 1: tasks and their measurements.
    "CREATE TABLE tasks ("
    " id INTEGER PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " engine_version TEXT NOT NULL,"
    " session TEXT NOT NULL,"
    " command TEXT NOT NULL,"
    " request TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " board_sn TEXT NOT NULL,"
    " device_sn TEXT NOT NULL,"
    " cpu_id TEXT NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL,"
    " result_code INTEGER NOT NULL,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('OK', 'ERR', 'INTERRUPTED')),"
    " reply TEXT NOT NULL,"
    " run_log TEXT NOT NULL);"
    "CREATE INDEX tasks_by_board_sn ON tasks (board_sn, started_ms);"
    "CREATE INDEX tasks_by_device_sn ON tasks (device_sn, started_ms);"
    "CREATE INDEX tasks_by_started ON tasks (started_ms);"
    "CREATE TABLE measurements ("
    " task_id INTEGER NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " value REAL NOT NULL,"
    " unit TEXT NOT NULL,"
    " PRIMARY KEY (task_id, name));",
    // 1 -> 2: the station's unit runs ("travellers"): one row per unit run,
    // one per step attempt, one per value the attempt reported. An attempt
    // names the session tag it used, unique in the store, so the engine's
    // task row for it is found by that tag. A unit without a verdict is a
    // run that has not ended (or whose station stopped dead).
    "CREATE INDEX tasks_by_session ON tasks (session);"
    "CREATE TABLE units ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sn TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " sequence TEXT NOT NULL,"
    " sequence_version TEXT NOT NULL,"
    " sequence_sha256 TEXT NOT NULL,"
    " operator TEXT NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER,"
    " verdict TEXT CHECK (verdict IN ('PASS', 'FAIL', 'ERROR', 'ABORTED')),"
    " failed_step TEXT,"
    " failed_reason TEXT);"
    "CREATE INDEX units_by_sn ON units (sn, started_ms);"
    "CREATE INDEX units_by_started ON units (started_ms);"
    "CREATE TABLE unit_steps ("
    " id INTEGER PRIMARY KEY,"
    " unit_id INTEGER NOT NULL REFERENCES units (id) ON DELETE CASCADE,"
    " phase TEXT NOT NULL CHECK (phase IN ('setup', 'unit', 'cleanup')),"
    " step_index INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " request TEXT NOT NULL,"
    " reply TEXT,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('PASS', 'FAIL', 'ERROR', 'SKIPPED')),"
    " reason TEXT NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL,"
    " session TEXT NOT NULL);"
    "CREATE INDEX unit_steps_by_unit ON unit_steps (unit_id, id);"
    "CREATE TABLE unit_values ("
    " step_id INTEGER NOT NULL REFERENCES unit_steps (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " value REAL NOT NULL,"
    " unit TEXT,"
    " low REAL,"
    " high REAL,"
    " pass INTEGER NOT NULL,"
    " PRIMARY KEY (step_id, position));",
    // 2 -> 3: row ids are never given out twice, even after every row was
    // pruned, so that a row written later can never fall below what the
    // uplink has already shipped (units had this from the start). SQLite
    // gives an existing table AUTOINCREMENT only by copying it. The
    // uplink's marks: the last row id of each kind the central database
    // acknowledged, and when.
    "CREATE TABLE tasks_next ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " station TEXT NOT NULL,"
    " engine_version TEXT NOT NULL,"
    " session TEXT NOT NULL,"
    " command TEXT NOT NULL,"
    " request TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " board_sn TEXT NOT NULL,"
    " device_sn TEXT NOT NULL,"
    " cpu_id TEXT NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL,"
    " result_code INTEGER NOT NULL,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('OK', 'ERR', 'INTERRUPTED')),"
    " reply TEXT NOT NULL,"
    " run_log TEXT NOT NULL);"
    "INSERT INTO tasks_next SELECT * FROM tasks;"
    "DROP TABLE tasks;"
    "ALTER TABLE tasks_next RENAME TO tasks;"
    "CREATE INDEX tasks_by_board_sn ON tasks (board_sn, started_ms);"
    "CREATE INDEX tasks_by_device_sn ON tasks (device_sn, started_ms);"
    "CREATE INDEX tasks_by_started ON tasks (started_ms);"
    "CREATE INDEX tasks_by_session ON tasks (session);"
    "CREATE TABLE unit_steps_next ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " unit_id INTEGER NOT NULL REFERENCES units (id) ON DELETE CASCADE,"
    " phase TEXT NOT NULL CHECK (phase IN ('setup', 'unit', 'cleanup')),"
    " step_index INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " request TEXT NOT NULL,"
    " reply TEXT,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('PASS', 'FAIL', 'ERROR', 'SKIPPED')),"
    " reason TEXT NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL,"
    " session TEXT NOT NULL);"
    "INSERT INTO unit_steps_next SELECT * FROM unit_steps;"
    "DROP TABLE unit_steps;"
    "ALTER TABLE unit_steps_next RENAME TO unit_steps;"
    "CREATE INDEX unit_steps_by_unit ON unit_steps (unit_id, id);"
    "CREATE TABLE shipping_marks ("
    " kind TEXT PRIMARY KEY CHECK (kind IN ('tasks', 'units')),"
    " last_id INTEGER NOT NULL,"
    " shipped_ms INTEGER NOT NULL);",
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kResultsSchemaVersion,
              "one migration step per schema version");

const char* const kInsertTask =
    "INSERT INTO tasks (station, engine_version, session, command, request, target, board_sn, device_sn,"
    " cpu_id, started_ms, ended_ms, result_code, outcome, reply, run_log)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
const char* const kInsertMeasurement =
    "INSERT OR REPLACE INTO measurements (task_id, name, value, unit) VALUES (?1, ?2, ?3, ?4)";

void setError(char* error, int capacity, const char* what, sqlite3* db) {
  if (error == nullptr || capacity <= 0) return;
  formatText(error, static_cast<size_t>(capacity), "%s: %s", what, db != nullptr ? sqlite3_errmsg(db) : "no memory");
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool prepare(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
  return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
}

// SQLite reports a foreign or damaged file only when it first reads it.
int32_t classifyOpenFailure(sqlite3* db) {
  int code = sqlite3_errcode(db);
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return RESULTS_NOT_A_STORE;
  if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_IOERR)
    return RESULTS_CANNOT_OPEN;
  return RESULTS_SETUP_FAILED;
}

// Switches foreign key enforcement off for its lifetime and restores
// what was set before.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(sqlite3* db) : db_(db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA foreign_keys", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      wasOn_ = sqlite3_column_int(statement, 0) != 0;
    }
    sqlite3_finalize(statement);
    if (wasOn_) exec(db, "PRAGMA foreign_keys = OFF");
  }
  ~ForeignKeysOff() {
    if (wasOn_) exec(db_, "PRAGMA foreign_keys = ON");
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  sqlite3* db_;
  bool wasOn_ = false;
};

}  // namespace

int32_t readResultsSchemaVersion(sqlite3* db, char* error, int errorCapacity) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
    setError(error, errorCapacity, "reading the schema version", db);
    return classifyOpenFailure(db);
  }
  int32_t version = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
  int rc = sqlite3_finalize(statement);
  if (version < 0) {
    setError(error, errorCapacity, "reading the schema version", db);
    return rc == SQLITE_OK ? RESULTS_SETUP_FAILED : classifyOpenFailure(db);
  }
  return version;
}

int32_t migrateResultsSchema(sqlite3* db, char* error, int errorCapacity) {
  for (;;) {
    int32_t version = readResultsSchemaVersion(db, error, errorCapacity);
    if (version < 0) return version;
    if (version > kResultsSchemaVersion) {
      formatText(error, static_cast<size_t>(errorCapacity), "schema version %d is newer than this engine's %d", version,
                 kResultsSchemaVersion);
      return RESULTS_NEWER_SCHEMA;
    }
    if (version == kResultsSchemaVersion) return RESULTS_OK;
    // A step that copies a table drops the old one; with foreign keys on,
    // that would delete the rows that refer to it. The pragma is a no-op
    // inside a transaction, so it is switched around each step.
    ForeignKeysOff keysOff(db);
    // IMMEDIATE takes the write lock before the version is read again, so
    // two processes opening a fresh store cannot both run the same step.
    if (!exec(db, "BEGIN IMMEDIATE")) {
      setError(error, errorCapacity, "starting a schema migration", db);
      return classifyOpenFailure(db);
    }
    int32_t again = readResultsSchemaVersion(db, error, errorCapacity);
    if (again != version) {
      exec(db, "ROLLBACK");
      if (again < 0) return again;
      continue;  // someone else migrated meanwhile: look again
    }
    char bump[64];
    formatText(bump, sizeof(bump), "PRAGMA user_version = %d", version + 1);
    if (!exec(db, kMigrations[version]) || !exec(db, bump) || !exec(db, "COMMIT")) {
      setError(error, errorCapacity, "migrating the schema", db);
      int32_t code = classifyOpenFailure(db);
      exec(db, "ROLLBACK");
      return code == RESULTS_CANNOT_OPEN ? code : RESULTS_SETUP_FAILED;
    }
  }
}

int32_t openResultsStore(ResultsStore* store, const char* path) {
  closeResultsStore(store);
  clearText(store->error);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
    setError(store->error, sizeof(store->error), "opening", db);
    sqlite3_close(db);
    return RESULTS_CANNOT_OPEN;
  }
  sqlite3_busy_timeout(db, kResultsBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);

  int32_t rc = readResultsSchemaVersion(db, store->error, sizeof(store->error));
  // A newer engine's store is left exactly as it is: not even its journal
  // mode is touched.
  if (rc > kResultsSchemaVersion) {
    formatText(store->error, sizeof(store->error), "schema version %d is newer than this engine's %d", rc,
               kResultsSchemaVersion);
    rc = RESULTS_NEWER_SCHEMA;
  }
  // WAL lets quorin-results read while the engine writes; NORMAL
  // synchronisation in WAL mode keeps the file consistent across a crash
  // or kill and costs no fsync per task.
  if (rc >= 0) {
    sqlite3_stmt* mode = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(mode, 0);
      wal = text != nullptr && strcmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
    if (!wal) {
      setError(store->error, sizeof(store->error), "switching to WAL", db);
      rc = classifyOpenFailure(db);
      if (rc == RESULTS_SETUP_FAILED) rc = RESULTS_CANNOT_OPEN;
    }
  }
  if (rc >= 0 && (!exec(db, "PRAGMA synchronous = NORMAL") || !exec(db, "PRAGMA foreign_keys = ON"))) {
    setError(store->error, sizeof(store->error), "setting up", db);
    rc = classifyOpenFailure(db);
  }
  if (rc >= 0) rc = migrateResultsSchema(db, store->error, sizeof(store->error));
  if (rc >= 0) {
    store->db = db;
    if (!prepare(db, "BEGIN IMMEDIATE", &store->begin) || !prepare(db, "COMMIT", &store->commit) ||
        !prepare(db, "ROLLBACK", &store->rollback) || !prepare(db, kInsertTask, &store->insertTask) ||
        !prepare(db, kInsertMeasurement, &store->insertMeasurement)) {
      setError(store->error, sizeof(store->error), "preparing statements", db);
      closeResultsStore(store);
      return RESULTS_SETUP_FAILED;
    }
    return RESULTS_OK;
  }
  sqlite3_close(db);
  return rc;
}

void closeResultsStore(ResultsStore* store) {
  sqlite3_stmt** statements[] = {&store->begin,
                                 &store->commit,
                                 &store->rollback,
                                 &store->insertTask,
                                 &store->insertMeasurement,
                                 &store->insertUnit,
                                 &store->insertUnitStep,
                                 &store->insertUnitSteps,
                                 &store->insertUnitValue,
                                 &store->finishUnit};
  for (sqlite3_stmt** statement : statements) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (store->db != nullptr) sqlite3_close(store->db);
  store->db = nullptr;
}

namespace {

bool insertTaskRow(ResultsStore* store, const TaskRecord* task) {
  sqlite3_stmt* s = store->insertTask;
  bindTextOrEmpty(s, 1, task->station);
  bindTextOrEmpty(s, 2, task->engineVersion);
  bindTextOrEmpty(s, 3, task->session);
  bindTextOrEmpty(s, 4, task->command);
  bindTextOrEmpty(s, 5, task->request);
  bindTextOrEmpty(s, 6, task->target);
  bindTextOrEmpty(s, 7, task->boardSn);
  bindTextOrEmpty(s, 8, task->deviceSn);
  bindTextOrEmpty(s, 9, task->cpuId);
  sqlite3_bind_int64(s, 10, task->startedMs);
  sqlite3_bind_int64(s, 11, task->endedMs);
  sqlite3_bind_int(s, 12, task->resultCode);
  bindTextOrEmpty(s, 13, task->outcome);
  bindTextOrEmpty(s, 14, task->reply);
  bindTextOrEmpty(s, 15, task->runLog);
  return stepDone(s);
}

bool insertMeasurements(ResultsStore* store, const TaskRecord* task, sqlite3_int64 taskId) {
  sqlite3_stmt* s = store->insertMeasurement;
  for (int32_t i = 0; i < task->measurementCount; ++i) {
    const ResultMeasurement& m = task->measurements[i];
    sqlite3_bind_int64(s, 1, taskId);
    bindTextOrEmpty(s, 2, m.name);
    sqlite3_bind_double(s, 3, m.value);
    bindTextOrEmpty(s, 4, m.unit);
    if (!stepDone(s)) return false;
  }
  return true;
}

}  // namespace

int32_t recordTask(ResultsStore* store, const TaskRecord* task) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  if (!stepDone(store->begin)) {
    setError(store->error, sizeof(store->error), "starting the write", store->db);
    return RESULTS_WRITE_FAILED;
  }
  const char* what = "writing the task";
  bool ok = insertTaskRow(store, task);
  if (ok) {
    what = "writing its measurements";
    ok = insertMeasurements(store, task, sqlite3_last_insert_rowid(store->db));
  }
  if (ok) {
    what = "committing";
    ok = stepDone(store->commit);
  }
  if (ok) return RESULTS_OK;
  setError(store->error, sizeof(store->error), what, store->db);
  // A failed COMMIT (busy) leaves the transaction open; a failed statement
  // inside may already have rolled it back. Either way nothing stays open.
  if (!sqlite3_get_autocommit(store->db)) stepDone(store->rollback);
  return RESULTS_WRITE_FAILED;
}
