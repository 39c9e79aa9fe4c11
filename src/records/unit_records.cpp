// The station's unit writes: each call a short transaction of its own, through
// statements the store compiles once per connection.
#include "records/unit_records.h"

#include <sqlite3.h>

#include <string>

#include "config/bounded.h"
#include "records/statement_steps.h"

namespace {

using records_sql::bindTextOrEmpty;
using records_sql::bindTextOrNull;
using records_sql::stepDone;

const char* const kInsertUnit =
    "INSERT INTO units (sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr int kStepColumns = 12;
// The step insert for rows attempts at once: "(?, ..., ?), (?, ...)", the
// parameters numbered in order (plain "?" also spares SQLite looking up
// numbered names while it compiles a statement of many rows).
std::string insertUnitStepsSql(int rows) {
  std::string text =
      "INSERT INTO unit_steps (unit_id, phase, step_index, name, request, reply, outcome, reason, attempt,"
      " started_ms, ended_ms, session) VALUES ";
  for (int row = 0; row < rows; ++row) {
    text += row == 0 ? "(?" : ", (?";
    for (int column = 1; column < kStepColumns; ++column) text += ", ?";
    text += ")";
  }
  return text;
}
// One row, and kUnitStepBatch rows: made once per process (thread-safe
// statics), then compiled once per connection like the others.
const char* insertUnitStepSql() {
  static const std::string sql = insertUnitStepsSql(1);
  return sql.c_str();
}
const char* insertUnitStepBatchSql() {
  static const std::string sql = insertUnitStepsSql(kUnitStepBatch);
  return sql.c_str();
}
const char* const kInsertUnitValue =
    "INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
const char* const kFinishUnit =
    "UPDATE units SET ended_ms = ?2, verdict = ?3, failed_step = ?4, failed_reason = ?5 WHERE id = ?1";

void fail(ResultsStore* store, const char* what) {
  formatText(store->error, sizeof(store->error), "%s: %s", what, sqlite3_errmsg(store->db));
}

void bindOptional(sqlite3_stmt* s, int index, bool has, double value) {
  if (has) {
    sqlite3_bind_double(s, index, value);
  } else {
    sqlite3_bind_null(s, index);
  }
}

// Compiles a statement on the connection's first use of it; the store keeps
// it until it closes, so a unit's many steps reuse one compiled statement.
bool prepared(ResultsStore* store, sqlite3_stmt** statement, const char* sql) {
  return *statement != nullptr ||
         sqlite3_prepare_v3(store->db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
}

int32_t rollBack(ResultsStore* store, const char* what) {
  fail(store, what);
  if (!sqlite3_get_autocommit(store->db)) stepDone(store->rollback);
  return RESULTS_WRITE_FAILED;
}

// The twelve columns of one attempt's row, from parameter base + 1 on.
void bindAttempt(sqlite3_stmt* s, int base, int64_t unitId, const UnitStepRecord& a) {
  sqlite3_bind_int64(s, base + 1, unitId);
  bindTextOrNull(s, base + 2, a.phase);
  sqlite3_bind_int(s, base + 3, a.index);
  bindTextOrNull(s, base + 4, a.name);
  bindTextOrNull(s, base + 5, a.request);
  bindTextOrNull(s, base + 6, a.reply);
  bindTextOrNull(s, base + 7, a.outcome);
  bindTextOrEmpty(s, base + 8, a.reason);
  sqlite3_bind_int(s, base + 9, a.attempt);
  sqlite3_bind_int64(s, base + 10, a.startedMs);
  sqlite3_bind_int64(s, base + 11, a.endedMs);
  bindTextOrEmpty(s, base + 12, a.session);
}

bool insertAttempt(ResultsStore* store, int64_t unitId, const UnitStepRecord& a) {
  sqlite3_stmt* step = store->insertUnitStep;
  sqlite3_stmt* value = store->insertUnitValue;
  bindAttempt(step, 0, unitId, a);
  if (!stepDone(step)) return false;
  sqlite3_int64 stepId = sqlite3_last_insert_rowid(store->db);
  for (int32_t i = 0; i < a.valueCount; ++i) {
    const UnitValueRecord& v = a.values[i];
    sqlite3_bind_int64(value, 1, stepId);
    sqlite3_bind_int(value, 2, i);
    bindTextOrNull(value, 3, v.name);
    sqlite3_bind_double(value, 4, v.value);
    bindTextOrNull(value, 5, v.unit);
    bindOptional(value, 6, v.hasLow, v.low);
    bindOptional(value, 7, v.hasHigh, v.high);
    sqlite3_bind_int(value, 8, v.pass ? 1 : 0);
    if (!stepDone(value)) return false;
  }
  return true;
}

// Attempts without values wait here to go in kUnitStepBatch rows at once:
// one statement for many rows costs SQLite far less than one per row (the
// quick steps of a long sequence are nearly all such rows). Rows keep their
// order, so their ids still follow the run. An attempt with values, which
// needs its own row id, goes alone, after the ones waiting before it.
class AttemptBatch {
 public:
  AttemptBatch(ResultsStore* store, int64_t unitId) : store_(store), unitId_(unitId) {}

  bool add(const UnitStepRecord& a) {
    if (a.valueCount > 0) return flush() && insertAttempt(store_, unitId_, a);
    waiting_[count_++] = &a;
    if (count_ < kUnitStepBatch) return true;
    sqlite3_stmt* s = store_->insertUnitSteps;
    for (int i = 0; i < count_; ++i) bindAttempt(s, i * kStepColumns, unitId_, *waiting_[i]);
    count_ = 0;
    return stepDone(s);
  }

  // The rows still waiting, fewer than a batch, one by one.
  bool flush() {
    int waiting = count_;
    count_ = 0;
    for (int i = 0; i < waiting; ++i) {
      if (!insertAttempt(store_, unitId_, *waiting_[i])) return false;
    }
    return true;
  }

 private:
  ResultsStore* store_;
  int64_t unitId_;
  const UnitStepRecord* waiting_[kUnitStepBatch] = {};
  int count_ = 0;
};

}  // namespace

int32_t beginUnitRecord(ResultsStore* store, const UnitRecord* unit, int64_t* unitId) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  if (!prepared(store, &store->insertUnit, kInsertUnit)) {
    fail(store, "preparing the unit");
    return RESULTS_WRITE_FAILED;
  }
  sqlite3_stmt* s = store->insertUnit;
  bindTextOrNull(s, 1, unit->sn);
  bindTextOrNull(s, 2, unit->station);
  bindTextOrNull(s, 3, unit->sequence);
  bindTextOrNull(s, 4, unit->sequenceVersion);
  bindTextOrNull(s, 5, unit->sequenceSha256);
  bindTextOrNull(s, 6, unit->oper);
  sqlite3_bind_int64(s, 7, unit->startedMs);
  if (!stepDone(s)) {
    fail(store, "writing the unit");
    return RESULTS_WRITE_FAILED;
  }
  *unitId = sqlite3_last_insert_rowid(store->db);
  return RESULTS_OK;
}

