// quorin-results --fleet: the line's records read from the central
// PostgreSQL into an in-memory store of the station's own schema, so that
// every command reads the line exactly as it reads one station. Ids are
// the central ones; tasks and units also carry local_id, their row id on
// their station.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

// Which central rows a command can need: one station's (all when empty),
// the tasks and units started in a window, with what belongs to them.
struct FleetWindow {
  std::string station;
  bool hasSince = false;
  int64_t sinceMs = 0;
  bool hasUntil = false;
  int64_t untilMs = 0;
};

// Copies the central rows in the window into a new in-memory database in
// *db. False with *error set; *db is then null.
bool copyFleetRows(const std::string& conninfo, const FleetWindow& window, sqlite3** db, std::string* error);
