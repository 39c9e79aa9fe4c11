// Reading, writing and marking one batch (see batch.h).
#include "batch.h"

#include <sqlite3.h>

#include <cstdlib>

#include "records/shipping_marks.h"
#include "results_format.h"

namespace uplink {

namespace {

// One part of a batch: how it is read from the station's store and the
// staging table it is written into.
struct PartSpec {
  // For the tasks and units selects ?1 is the last shipped id and ?2 a row limit; for their
  // children ?1 and ?2 bound the parent ids as (from, to].
  const char* localSelect;  // ?1 and ?2: the id range (or the mark and a limit)
  const char* staging;      // the staging table's name
  const char* stagingColumns;
  // The number of fields staged per row; it must match both the select list and stagingColumns.
  // The units select returns one column more than this.
  int columns;
};

// Entries are picked by index (kTasks, kUnits and the rest), so their order here must follow those
// constants. The units select adds a last flag that is true for a unit with a verdict or any unit
// but the newest. A newest unit without a verdict, one still being run, is held back.
const PartSpec kParts[kPartCount] = {
    {"SELECT id, engine_version, session, command, request, target, board_sn, device_sn, cpu_id, started_ms,"
     " ended_ms, result_code, outcome, reply, run_log FROM tasks WHERE id > ?1 ORDER BY id LIMIT ?2",
     "ship_tasks",
     "local_id bigint, engine_version text, session text, command text, request text, target text, board_sn text,"
     " device_sn text, cpu_id text, started_ms bigint, ended_ms bigint, result_code integer, outcome text,"
     " reply text, run_log text",
     15},
    {"SELECT task_id, name, value, unit FROM measurements WHERE task_id > ?1 AND task_id <= ?2"
     " ORDER BY task_id, name",
     "ship_measurements", "task_local_id bigint, name text, value double precision, unit text", 4},
    {"SELECT id, sn, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict,"
     " failed_step, failed_reason, verdict IS NOT NULL OR id < (SELECT MAX(id) FROM units)"
     " FROM units WHERE id > ?1 ORDER BY id LIMIT ?2",
     "ship_units",
     "local_id bigint, sn text, sequence text, sequence_version text, sequence_sha256 text, operator text,"
     " started_ms bigint, ended_ms bigint, verdict text, failed_step text, failed_reason text",
     11},
    {"SELECT id, unit_id, phase, step_index, name, request, reply, outcome, reason, attempt, started_ms, ended_ms,"
     " session FROM unit_steps WHERE unit_id > ?1 AND unit_id <= ?2 ORDER BY id",
     "ship_steps",
     "local_id bigint, unit_local_id bigint, phase text, step_index integer, name text, request text, reply text,"
     " outcome text, reason text, attempt integer, started_ms bigint, ended_ms bigint, session text",
     13},
    {"SELECT v.step_id, v.position, v.name, v.value, v.unit, v.low, v.high, v.pass FROM unit_values v"
     " JOIN unit_steps s ON s.id = v.step_id WHERE s.unit_id > ?1 AND s.unit_id <= ?2"
     " ORDER BY v.step_id, v.position",
     "ship_values",
     "step_local_id bigint, position integer, name text, value double precision, unit text,"
     " low double precision, high double precision, pass integer",
     8},
};

// The staged rows into the central tables, $1 being the station id. A
// parent that is already there (ON CONFLICT) returns no row, so its
// children, which arrived with it in one transaction, are not added again;
// the children join only the parents this statement inserted, never the
// whole central table.
const char* const kInsertTasks =
    "WITH t AS (INSERT INTO tasks (station, local_id, engine_version, session, command, request, target, board_sn,"
    " device_sn, cpu_id, started_ms, ended_ms, result_code, outcome, reply, run_log) SELECT $1, local_id,"
    " engine_version, session, command, request, target, board_sn, device_sn, cpu_id, started_ms, ended_ms,"
    " result_code, outcome, reply, run_log FROM ship_tasks ORDER BY local_id"
    " ON CONFLICT (station, local_id) DO NOTHING RETURNING id, local_id)"
    " INSERT INTO measurements (task_id, name, value, unit) SELECT t.id, m.name, m.value, m.unit"
    " FROM ship_measurements m JOIN t ON t.local_id = m.task_local_id ON CONFLICT DO NOTHING";
// Three chained inserts: units, then the staged steps joined to the units just returned, then the
// staged values joined to the steps just returned. A unit already shipped therefore drags none of
// its steps or values along.
const char* const kInsertUnits =
    "WITH u AS (INSERT INTO units (station, local_id, sn, sequence, sequence_version, sequence_sha256, operator,"
    " started_ms, ended_ms, verdict, failed_step, failed_reason) SELECT $1, local_id, sn, sequence,"
    " sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict, failed_step, failed_reason"
    " FROM ship_units ORDER BY local_id ON CONFLICT (station, local_id) DO NOTHING RETURNING id, local_id),"
    " s AS (INSERT INTO unit_steps (unit_id, station, local_id, phase, step_index, name, request, reply, outcome,"
    " reason, attempt, started_ms, ended_ms, session) SELECT u.id, $1, st.local_id, st.phase, st.step_index,"
    " st.name, st.request, st.reply, st.outcome, st.reason, st.attempt, st.started_ms, st.ended_ms, st.session"
    " FROM ship_steps st JOIN u ON u.local_id = st.unit_local_id ORDER BY st.local_id"
    " ON CONFLICT (station, local_id) DO NOTHING RETURNING id, local_id)"
    " INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass) SELECT s.id, v.position,"
    " v.name, v.value, v.unit, v.low, v.high, v.pass FROM ship_values v JOIN s ON s.local_id = v.step_local_id"
    " ON CONFLICT DO NOTHING";

// Finalizes the prepared statement on every return path of selectRows. Finalizing a null handle,
// left by a failed prepare, does nothing.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Texts go out as valid UTF-8 (the central database refuses anything else,
// and one refused row would stop the line's shipping for good); numbers as
// text that reads back as the same value.
Field fieldOf(sqlite3_stmt* s, int column) {
  // A Field starts non-null with empty text; only the NULL case sets the flag.
  Field f;
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
      f.null = true;
      break;
    case SQLITE_INTEGER:
      f.text = std::to_string(sqlite3_column_int64(s, column));
      break;
    case SQLITE_FLOAT:
      f.text = shortestDouble(sqlite3_column_double(s, column));
      break;
    // TEXT and BLOB both land here. The text pointer is taken before the byte count, so the count
    // is that of the text form, and a null pointer becomes an empty string.
    default: {
      const unsigned char* t = sqlite3_column_text(s, column);
      int n = sqlite3_column_bytes(s, column);
      f.text = validUtf8(t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : "");
      break;
    }
  }
  return f;
}

// Takes columns separately from part.columns so readParts can read the units' extra flag column.
bool selectRows(sqlite3* store, const PartSpec& part, int64_t a, int64_t b, int columns, std::vector<Row>* rows,
                std::string* error) {
  Statement s;
  if (sqlite3_prepare_v2(store, part.localSelect, -1, &s.handle, nullptr) != SQLITE_OK) {
    *error = std::string("reading the store: ") + sqlite3_errmsg(store);
    return false;
  }
  sqlite3_bind_int64(s.handle, 1, a);
  sqlite3_bind_int64(s.handle, 2, b);
  int rc;
  while ((rc = sqlite3_step(s.handle)) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(fieldOf(s.handle, c));
    rows->push_back(std::move(row));
  }
  // Rows read before a mid-read error stay in *rows; readNextBatch empties the whole batch in that
  // case.
  if (rc != SQLITE_DONE) {
    *error = std::string("reading the store: ") + sqlite3_errmsg(store);
    return false;
  }
  return true;
}

// The first field of a task or unit row is its local id as decimal text.
int64_t idOf(const Row& row) { return strtoll(row[0].text.c_str(), nullptr, 10); }

// Parents are read first with their limits, and the last parent read fixes batch->to. Children are
// then read by the id range after that. Example: after.taskId 100, 50 tasks read, the last with id
// 150; measurements with task_id 101 to 150 follow. No parents leaves to equal to after, and the
// child range is empty.
bool readParts(sqlite3* store, const Marks& after, const BatchLimits& limits, Batch* batch, std::string* error) {
  if (!selectRows(store, kParts[kTasks], after.taskId, limits.tasks, kParts[kTasks].columns, &batch->rows[kTasks],
                  error)) {
    return false;
  }
  // The units' select has one more column: whether the unit is finished.
  std::vector<Row>& units = batch->rows[kUnits];
  if (!selectRows(store, kParts[kUnits], after.unitId, limits.units, kParts[kUnits].columns + 1, &units, error)) {
    return false;
  }
  // Cuts the list at the first unfinished unit so the shipped ids stay contiguous and the mark
  // never passes a running unit. Example: units 7, 8 and 9, where 9 has no verdict and is the
  // newest, give flags 1, 1, 0; 7 and 8 remain, and to.unitId becomes 8.
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].back().text != "1") {
      units.resize(i);
      break;
    }
  }
  // Drops the flag so each unit row has the 11 staging columns.
  for (Row& unit : units) unit.pop_back();
  batch->to.taskId = batch->rows[kTasks].empty() ? after.taskId : idOf(batch->rows[kTasks].back());
  batch->to.unitId = units.empty() ? after.unitId : idOf(units.back());
  return selectRows(store, kParts[kMeasurements], after.taskId, batch->to.taskId, kParts[kMeasurements].columns,
                    &batch->rows[kMeasurements], error) &&
         selectRows(store, kParts[kSteps], after.unitId, batch->to.unitId, kParts[kSteps].columns, &batch->rows[kSteps],
                    error) &&
         selectRows(store, kParts[kValues], after.unitId, batch->to.unitId, kParts[kValues].columns,
                    &batch->rows[kValues], error);
}

