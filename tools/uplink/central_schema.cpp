// Central schema steps (see central_schema.h). Column names and types
// follow the station's store; times stay milliseconds since the epoch so
// rows compare with the station's own. shipped_at says when a row arrived.
#include "central_schema.h"

#include <cstdlib>

namespace uplink {

namespace {

// Each step takes the schema from version i to i + 1 and never changes
// once shipped.
const char* const kCentralMigrations[] = {
    // 0 -> 1
    "CREATE TABLE quorin_marks ("
    " station text PRIMARY KEY,"
    " task_mark bigint NOT NULL DEFAULT 0,"
    " unit_mark bigint NOT NULL DEFAULT 0,"
    " shipped_at timestamptz);"
    "CREATE TABLE tasks ("
    " id bigserial PRIMARY KEY,"
    " station text NOT NULL,"
    " local_id bigint NOT NULL,"
    " engine_version text NOT NULL,"
    " session text NOT NULL,"
    " command text NOT NULL,"
    " request text NOT NULL,"
    " target text NOT NULL,"
    " board_sn text NOT NULL,"
    " device_sn text NOT NULL,"
    " cpu_id text NOT NULL,"
    " started_ms bigint NOT NULL,"
    " ended_ms bigint NOT NULL,"
    " result_code integer NOT NULL,"
    " outcome text NOT NULL,"
    " reply text NOT NULL,"
    " run_log text NOT NULL,"
    " shipped_at timestamptz NOT NULL DEFAULT clock_timestamp(),"
    " UNIQUE (station, local_id));"
    "CREATE INDEX tasks_by_board_sn ON tasks (board_sn, started_ms);"
    "CREATE INDEX tasks_by_device_sn ON tasks (device_sn, started_ms);"
    "CREATE INDEX tasks_by_station ON tasks (station, started_ms);"
    "CREATE INDEX tasks_by_started ON tasks (started_ms);"
    "CREATE TABLE measurements ("
    " task_id bigint NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,"
    " name text NOT NULL,"
    " value double precision NOT NULL,"
    " unit text NOT NULL,"
    " PRIMARY KEY (task_id, name));"
    "CREATE TABLE units ("
    " id bigserial PRIMARY KEY,"
    " station text NOT NULL,"
    " local_id bigint NOT NULL,"
    " sn text NOT NULL,"
    " sequence text NOT NULL,"
    " sequence_version text NOT NULL,"
    " sequence_sha256 text NOT NULL,"
    " operator text NOT NULL,"
    " started_ms bigint NOT NULL,"
    " ended_ms bigint,"
    " verdict text,"
    " failed_step text,"
    " failed_reason text,"
    " shipped_at timestamptz NOT NULL DEFAULT clock_timestamp(),"
    " UNIQUE (station, local_id));"
    "CREATE INDEX units_by_sn ON units (sn, started_ms);"
    "CREATE INDEX units_by_station ON units (station, started_ms);"
    "CREATE INDEX units_by_started ON units (started_ms);"
    "CREATE TABLE unit_steps ("
    " id bigserial PRIMARY KEY,"
    " unit_id bigint NOT NULL REFERENCES units (id) ON DELETE CASCADE,"
    " station text NOT NULL,"
    " local_id bigint NOT NULL,"
    " phase text NOT NULL,"
    " step_index integer NOT NULL,"
    " name text NOT NULL,"
    " request text NOT NULL,"
    " reply text,"
    " outcome text NOT NULL,"
    " reason text NOT NULL,"
    " attempt integer NOT NULL,"
    " started_ms bigint NOT NULL,"
    " ended_ms bigint NOT NULL,"
    " session text NOT NULL,"
    " UNIQUE (station, local_id));"
    "CREATE INDEX unit_steps_by_unit ON unit_steps (unit_id, id);"
    "CREATE TABLE unit_values ("
    " step_id bigint NOT NULL REFERENCES unit_steps (id) ON DELETE CASCADE,"
    " position integer NOT NULL,"
    " name text NOT NULL,"
    " value double precision NOT NULL,"
    " unit text,"
    " low double precision,"
    " high double precision,"
    " pass integer NOT NULL,"
    " PRIMARY KEY (step_id, position));",
};
// ensureCentralSchema indexes this array by the current version, so its length must equal
// kCentralSchemaVersion. Adding a version without a step, or a step without raising the constant,
// stops the build instead of reading past the array.
static_assert(sizeof(kCentralMigrations) / sizeof(kCentralMigrations[0]) == kCentralSchemaVersion,
              "one migration step per central schema version");

// Any number that is the same in every uplink: the lock serialises schema
// work across stations, never against their batches.
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(7261503)";

// 0 when the database has no schema of ours yet.
bool readVersion(PgConnection* conn, int* version, std::string* error) {
  // to_regclass gives NULL rather than an error for a missing table, so a fresh database answers
  // with one row holding false instead of failing the query.
  PgResult exists(PQexec(conn->get(), "SELECT to_regclass('quorin_schema_version') IS NOT NULL"));
  if (!exists.ok() || exists.rows() != 1) {
    *error = conn->lastError();
    return false;
  }
  *version = 0;
  // libpq returns booleans as the text "t" or "f". Anything but "t" means the version table is
  // absent, and the database counts as version 0.
  if (exists.text(0, 0)[0] != 't') return true;
  PgResult r(PQexec(conn->get(), "SELECT COALESCE(MAX(version), 0) FROM quorin_schema_version"));
  if (!r.ok() || r.rows() != 1) {
    *error = conn->lastError();
    return false;
  }
  *version = atoi(r.text(0, 0));
  return true;
}

}  // namespace

// The version is read twice: first outside any transaction, so an up-to-date database costs one
// query and no lock, then again once the advisory lock is held, because another station may have
// migrated in between. With version 0 and kCentralSchemaVersion 1, the loop runs migration 0 and
// inserts version 1, and both are committed together.
bool ensureCentralSchema(PgConnection* conn, std::string* error) {
  int version = 0;
  if (!readVersion(conn, &version, error)) return false;
  if (version == kCentralSchemaVersion) return true;
  // The lock is taken before the version table is created, so stations starting together take
  // turns at it. The lock is transaction-scoped, so COMMIT or ROLLBACK releases it.
  if (!conn->exec("BEGIN", error) || !conn->exec(kSchemaLock, error) ||
      !conn->exec("CREATE TABLE IF NOT EXISTS quorin_schema_version (version integer NOT NULL)", error) ||
      !readVersion(conn, &version, error)) {
    // The rollback's own error is dropped so that error keeps the message of the step that failed.
    std::string ignored;
    conn->exec("ROLLBACK", &ignored);
    return false;
  }
  // A schema from a newer uplink is left untouched; the rollback here only ends the transaction
  // and releases the lock.
  if (version > kCentralSchemaVersion) {
    *error = "the fleet database has schema version " + std::to_string(version) + "; this uplink knows up to " +
             std::to_string(kCentralSchemaVersion);
    std::string ignored;
    conn->exec("ROLLBACK", &ignored);
    return false;
  }
  for (; version < kCentralSchemaVersion; ++version) {
    // Each step's version row goes in within the same transaction as its statements. A failure
    // anywhere rolls back the tables and the version rows together, and the next start begins
    // again from the old version.
    std::string bump = "INSERT INTO quorin_schema_version (version) VALUES (" + std::to_string(version + 1) + ")";
    if (!conn->exec(kCentralMigrations[version], error) || !conn->exec(bump.c_str(), error)) {
      std::string ignored;
      conn->exec("ROLLBACK", &ignored);
      return false;
    }
  }
  // Other connections see nothing of the migration until this commit. If the commit fails, the
  // caller gets false with the server's message.
  return conn->exec("COMMIT", error);
}

}  // namespace uplink
