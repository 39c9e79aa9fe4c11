// The uplink's local marks and the count of rows above them.
#include "records/shipping_marks.h"

#include <sqlite3.h>

#include "config/bounded.h"
#include "records/results_store.h"

namespace {

// Finalizes its statement on every return path; a statement that was never prepared stays null,
// which sqlite3_finalize ignores.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Always returns RESULTS_SETUP_FAILED, whatever SQLite reported; the text "what: SQLite's message"
// is written only when there is an error buffer with room.
int32_t fail(sqlite3* db, const char* what, char* error, int capacity) {
  if (error != nullptr && capacity > 0)
    formatText(error, static_cast<size_t>(capacity), "%s: %s", what, sqlite3_errmsg(db));
  return RESULTS_SETUP_FAILED;
}

// Binds ?1 to the mark and ?2 to the cut-off time, then reads the one COUNT(*) row; on a prepare
// or step failure it returns false and leaves count as it was.
bool countOne(sqlite3* db, const char* sql, int64_t mark, int64_t beforeMs, int64_t* count) {
  Statement s;
  if (sqlite3_prepare_v2(db, sql, -1, &s.handle, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(s.handle, 1, mark);
  sqlite3_bind_int64(s.handle, 2, beforeMs);
  if (sqlite3_step(s.handle) != SQLITE_ROW) return false;
  *count = sqlite3_column_int64(s.handle, 0);
  return true;
}

}  // namespace

// Marks start zeroed, so a store with no mark rows reads as taskId 0, unitId 0, present false.
int32_t readShippingMarks(sqlite3* db, ShippingMarks* marks, char* error, int errorCapacity) {
  *marks = ShippingMarks{};
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT kind, last_id, shipped_ms FROM shipping_marks", -1, &s.handle, nullptr) !=
      SQLITE_OK) {
    return fail(db, "reading the shipping marks", error, errorCapacity);
  }
  int rc;
  while ((rc = sqlite3_step(s.handle)) == SQLITE_ROW) {
    const unsigned char* kind = sqlite3_column_text(s.handle, 0);
    // Only a kind starting with 't' sets the task mark; every other kind, null included, sets the
    // unit mark.
    bool tasks = kind != nullptr && kind[0] == 't';
    (tasks ? marks->taskId : marks->unitId) = sqlite3_column_int64(s.handle, 1);
    int64_t when = sqlite3_column_int64(s.handle, 2);
    // shippedMs keeps the later of the two rows' times: tasks at 5000 and units at 7000 give 7000.
    if (when > marks->shippedMs) marks->shippedMs = when;
    marks->present = true;
  }
  // Anything but SQLITE_DONE fails, and marks may then already hold the rows read so far.
  if (rc != SQLITE_DONE) return fail(db, "reading the shipping marks", error, errorCapacity);
  return RESULTS_OK;
}

int32_t writeShippingMarks(sqlite3* db, int64_t taskId, int64_t unitId, int64_t shippedMs, char* error,
                           int errorCapacity) {
  Statement s;
  // One upsert writes both rows, so both marks share shippedMs and, as one statement, land
  // together or not at all.
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO shipping_marks (kind, last_id, shipped_ms) VALUES ('tasks', ?1, ?3), ('units', "
                         "?2, ?3) ON CONFLICT (kind) DO UPDATE SET last_id = excluded.last_id, shipped_ms = "
                         "excluded.shipped_ms",
                         -1, &s.handle, nullptr) != SQLITE_OK) {
    return fail(db, "noting the shipping marks", error, errorCapacity);
  }
  sqlite3_bind_int64(s.handle, 1, taskId);
  sqlite3_bind_int64(s.handle, 2, unitId);
  sqlite3_bind_int64(s.handle, 3, shippedMs);
  if (sqlite3_step(s.handle) != SQLITE_DONE) return fail(db, "noting the shipping marks", error, errorCapacity);
  return RESULTS_OK;
}

// Children are counted through their parent's id and start time, so they follow their parent: with
// taskMark 10 and beforeMs -1, tasks from id 11 and all their measurements count.
int32_t countWaitingRows(sqlite3* db, int64_t taskMark, int64_t unitMark, int64_t beforeMs, WaitingRows* rows,
                         char* error, int errorCapacity) {
  *rows = WaitingRows{};
  // ?2 < 0 takes every row; otherwise those started before ?2.
  const char* const kTasks = "SELECT COUNT(*) FROM tasks WHERE id > ?1 AND (?2 < 0 OR started_ms < ?2)";
  const char* const kMeasurements =
      "SELECT COUNT(*) FROM measurements m JOIN tasks t ON t.id = m.task_id WHERE t.id > ?1 AND (?2 < 0 OR "
      "t.started_ms < ?2)";
  const char* const kUnits = "SELECT COUNT(*) FROM units WHERE id > ?1 AND (?2 < 0 OR started_ms < ?2)";
  const char* const kSteps =
      "SELECT COUNT(*) FROM unit_steps s JOIN units u ON u.id = s.unit_id WHERE u.id > ?1 AND (?2 < 0 OR "
      "u.started_ms < ?2)";
  const char* const kValues =
      "SELECT COUNT(*) FROM unit_values v JOIN unit_steps s ON s.id = v.step_id JOIN units u ON u.id = s.unit_id"
      " WHERE u.id > ?1 AND (?2 < 0 OR u.started_ms < ?2)";
  // The first failing count stops the rest, which stay zero.
  if (!countOne(db, kTasks, taskMark, beforeMs, &rows->tasks) ||
      !countOne(db, kMeasurements, taskMark, beforeMs, &rows->measurements) ||
      !countOne(db, kUnits, unitMark, beforeMs, &rows->units) ||
      !countOne(db, kSteps, unitMark, beforeMs, &rows->steps) ||
      !countOne(db, kValues, unitMark, beforeMs, &rows->values)) {
    return fail(db, "counting the rows waiting", error, errorCapacity);
  }
  return RESULTS_OK;
}