// ---- writing ----------------------------------------------------------------------

void appendCopyField(std::string* line, const Field& f) {
  // COPY text format: \N is NULL, and backslash, newline, CR and tab are escaped because they
  // would otherwise end a field or a row.
  if (f.null) {
    *line += "\\N";
    return;
  }
  for (char c : f.text) {
    switch (c) {
      case '\\':
        *line += "\\\\";
        break;
      case '\n':
        *line += "\\n";
        break;
      case '\r':
        *line += "\\r";
        break;
      case '\t':
        *line += "\\t";
        break;
      default:
        *line += c;
    }
  }
}

// Streams the rows into the staging table in chunks of at least 64 KiB. If a chunk cannot be sent,
// the COPY is ended with an error message so the server abandons it.
bool copyRows(PgConnection* conn, const PartSpec& part, const std::vector<Row>& rows, std::string* error) {
  std::string sql = std::string("COPY ") + part.staging + " FROM STDIN";
  PgResult start(PQexec(conn->get(), sql.c_str()));
  if (PQresultStatus(start.handle) != PGRES_COPY_IN) {
    *error = conn->lastError();
    return false;
  }
  std::string buffer;
  bool sent = true;
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) buffer += '\t';
      appendCopyField(&buffer, row[c]);
    }
    buffer += '\n';
    if (buffer.size() >= 65536) {
      sent = PQputCopyData(conn->get(), buffer.data(), static_cast<int>(buffer.size())) == 1;
      buffer.clear();
      if (!sent) break;
    }
  }
  if (sent && !buffer.empty()) sent = PQputCopyData(conn->get(), buffer.data(), static_cast<int>(buffer.size())) == 1;
  bool ended = PQputCopyEnd(conn->get(), sent ? nullptr : "the uplink gave up the batch") == 1;
  bool ok = sent && ended;
  // libpq needs every result collected until null before the connection takes another command; any
  // result other than COMMAND_OK fails the copy.
  while (PGresult* r = PQgetResult(conn->get())) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  if (!ok) *error = conn->lastError();
  return ok;
}

