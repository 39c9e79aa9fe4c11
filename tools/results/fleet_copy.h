// The line's records read from the central PostgreSQL into an in-memory
// store of the station's own schema, so that every reader (quorin-results
// --fleet, the line's dashboard) reads the line exactly as it reads one
// station. Ids are the central ones; tasks and units also carry local_id,
// their row id on their station.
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
  // The engine's tasks and their measurements; a reader of units only
  // (the dashboard) leaves them behind.
  bool tasks = true;
};

// Copies the central rows in the window into a new in-memory database in
// *db. False with *error set; *db is then null. *refused (when given) is
// set when libpq refused the connection string itself rather than failing
// to reach a server.
bool copyFleetRows(const std::string& conninfo, const FleetWindow& window, sqlite3** db, std::string* error,
                   bool* refused = nullptr);
