// The station's unit runs in the results store: a unit row opened when the
// run starts, finished steps written in short transactions (a step's
// attempts and their values land whole or not at all; several finished
// steps may share one transaction), and the verdict written when the run
// ends. A station that dies mid-run leaves a unit without a verdict and
// whole steps, never part of one.
//
// These writes share the store (and its WAL, busy time-out and schema) with
// the engine's task rows; each call is its own transaction, so the engine
// is never kept waiting longer than one short write.
#pragma once

#include <cstdint>

#include "records/results_store.h"

struct UnitRecord {
  const char* sn;
  const char* station;
  const char* sequence;
  const char* sequenceVersion;
  const char* sequenceSha256;
  const char* oper;  // the operator
  int64_t startedMs;
};

struct UnitValueRecord {
  const char* name;
  double value;
  const char* unit;  // null: none given
  bool hasLow;
  double low;
  bool hasHigh;
  double high;
  bool pass;
};

// One attempt of a step. reply is the final line without its tag, null when
// none came.
struct UnitStepRecord {
  const char* phase;  // "setup", "unit" or "cleanup"
  int32_t index;      // 1-based within its phase
  const char* name;
  const char* request;  // the request line without its tag
  const char* reply;
  const char* outcome;  // "PASS", "FAIL", "ERROR" or "SKIPPED"
  const char* reason;   // why it did not pass, or empty
  int32_t attempt;      // from 1
  int64_t startedMs;
  int64_t endedMs;
  const char* session;  // the tag the attempt used, or empty
  const UnitValueRecord* values;
  int32_t valueCount;
};

// Inserts the unit row (no verdict yet) and sets *unitId. RESULTS_OK,
// RESULTS_CLOSED or RESULTS_WRITE_FAILED.
int32_t beginUnitRecord(ResultsStore* store, const UnitRecord* unit, int64_t* unitId);
// How many attempt rows without values go into the store in one statement.
constexpr int kUnitStepBatch = 16;

// One finished step: every attempt it made.
struct UnitStepGroup {
  const UnitStepRecord* attempts;
  int32_t count;
};

// Writes the attempts of one finished step with their values in one
// transaction.
int32_t recordUnitStep(ResultsStore* store, int64_t unitId, const UnitStepRecord* attempts, int32_t count);
// Writes several finished steps in one transaction: all of them or, on any
// failure, none (RESULTS_WRITE_FAILED, error says why). One commit for many
// quick steps costs about what one step's commit costs.
int32_t recordUnitSteps(ResultsStore* store, int64_t unitId, const UnitStepGroup* steps, int32_t stepCount);
// Writes the unit's end, verdict and first failing step (null when none).
int32_t finishUnitRecord(ResultsStore* store, int64_t unitId, int64_t endedMs, const char* verdict,
                         const char* failedStep, const char* failedReason);