// Multi-row INSERTs, as many rows per statement as the protocol's
// parameter count allows.
bool insertRows(PgConnection* conn, const PartSpec& part, const std::vector<Row>& rows, std::string* error) {
  // Example: ship_tasks has 15 columns, giving 2000 rows and 30000 parameters per statement;
  // ship_values with 8 gives 3750 rows.
  const size_t perStatement = 30000 / static_cast<size_t>(part.columns);
  for (size_t first = 0; first < rows.size(); first += perStatement) {
    size_t count = std::min(perStatement, rows.size() - first);
    std::string sql = std::string("INSERT INTO ") + part.staging + " VALUES ";
    std::vector<const char*> values;
    values.reserve(count * static_cast<size_t>(part.columns));
    int index = 1;
    for (size_t r = first; r < first + count; ++r) {
      sql += r == first ? "(" : ",(";
      for (int c = 0; c < part.columns; ++c) {
        if (c > 0) sql += ',';
        sql += '$' + std::to_string(index++);
        const Field& f = rows[r][static_cast<size_t>(c)];
        // The pointers refer to the rows' own strings, which outlive the query; a null pointer
        // sends SQL NULL.
        values.push_back(f.null ? nullptr : f.text.c_str());
      }
      sql += ')';
    }
    PgResult result = conn->query(sql.c_str(), static_cast<int>(values.size()), values.data());
    if (!result.ok()) {
      *error = conn->lastError();
      return false;
    }
  }
  return true;
}