int32_t recordUnitStep(ResultsStore* store, int64_t unitId, const UnitStepRecord* attempts, int32_t count) {
  UnitStepGroup step{attempts, count};
  return recordUnitSteps(store, unitId, &step, 1);
}

int32_t recordUnitSteps(ResultsStore* store, int64_t unitId, const UnitStepGroup* steps, int32_t stepCount) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  if (!prepared(store, &store->insertUnitStep, insertUnitStepSql()) ||
      !prepared(store, &store->insertUnitSteps, insertUnitStepBatchSql()) ||
      !prepared(store, &store->insertUnitValue, kInsertUnitValue)) {
    fail(store, "preparing the step");
    return RESULTS_WRITE_FAILED;
  }
  if (!stepDone(store->begin)) {
    fail(store, "starting the step's write");
    return RESULTS_WRITE_FAILED;
  }
  AttemptBatch batch(store, unitId);
  for (int32_t s = 0; s < stepCount; ++s) {
    for (int32_t i = 0; i < steps[s].count; ++i) {
      if (!batch.add(steps[s].attempts[i])) return rollBack(store, "writing the step");
    }
  }
  if (!batch.flush()) return rollBack(store, "writing the step");
  if (!stepDone(store->commit)) return rollBack(store, "committing the step");
  return RESULTS_OK;
}

int32_t finishUnitRecord(ResultsStore* store, int64_t unitId, int64_t endedMs, const char* verdict,
                         const char* failedStep, const char* failedReason) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  if (!prepared(store, &store->finishUnit, kFinishUnit)) {
    fail(store, "preparing the verdict");
    return RESULTS_WRITE_FAILED;
  }
  sqlite3_stmt* s = store->finishUnit;
  sqlite3_bind_int64(s, 1, unitId);
  sqlite3_bind_int64(s, 2, endedMs);
  bindTextOrNull(s, 3, verdict);
  bindTextOrNull(s, 4, failedStep);
  bindTextOrNull(s, 5, failedReason);
  if (!stepDone(s)) {
    fail(store, "writing the verdict");
    return RESULTS_WRITE_FAILED;
  }
  return RESULTS_OK;
}
