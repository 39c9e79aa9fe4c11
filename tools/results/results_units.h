// quorin-results' unit commands: the station's unit runs ("travellers")
// listed, shown whole (text, JSON or JUnit XML) and summarised as unit
// yield and failure Pareto. The numbers come from records/unit_stats.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

struct UnitQuery {
  std::string sn;
  std::string verdict;  // empty: any
  bool hasSince = false;
  int64_t since = 0;
  bool hasUntil = false;
  int64_t until = 0;
  long limit = -1;
  std::string format;  // units: table|jsonl; unit: text|json|junit
  std::string by;      // yield: "" (all), day, station, sequence, step
};

// Each returns the exit status: 0 done, 1 nothing matched (or no such unit).
int listUnits(sqlite3* db, const UnitQuery& query);
int showUnit(sqlite3* db, int64_t id, const std::string& format);
int unitYieldReport(sqlite3* db, const UnitQuery& query);