// Keeps an error already set and otherwise takes the connection's. A ROLLBACK is only sent while
// the connection is still up. The result is always Failed.
WriteOutcome rollBack(PgConnection* conn, std::string* error) {
  if (error->empty()) *error = conn->lastError();
  if (PQstatus(conn->get()) == CONNECTION_OK) {
    std::string ignored;
    conn->exec("ROLLBACK", &ignored);
  }
  return WriteOutcome::Failed;
}

// Expects exactly one row: column 0 is the task mark, column 1 the unit mark.
bool parseMarks(const PgResult& r, Marks* marks) {
  if (!r.ok() || r.rows() != 1) return false;
  marks->taskId = strtoll(r.text(0, 0), nullptr, 10);
  marks->unitId = strtoll(r.text(0, 1), nullptr, 10);
  return true;
}

}  // namespace

size_t Batch::rowCount() const {
  size_t n = 0;
  for (const auto& part : rows) n += part.size();
  return n;
}

// from and to both start at after, so an empty batch has to == from.
bool readNextBatch(sqlite3* store, const Marks& after, const BatchLimits& limits, Batch* batch, std::string* error) {
  *batch = Batch{};
  batch->from = after;
  batch->to = after;
  // One snapshot: a task and its measurements, a unit and its steps, are
  // seen together or not at all.
  if (sqlite3_exec(store, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = std::string("reading the store: ") + sqlite3_errmsg(store);
    return false;
  }
  bool ok = readParts(store, after, limits, batch, error);
  // The transaction only reads, so it is committed on failure too, just to end the snapshot.
  sqlite3_exec(store, "COMMIT", nullptr, nullptr, nullptr);
  if (!ok) *batch = Batch{};
  return ok;
}

// Must run once per connection before writeBatch. The temp tables last for the session and are
// emptied at each commit, so a second call on the same connection fails because the tables exist.
bool prepareStaging(PgConnection* conn, std::string* error) {
  for (const PartSpec& part : kParts) {
    std::string sql =
        std::string("CREATE TEMP TABLE ") + part.staging + " (" + part.stagingColumns + ") ON COMMIT DELETE ROWS";
    if (!conn->exec(sql.c_str(), error)) return false;
  }
  return true;
}

// Order inside one transaction: make sure the mark row exists, lock it, check it still equals
// batch.from, stage every non-empty part, move the staged rows into the central tables, move the
// marks, commit. Any failure rolls back all of it, so the central marks and rows advance together
// or not at all.
WriteOutcome writeBatch(PgConnection* conn, const std::string& station, const Batch& batch, WriteMethod method,
                        Marks* central, std::string* error) {
  error->clear();
  const char* stationParam[] = {station.c_str()};
  if (!conn->exec("BEGIN", error)) return rollBack(conn, error);
  // The mark row is locked before anything is written: a second uplink of
  // the same station waits here, then sees the marks moved.
  PgResult created =
      conn->query("INSERT INTO quorin_marks (station) VALUES ($1) ON CONFLICT DO NOTHING", 1, stationParam);
  if (!created.ok()) return rollBack(conn, error);
  PgResult locked =
      conn->query("SELECT task_mark, unit_mark FROM quorin_marks WHERE station = $1 FOR UPDATE", 1, stationParam);
  Marks now;
  if (!parseMarks(locked, &now)) return rollBack(conn, error);
  // Another writer has shipped since this batch was read. Example: batch.from.taskId 100 but the
  // central task_mark is 150; the caller gets 150 in *central and MarkMoved, and nothing is
  // written.
  if (!(now == batch.from)) {
    *central = now;
    std::string ignored;
    conn->exec("ROLLBACK", &ignored);
    return WriteOutcome::MarkMoved;
  }
  for (int p = 0; p < kPartCount; ++p) {
    if (batch.rows[p].empty()) continue;
    bool staged = method == WriteMethod::Copy ? copyRows(conn, kParts[p], batch.rows[p], error)
                                              : insertRows(conn, kParts[p], batch.rows[p], error);
    if (!staged) return rollBack(conn, error);
  }
  // Skipped when no tasks were read; in that case the measurements range is empty too, so nothing
  // would be moved.
  if (!batch.rows[kTasks].empty()) {
    PgResult moved = conn->query(kInsertTasks, 1, stationParam);
    if (!moved.ok()) return rollBack(conn, error);
  }
  if (!batch.rows[kUnits].empty()) {
    PgResult moved = conn->query(kInsertUnits, 1, stationParam);
    if (!moved.ok()) return rollBack(conn, error);
  }
  std::string taskMark = std::to_string(batch.to.taskId);
  std::string unitMark = std::to_string(batch.to.unitId);
  const char* markParams[] = {station.c_str(), taskMark.c_str(), unitMark.c_str()};
  PgResult marked = conn->query(
      "UPDATE quorin_marks SET task_mark = $2, unit_mark = $3, shipped_at = now() WHERE station = $1", 3, markParams);
  if (!marked.ok()) return rollBack(conn, error);
  // A failed COMMIT still goes through rollBack so the caller gets Failed and an error text.
  if (!conn->exec("COMMIT", error)) return rollBack(conn, error);
  *central = batch.to;
  return WriteOutcome::Written;
}

// A station with no mark row yet reads as zero marks and shippedMs 0. A NULL shipped_at also gives
// 0 through COALESCE.
bool readCentralMarks(PgConnection* conn, const std::string& station, Marks* marks, int64_t* shippedMs,
                      std::string* error) {
  const char* params[] = {station.c_str()};
  PgResult r = conn->query(
      "SELECT task_mark, unit_mark, COALESCE((extract(epoch FROM shipped_at) * 1000)::bigint, 0) FROM quorin_marks"
      " WHERE station = $1",
      1, params);
  if (!r.ok()) {
    *error = conn->lastError();
    return false;
  }
  *marks = Marks{};
  *shippedMs = 0;
  if (r.rows() == 1) {
    parseMarks(r, marks);
    *shippedMs = strtoll(r.text(0, 2), nullptr, 10);
  }
  return true;
}

// writeShippingMarks reports failure by a non-zero return with its message written into text.
bool noteLocalMarks(sqlite3* store, const Marks& marks, int64_t nowMs, std::string* error) {
  char text[256] = "";
  if (writeShippingMarks(store, marks.taskId, marks.unitId, nowMs, text, sizeof(text)) != 0) {
    *error = text;
    return false;
  }
  return true;
}

}  // namespace uplink
