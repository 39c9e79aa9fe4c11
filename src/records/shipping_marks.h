// What of the results store has been shipped to the factory's database.
//
// quorin-uplink notes here, after each batch the central database
// acknowledged, the last task id and the last unit id it holds (a unit
// carries its steps and values). Row ids are never reused, so every row
// above a mark is waiting. The central database keeps the authoritative
// marks; these local ones let a station tell, with no server, what must not
// be pruned yet and what its uplink did last.
#pragma once

#include <cstdint>

struct sqlite3;

struct ShippingMarks {
  bool present;  // the store holds a mark: an uplink has shipped from it
  int64_t taskId;
  int64_t unitId;
  int64_t shippedMs;  // when the last batch was acknowledged, 0 when never
};

// Rows waiting above a pair of marks: tasks with their measurements, units
// with their steps and values.
struct WaitingRows {
  int64_t tasks;
  int64_t measurements;
  int64_t units;
  int64_t steps;
  int64_t values;
};

// Reads the marks (zeros and present false when none was ever noted).
// RESULTS_OK or RESULTS_SETUP_FAILED with error set.
int32_t readShippingMarks(sqlite3* db, ShippingMarks* marks, char* error, int errorCapacity);
// Notes both marks and the time in one transaction.
int32_t writeShippingMarks(sqlite3* db, int64_t taskId, int64_t unitId, int64_t shippedMs, char* error,
                           int errorCapacity);
// Counts the rows above the marks. With beforeMs >= 0 only the tasks and
// units started before it (what a prune would delete).
int32_t countWaitingRows(sqlite3* db, int64_t taskMark, int64_t unitMark, int64_t beforeMs, WaitingRows* rows,
                         char* error, int errorCapacity);
