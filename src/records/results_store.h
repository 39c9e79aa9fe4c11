// The station's results store: one SQLite file holding one row per finished
// task with its named measurements, written by the engine core and read by
// quorin-results (also while the engine runs).
//
// The store must never hurt the station: it is opened in WAL mode with
// synchronous=NORMAL (a crash loses at most the last transaction, never the
// file), every write is one transaction that either lands whole or not at
// all, and every failure is a code plus a text for one console line; the
// caller then goes on without the row.
//
// The ResultsStore record owns the connection and its prepared statements;
// closeResultsStore is their one release path. A zeroed record is a closed
// store, and writing to a closed store does nothing.
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

// The schema version this code writes. A file with a higher user_version was
// made by a newer engine and is left alone.
constexpr int32_t kResultsSchemaVersion = 3;
// How long a write waits for a reader's or pruner's lock before giving up.
// Short: the engine's single thread is waiting meanwhile.
constexpr int kResultsBusyTimeoutMs = 100;

enum ResultsStoreCode : int32_t {
  RESULTS_OK = 0,
  RESULTS_CANNOT_OPEN = -1,   // no such directory, no rights, read-only place
  RESULTS_NOT_A_STORE = -2,   // not an SQLite file, or not ours
  RESULTS_NEWER_SCHEMA = -3,  // user_version above kResultsSchemaVersion
  RESULTS_SETUP_FAILED = -4,  // pragma, migration or statement preparation
  RESULTS_WRITE_FAILED = -5,  // the task's row was not stored
  RESULTS_CLOSED = -6,        // the store is not open
};

struct ResultsStore {
  sqlite3* db;
  sqlite3_stmt* begin;
  sqlite3_stmt* commit;
  sqlite3_stmt* rollback;
  sqlite3_stmt* insertTask;
  sqlite3_stmt* insertMeasurement;
  // The station's unit writes (unit_records.h), prepared on a connection's
  // first unit write so that the engine's connection never compiles them.
  sqlite3_stmt* insertUnit;
  sqlite3_stmt* insertUnitStep;
  sqlite3_stmt* insertUnitSteps;  // kUnitStepBatch rows at once
  sqlite3_stmt* insertUnitValue;
  sqlite3_stmt* finishUnit;
  // Why the last operation failed, for the caller's console line.
  char error[256];
};

struct ResultMeasurement {
  const char* name;
  double value;
  const char* unit;
};

// One finished task. Texts may be null (stored as empty); the store copies
// nothing beyond the call.
struct TaskRecord {
  const char* station;
  const char* engineVersion;
  const char* session;
  const char* command;
  const char* request;  // the whole request line as received
  const char* target;   // device address, or empty
  const char* boardSn;
  const char* deviceSn;
  const char* cpuId;
  int64_t startedMs;
  int64_t endedMs;
  int32_t resultCode;
  const char* outcome;  // "OK", "ERR" or "INTERRUPTED"
  const char* reply;    // the final line as the UI received it
  const char* runLog;   // run-log file name, or empty
  const ResultMeasurement* measurements;
  int32_t measurementCount;
};

// Opens (creating when missing) the store at path, brings its schema up to
// kResultsSchemaVersion and prepares the statements. On failure the record
// is left closed and error says why.
int32_t openResultsStore(ResultsStore* store, const char* path);
void closeResultsStore(ResultsStore* store);
inline bool isResultsStoreOpen(const ResultsStore* store) { return store->db != nullptr; }
// Writes the task and its measurements in one transaction. Returns
// RESULTS_OK, RESULTS_CLOSED or RESULTS_WRITE_FAILED (nothing of the task
// stored; error says why).
int32_t recordTask(ResultsStore* store, const TaskRecord* task);

// Brings an open connection's schema up to kResultsSchemaVersion, one step
// per version, each step in its own transaction. Shared with quorin-results,
// which opens stores read-only and only checks the version.
int32_t migrateResultsSchema(sqlite3* db, char* error, int errorCapacity);
// The schema version of an open connection, or a negative code.
int32_t readResultsSchemaVersion(sqlite3* db, char* error, int errorCapacity);
