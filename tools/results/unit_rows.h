// A unit run ("traveller") as plain rows read from the results store, and
// its JSON: one writer for `quorin-results unit ID --format json`, the
// station's HTTP API and its live events, so a page and the command line
// never disagree on a key.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/unit_stats.h"

struct UnitRow {
  int64_t id = 0;
  std::string sn, station, sequence, sequenceVersion, sequenceSha256, oper;
  int64_t startedMs = 0;
  bool ended = false;
  int64_t endedMs = 0;
  std::string verdict;  // empty while the run has not ended
  bool failed = false;
  std::string failedStep, failedReason;
  // Read from the line's central database: the unit's row id on its station.
  bool hasLocalId = false;
  int64_t localId = 0;
};

struct ValueRow {
  std::string name;
  double value = 0;
  bool hasUnit = false, hasLow = false, hasHigh = false;
  std::string unit;
  double low = 0, high = 0;
  bool pass = true;
};

// One step attempt. A running attempt (live events only) has no end yet.
struct StepRow {
  std::string phase;
  int index = 0;
  std::string name, request;
  bool hasReply = false;
  std::string reply, outcome, reason;
  int attempt = 0;
  int64_t startedMs = 0;
  bool ended = true;
  int64_t endedMs = 0;
  bool hasTask = false;
  int64_t taskId = 0;
  std::vector<ValueRow> values;
};

// The unit columns in the order readUnit expects them.
extern const char* const kUnitColumns;
// kUnitColumns, and local_id where the store is a copy of the line's
// central database, which has it.
std::string unitColumns(sqlite3* db);
UnitRow readUnit(sqlite3_stmt* s);
// Each attempt of the unit in the order it ran. Its engine task is the row
// the engine wrote under the attempt's own tag.
std::vector<StepRow> readSteps(sqlite3* db, int64_t unitId);
// Reads one unit and its steps; false when there is no such unit.
bool readUnitWithSteps(sqlite3* db, int64_t id, UnitRow* unit, std::vector<StepRow>* steps);

// Which finished unit runs the statistics look at; empty texts and absent
// times do not filter.
struct UnitRunFilter {
  std::string sequence;
  std::string station;
  bool hasSince = false;
  int64_t since = 0;  // started at or after
  bool hasUntil = false;
  int64_t until = 0;  // started before
};
// The finished runs (with a verdict) in start order, as yield and the
// Pareto take them. False when the store cannot be queried.
bool readUnitRuns(sqlite3* db, const UnitRunFilter& filter, std::vector<UnitRunSummary>* runs);

// "day", "station" or "sequence" as a grouping ("" stays All); false for
// anything else.
bool yieldGroupOf(const std::string& by, YieldGroup* group);

// The unit's keys without "steps", as an open object (no closing brace), so
// a list closes it and a traveller appends its steps.
std::string unitJsonHead(const UnitRow& u);
std::string stepJson(const StepRow& r);
std::string unitJson(const UnitRow& u, const std::vector<StepRow>& steps);
