// Reading a unit run from the store and writing its JSON (see unit_rows.h).
#include "unit_rows.h"

#include <cstdint>
#include <utility>

#include "results_format.h"
#include "results_sql.h"

namespace {

// Finalizes the statement on leaving scope, so returns in the middle of a read need no cleanup.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Absent fields are written as JSON null, never as an empty string or 0.
std::string jsonOrNull(bool present, const std::string& value) { return present ? jsonString(value) : "null"; }
std::string numberOrNull(bool present, double value) { return present ? jsonNumber(value) : "null"; }

}  // namespace

// readUnit reads these columns by position 0 to 11, so the list and readUnit must change together.
const char* const kUnitColumns =
    "id, sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict,"
    " failed_step, failed_reason";

// sqlite3_table_column_metadata succeeds only when units has a local_id column; only then is it
// appended, as column 12.
std::string unitColumns(sqlite3* db) {
  bool central = sqlite3_table_column_metadata(db, "main", "units", "local_id", nullptr, nullptr, nullptr, nullptr,
                                               nullptr) == SQLITE_OK;
  return std::string(kUnitColumns) + (central ? ", local_id" : "");
}

UnitRow readUnit(sqlite3_stmt* s) {
  UnitRow u;
  u.id = sqlite3_column_int64(s, 0);
  u.sn = columnText(s, 1);
  u.station = columnText(s, 2);
  u.sequence = columnText(s, 3);
  u.sequenceVersion = columnText(s, 4);
  u.sequenceSha256 = columnText(s, 5);
  u.oper = columnText(s, 6);
  u.startedMs = sqlite3_column_int64(s, 7);
  // A NULL ended_ms leaves ended false and endedMs 0, since sqlite3_column_int64 yields 0 for
  // NULL.
  u.ended = sqlite3_column_type(s, 8) != SQLITE_NULL;
  u.endedMs = sqlite3_column_int64(s, 8);
  u.verdict = columnText(s, 9);
  // failed follows failed_step being non-NULL, whatever the verdict says.
  u.failed = sqlite3_column_type(s, 10) != SQLITE_NULL;
  u.failedStep = columnText(s, 10);
  u.failedReason = columnText(s, 11);
  // Column 12 exists only when unitColumns appended local_id, so the column count is checked
  // before its type.
  u.hasLocalId = sqlite3_column_count(s) > 12 && sqlite3_column_type(s, 12) != SQLITE_NULL;
  u.localId = u.hasLocalId ? sqlite3_column_int64(s, 12) : 0;
  return u;
}

std::vector<StepRow> readSteps(sqlite3* db, int64_t unitId) {
  Statement s, v;
  // Column 11 is the smallest task id sharing the step's session; an empty session yields NULL, so
  // the step has no task.
  sqlite3_prepare_v2(db,
                     "SELECT id, phase, step_index, name, request, reply, outcome, reason, attempt, started_ms,"
                     " ended_ms, (SELECT MIN(t.id) FROM tasks t WHERE t.session = unit_steps.session AND"
                     " unit_steps.session <> '') FROM unit_steps WHERE unit_id = ?1 ORDER BY id",
                     -1, &s.handle, nullptr);
  // The values statement is prepared once and reused for each step through reset and rebind.
  sqlite3_prepare_v2(db,
                     "SELECT name, value, unit, low, high, pass FROM unit_values WHERE step_id = ?1 ORDER BY position",
                     -1, &v.handle, nullptr);
  std::vector<StepRow> steps;
  // If either prepare fails the unit reads as having no steps.
  if (s.handle == nullptr || v.handle == nullptr) return steps;
  sqlite3_bind_int64(s.handle, 1, unitId);
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    StepRow r;
    r.phase = columnText(s.handle, 1);
    r.index = sqlite3_column_int(s.handle, 2);
    r.name = columnText(s.handle, 3);
    r.request = columnText(s.handle, 4);
    r.hasReply = sqlite3_column_type(s.handle, 5) != SQLITE_NULL;
    r.reply = columnText(s.handle, 5);
    r.outcome = columnText(s.handle, 6);
    r.reason = columnText(s.handle, 7);
    r.attempt = sqlite3_column_int(s.handle, 8);
    r.startedMs = sqlite3_column_int64(s.handle, 9);
    r.endedMs = sqlite3_column_int64(s.handle, 10);
    r.hasTask = sqlite3_column_type(s.handle, 11) != SQLITE_NULL;
    r.taskId = sqlite3_column_int64(s.handle, 11);
    // The previous step's values left the statement at its end, so it is reset before the next
    // step id is bound.
    sqlite3_reset(v.handle);
    sqlite3_bind_int64(v.handle, 1, sqlite3_column_int64(s.handle, 0));
    while (sqlite3_step(v.handle) == SQLITE_ROW) {
      ValueRow value;
      value.name = columnText(v.handle, 0);
      value.value = sqlite3_column_double(v.handle, 1);
      value.hasUnit = sqlite3_column_type(v.handle, 2) != SQLITE_NULL;
      value.unit = columnText(v.handle, 2);
      value.hasLow = sqlite3_column_type(v.handle, 3) != SQLITE_NULL;
      value.low = sqlite3_column_double(v.handle, 3);
      value.hasHigh = sqlite3_column_type(v.handle, 4) != SQLITE_NULL;
      value.high = sqlite3_column_double(v.handle, 4);
      // Any nonzero integer counts as pass.
      value.pass = sqlite3_column_int(v.handle, 5) != 0;
      r.values.push_back(value);
    }
    steps.push_back(r);
  }
  return steps;
}

