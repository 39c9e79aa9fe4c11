// The uplink's three steps: read the next batch after the marks from the
// station's store, write it to the central database in one transaction,
// and move the marks (centrally in that transaction, locally after it).
//
// A batch holds whole tasks (with their measurements) and whole units
// (with their steps and values): a row never arrives without what belongs
// to it. Rows are kept as text fields, the form both COPY and parameters
// take. Each step is a plain function of its inputs so that a test can run
// it against a real server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pg_link.h"

struct sqlite3;

namespace uplink {

struct Marks {
  int64_t taskId = 0;
  int64_t unitId = 0;
  bool operator==(const Marks& other) const { return taskId == other.taskId && unitId == other.unitId; }
};

struct Field {
  bool null = false;
  std::string text;
};
using Row = std::vector<Field>;

enum Part : int { kTasks = 0, kMeasurements, kUnits, kSteps, kValues, kPartCount };

struct Batch {
  Marks from;  // the marks the batch was read after
  Marks to;    // the marks once it is written
  std::vector<Row> rows[kPartCount];
  bool empty() const { return rows[kTasks].empty() && rows[kUnits].empty(); }
  size_t rowCount() const;
};

// A batch is at most this many tasks and this many units (each with what
// belongs to it), so one transaction stays short and its memory bounded.
struct BatchLimits {
  int tasks = 5000;
  int units = 50;
};

// How a batch reaches the staging tables.
enum class WriteMethod { Copy, Insert };

// Reads the tasks and the finished units above the marks, in id order, in
// one read transaction. A unit is finished when it has its verdict, or when
// a later unit exists (its station stopped dead in the middle of it); the
// batch stops before the first unit still running.
bool readNextBatch(sqlite3* store, const Marks& after, const BatchLimits& limits, Batch* batch, std::string* error);

// Creates this connection's staging tables; once per connection, before
// the first writeBatch.
bool prepareStaging(PgConnection* conn, std::string* error);

enum class WriteOutcome {
  Written,    // committed; the central marks are batch.to
  MarkMoved,  // another uplink moved this station's marks; *central has them, nothing written
  Failed,     // rolled back (or the link is gone); error says why
};

// Writes the batch in one transaction: the station's mark row is locked
// first, the rows go in with ON CONFLICT DO NOTHING on (station, local id),
// and the marks move to batch.to in the same transaction.
WriteOutcome writeBatch(PgConnection* conn, const std::string& station, const Batch& batch, WriteMethod method,
                        Marks* central, std::string* error);

// The station's marks in the central database (zeros when it never
// shipped) and when its last batch was acknowledged (ms, 0 when never).
bool readCentralMarks(PgConnection* conn, const std::string& station, Marks* marks, int64_t* shippedMs,
                      std::string* error);

// Notes the acknowledged marks in the station's store.
bool noteLocalMarks(sqlite3* store, const Marks& marks, int64_t nowMs, std::string* error);

}  // namespace uplink
