// The station's unit writes: each call a short transaction of its own.
#include "records/unit_records.h"

#include <sqlite3.h>

#include "config/bounded.h"

namespace {

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

void fail(ResultsStore* store, const char* what) {
  formatText(store->error, sizeof(store->error), "%s: %s", what, sqlite3_errmsg(store->db));
}

void bindText(sqlite3_stmt* s, int index, const char* text) {
  if (text == nullptr) {
    sqlite3_bind_null(s, index);
  } else {
    sqlite3_bind_text(s, index, text, -1, SQLITE_STATIC);
  }
}

void bindOptional(sqlite3_stmt* s, int index, bool has, double value) {
  if (has) {
    sqlite3_bind_double(s, index, value);
  } else {
    sqlite3_bind_null(s, index);
  }
}

bool prepare(ResultsStore* store, const char* sql, Statement* s) {
  return sqlite3_prepare_v2(store->db, sql, -1, &s->handle, nullptr) == SQLITE_OK;
}

bool stepDone(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

bool exec(ResultsStore* store, const char* sql) {
  return sqlite3_exec(store->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int32_t rollBack(ResultsStore* store, const char* what) {
  fail(store, what);
  if (!sqlite3_get_autocommit(store->db)) exec(store, "ROLLBACK");
  return RESULTS_WRITE_FAILED;
}

bool insertAttempt(ResultsStore* store, sqlite3_stmt* step, sqlite3_stmt* value, int64_t unitId,
                   const UnitStepRecord& a) {
  sqlite3_bind_int64(step, 1, unitId);
  bindText(step, 2, a.phase);
  sqlite3_bind_int(step, 3, a.index);
  bindText(step, 4, a.name);
  bindText(step, 5, a.request);
  bindText(step, 6, a.reply);
  bindText(step, 7, a.outcome);
  bindText(step, 8, a.reason != nullptr ? a.reason : "");
  sqlite3_bind_int(step, 9, a.attempt);
  sqlite3_bind_int64(step, 10, a.startedMs);
  sqlite3_bind_int64(step, 11, a.endedMs);
  bindText(step, 12, a.session != nullptr ? a.session : "");
  if (!stepDone(step)) return false;
  sqlite3_int64 stepId = sqlite3_last_insert_rowid(store->db);
  for (int32_t i = 0; i < a.valueCount; ++i) {
    const UnitValueRecord& v = a.values[i];
    sqlite3_bind_int64(value, 1, stepId);
    sqlite3_bind_int(value, 2, i);
    bindText(value, 3, v.name);
    sqlite3_bind_double(value, 4, v.value);
    bindText(value, 5, v.unit);
    bindOptional(value, 6, v.hasLow, v.low);
    bindOptional(value, 7, v.hasHigh, v.high);
    sqlite3_bind_int(value, 8, v.pass ? 1 : 0);
    if (!stepDone(value)) return false;
  }
  return true;
}

}  // namespace

int32_t beginUnitRecord(ResultsStore* store, const UnitRecord* unit, int64_t* unitId) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  Statement s;
  if (!prepare(store,
               "INSERT INTO units (sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               &s)) {
    fail(store, "preparing the unit");
    return RESULTS_WRITE_FAILED;
  }
  bindText(s.handle, 1, unit->sn);
  bindText(s.handle, 2, unit->station);
  bindText(s.handle, 3, unit->sequence);
  bindText(s.handle, 4, unit->sequenceVersion);
  bindText(s.handle, 5, unit->sequenceSha256);
  bindText(s.handle, 6, unit->oper);
  sqlite3_bind_int64(s.handle, 7, unit->startedMs);
  if (!stepDone(s.handle)) {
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
  Statement step, value;
  if (!prepare(store,
               "INSERT INTO unit_steps (unit_id, phase, step_index, name, request, reply, outcome, reason, attempt,"
               " started_ms, ended_ms, session) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
               &step) ||
      !prepare(store,
               "INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               &value)) {
    fail(store, "preparing the step");
    return RESULTS_WRITE_FAILED;
  }
  if (!exec(store, "BEGIN IMMEDIATE")) {
    fail(store, "starting the step's write");
    return RESULTS_WRITE_FAILED;
  }
  for (int32_t s = 0; s < stepCount; ++s) {
    for (int32_t i = 0; i < steps[s].count; ++i) {
      if (!insertAttempt(store, step.handle, value.handle, unitId, steps[s].attempts[i])) {
        return rollBack(store, "writing the step");
      }
    }
  }
  if (!exec(store, "COMMIT")) return rollBack(store, "committing the step");
  return RESULTS_OK;
}

int32_t finishUnitRecord(ResultsStore* store, int64_t unitId, int64_t endedMs, const char* verdict,
                         const char* failedStep, const char* failedReason) {
  if (store->db == nullptr) return RESULTS_CLOSED;
  Statement s;
  if (!prepare(store,
               "UPDATE units SET ended_ms = ?2, verdict = ?3, failed_step = ?4, failed_reason = ?5 WHERE id = ?1",
               &s)) {
    fail(store, "preparing the verdict");
    return RESULTS_WRITE_FAILED;
  }
  sqlite3_bind_int64(s.handle, 1, unitId);
  sqlite3_bind_int64(s.handle, 2, endedMs);
  bindText(s.handle, 3, verdict);
  bindText(s.handle, 4, failedStep);
  bindText(s.handle, 5, failedReason);
  if (!stepDone(s.handle)) {
    fail(store, "writing the verdict");
    return RESULTS_WRITE_FAILED;
  }
  return RESULTS_OK;
}