bool readUnitWithSteps(sqlite3* db, int64_t id, UnitRow* unit, std::vector<StepRow>* steps) {
  Statement s;
  std::string sql = "SELECT " + unitColumns(db) + " FROM units WHERE id = ?1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(s.handle, 1, id);
  // Steps are read only once the unit row exists; no row means no such unit and returns false.
  if (sqlite3_step(s.handle) != SQLITE_ROW) return false;
  *unit = readUnit(s.handle);
  *steps = readSteps(db, id);
  return true;
}

bool readUnitRuns(sqlite3* db, const UnitRunFilter& f, std::vector<UnitRunSummary>* runs) {
  // Units still running have no verdict and do not count. The start-time
  // window comes first so the units_by_started index bounds the scan.
  std::string sql =
      "SELECT sn, station, sequence, started_ms, ended_ms, verdict, failed_step FROM units"
      " WHERE started_ms >= ?1 AND started_ms < ?2 AND verdict IS NOT NULL";
  // Parameter numbers are fixed, so a station filter alone still binds ?4; SQLite accepts the
  // unused ?3.
  if (!f.sequence.empty()) sql += " AND sequence = ?3";
  if (!f.station.empty()) sql += " AND station = ?4";
  sql += " ORDER BY started_ms, id";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK) return false;
  // A missing bound becomes the extreme int64 value, so one query form serves every window;
  // without until, INT64_MAX lets every start time through.
  sqlite3_bind_int64(s.handle, 1, f.hasSince ? f.since : INT64_MIN);
  sqlite3_bind_int64(s.handle, 2, f.hasUntil ? f.until : INT64_MAX);
  if (!f.sequence.empty()) sqlite3_bind_text(s.handle, 3, f.sequence.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.station.empty()) sqlite3_bind_text(s.handle, 4, f.station.c_str(), -1, SQLITE_TRANSIENT);
  runs->clear();
  int rc;
  while ((rc = sqlite3_step(s.handle)) == SQLITE_ROW) {
    UnitRunSummary r;
    r.sn = columnText(s.handle, 0);
    r.station = columnText(s.handle, 1);
    r.sequence = columnText(s.handle, 2);
    r.startedMs = sqlite3_column_int64(s.handle, 3);
    r.endedMs = sqlite3_column_int64(s.handle, 4);
    parseUnitVerdict(columnText(s.handle, 5), &r.verdict);
    r.failedStep = columnText(s.handle, 6);
    runs->push_back(std::move(r));
  }
  // True only when stepping ran to completion; an error partway returns false with the runs read
  // so far left in *runs.
  return rc == SQLITE_DONE;
}

// Unknown names, "step" included, return false and leave *group as it was.
bool yieldGroupOf(const std::string& by, YieldGroup* group) {
  static const std::pair<const char*, YieldGroup> kGroups[] = {{"", YieldGroup::All},
                                                               {"day", YieldGroup::Day},
                                                               {"station", YieldGroup::Station},
                                                               {"sequence", YieldGroup::Sequence}};
  for (const auto& [name, g] : kGroups) {
    if (by == name) {
      *group = g;
      return true;
    }
  }
  return false;
}

// The object is left open, without its closing brace, so unitJson can append the steps and
// listUnits closes it directly; localId appears only for stores that have that column.
std::string unitJsonHead(const UnitRow& u) {
  return "{\"id\":" + std::to_string(u.id) + ",\"sn\":" + jsonString(u.sn) + ",\"station\":" + jsonString(u.station) +
         ",\"sequence\":" + jsonString(u.sequence) + ",\"sequenceVersion\":" + jsonString(u.sequenceVersion) +
         ",\"sequenceSha256\":" + jsonString(u.sequenceSha256) + ",\"operator\":" + jsonString(u.oper) +
         ",\"startedMs\":" + std::to_string(u.startedMs) +
         ",\"endedMs\":" + (u.ended ? std::to_string(u.endedMs) : "null") +
         ",\"verdict\":" + jsonOrNull(!u.verdict.empty(), u.verdict) +
         ",\"failedStep\":" + jsonOrNull(u.failed, u.failedStep) +
         (u.hasLocalId ? ",\"localId\":" + std::to_string(u.localId) : "");
}

// Unit and bounds become null when absent, and a NaN or infinite number becomes null through
// jsonNumber.
std::string stepJson(const StepRow& r) {
  std::string out = "{\"phase\":" + jsonString(r.phase) + ",\"index\":" + std::to_string(r.index) +
                    ",\"name\":" + jsonString(r.name) + ",\"request\":" + jsonString(r.request) +
                    ",\"reply\":" + jsonOrNull(r.hasReply, r.reply) + ",\"outcome\":" + jsonString(r.outcome) +
                    ",\"attempt\":" + std::to_string(r.attempt) + ",\"startedMs\":" + std::to_string(r.startedMs) +
                    ",\"endedMs\":" + (r.ended ? std::to_string(r.endedMs) : "null") +
                    ",\"taskId\":" + (r.hasTask ? std::to_string(r.taskId) : "null") + ",\"values\":[";
  for (size_t k = 0; k < r.values.size(); ++k) {
    const ValueRow& v = r.values[k];
    if (k > 0) out += ",";
    out += "{\"name\":" + jsonString(v.name) + ",\"value\":" + jsonNumber(v.value) +
           ",\"unit\":" + jsonOrNull(v.hasUnit, v.unit) + ",\"low\":" + numberOrNull(v.hasLow, v.low) +
           ",\"high\":" + numberOrNull(v.hasHigh, v.high) + ",\"pass\":" + (v.pass ? "true" : "false") + "}";
  }
  return out + "]}";
}

// Appends the steps array to the open head and then closes the object that unitJsonHead began.
std::string unitJson(const UnitRow& u, const std::vector<StepRow>& steps) {
  std::string out = unitJsonHead(u) + ",\"steps\":[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += ",";
    out += stepJson(steps[i]);
  }
  return out + "]}";
}
