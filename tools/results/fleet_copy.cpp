// The central rows in an in-memory store (see fleet_copy.h).
#include "fleet_copy.h"

#include <sqlite3.h>

#include <cstdlib>

#include "pg_link.h"
#include "records/results_store.h"

namespace {

// One table to copy: a central query taking the three window parameters, and the local insert
// whose parameters follow the query's columns in the same order.
struct Copy {
  const char* central;  // $1 to $3: the window (below)
  const char* local;
  // When set, the table is copied only if window.tasks is set.
  bool task;  // of the engine's tasks, not of the units
};

// The rows of one station ($1, or all when empty) started in a window ($2
// and $3, either null when open): children follow their parents.
#define TASK_WINDOW                                                                                \
  " ($1 = '' OR t.station = $1) AND ($2::bigint IS NULL OR t.started_ms >= $2) AND ($3::bigint IS" \
  " NULL OR t.started_ms < $3)"
// The same window as TASK_WINDOW, tested on the units alias u; unit_steps and unit_values reach it
// through their unit.
#define UNIT_WINDOW                                                                                \
  " ($1 = '' OR u.station = $1) AND ($2::bigint IS NULL OR u.started_ms >= $2) AND ($3::bigint IS" \
  " NULL OR u.started_ms < $3)"

// Column for column, in the order of the local insert.
const Copy kCopies[] = {
    {"SELECT id, station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id, started_ms,"
     " ended_ms, result_code, outcome, reply, run_log, local_id FROM tasks t WHERE" TASK_WINDOW,
     "INSERT INTO tasks (id, station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
     " started_ms, ended_ms, result_code, outcome, reply, run_log, local_id)"
     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
     true},
    {"SELECT m.task_id, m.name, m.value, m.unit FROM measurements m JOIN tasks t ON t.id = m.task_id"
     " WHERE" TASK_WINDOW,
     "INSERT INTO measurements (task_id, name, value, unit) VALUES (?1, ?2, ?3, ?4)", true},
    {"SELECT id, sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict,"
     " failed_step, failed_reason, local_id FROM units u WHERE" UNIT_WINDOW,
     "INSERT INTO units (id, sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms,"
     " verdict, failed_step, failed_reason, local_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
     false},
    {"SELECT id, unit_id, phase, step_index, name, request, reply, outcome, reason, attempt, started_ms, ended_ms,"
     " session FROM unit_steps s WHERE s.unit_id IN (SELECT u.id FROM units u WHERE" UNIT_WINDOW ")",
     "INSERT INTO unit_steps (id, unit_id, phase, step_index, name, request, reply, outcome, reason, attempt,"
     " started_ms, ended_ms, session) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
     false},
    {"SELECT v.step_id, v.position, v.name, v.value, v.unit, v.low, v.high, v.pass FROM unit_values v"
     " JOIN unit_steps s ON s.id = v.step_id JOIN units u ON u.id = s.unit_id WHERE" UNIT_WINDOW,
     "INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     false},
};

// PostgreSQL's type ids for the integer and double columns.
constexpr Oid kInt8 = 20;
// Only these three type ids are bound as numbers; every other column type is bound as text.
constexpr Oid kInt4 = 23;
constexpr Oid kFloat8 = 701;

bool copyTable(uplink::PgConnection* conn, sqlite3* db, const Copy& copy, const FleetWindow& window,
               std::string* error) {
  // Both bounds are formatted even when unused; a null entry in params makes $2 or $3 NULL, and
  // the "IS NULL" tests then leave that side of the window open.
  std::string since = std::to_string(window.sinceMs);
  std::string until = std::to_string(window.untilMs);
  // An empty station makes "$1 = ''" true, so rows of every station are copied.
  const char* params[] = {window.station.c_str(), window.hasSince ? since.c_str() : nullptr,
                          window.hasUntil ? until.c_str() : nullptr};
  uplink::PgResult r = conn->query(copy.central, 3, params);
  if (!r.ok()) {
    *error = conn->lastError();
    return false;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, copy.local, -1, &s, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  bool ok = true;
  // Column c of the central row binds to local parameter c + 1, because the insert numbers its
  // parameters from ?1 in the query's column order.
  int columns = PQnfields(r.handle);
  for (int row = 0; ok && row < r.rows(); ++row) {
    for (int c = 0; c < columns; ++c) {
      if (r.isNull(row, c)) {
        sqlite3_bind_null(s, c + 1);
        continue;
      }
      Oid type = PQftype(r.handle, c);
      const char* text = r.text(row, c);
      // Integers go through strtoll and doubles through strtod; text is bound with its exact
      // length and SQLITE_TRANSIENT, so SQLite keeps its own copy of the bytes.
      if (type == kInt8 || type == kInt4) {
        sqlite3_bind_int64(s, c + 1, strtoll(text, nullptr, 10));
      } else if (type == kFloat8) {
        sqlite3_bind_double(s, c + 1, strtod(text, nullptr));
      } else {
        sqlite3_bind_text(s, c + 1, text, PQgetlength(r.handle, row, c), SQLITE_TRANSIENT);
      }
    }
    // The first failed insert stops the loop; the reset lets the same statement run for the next
    // row, whose columns are all bound again.
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  }
  // Only a failed step reaches here with ok false, so the message comes from the local database.
  if (!ok) *error = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return ok;
}

}  // namespace

// refused is optional: it is set true when conninfo fails its check, and is taken from
// conn.refused() when the connection cannot be opened; *db stays null unless true is returned.
bool copyFleetRows(const std::string& conninfo, const FleetWindow& window, sqlite3** db, std::string* error,
                   bool* refused) {
  *db = nullptr;
  if (refused != nullptr) *refused = false;
  if (!uplink::checkConninfo(conninfo, error)) {
    if (refused != nullptr) *refused = true;
    return false;
  }
  uplink::PgConnection conn;
  if (!conn.open(conninfo, error)) {
    if (refused != nullptr) *refused = conn.refused();
    return false;
  }
  sqlite3* memory = nullptr;
  // Collects the migration's message; when it stays empty, the error is taken from SQLite itself.
  char text[256] = "";
  // The schema is migrated, local_id columns are added to tasks and units, and a transaction is
  // opened, so all copied rows are committed together.
  bool ok = sqlite3_open(":memory:", &memory) == SQLITE_OK &&
            migrateResultsSchema(memory, text, sizeof(text)) == RESULTS_OK &&
            sqlite3_exec(memory,
                         "ALTER TABLE tasks ADD COLUMN local_id INTEGER; ALTER TABLE units ADD COLUMN local_id INTEGER;"
                         " BEGIN",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) *error = text[0] != '\0' ? text : sqlite3_errmsg(memory);
  // One snapshot of the central database, so a batch arriving meanwhile is
  // seen whole or not at all.
  ok = ok && conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error);
  // The copies run in array order, tasks before measurements and units before unit_steps before
  // unit_values, so parents are inserted before their children.
  for (const Copy& copy : kCopies) {
    // The task tables are skipped when window.tasks is false, and once any step fails the
    // remaining tables are skipped.
    if (ok && (window.tasks || !copy.task)) ok = copyTable(&conn, memory, copy, window, error);
  }
  if (ok && sqlite3_exec(memory, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(memory);
    ok = false;
  }
  // On any failure the in-memory database is closed and *db stays null.
  if (!ok) {
    sqlite3_close(memory);
    return false;
  }
  *db = memory;
  // From here the caller owns *db and must close it.
  return true;
}
