// quorin-results --fleet: the line's records read from the central
// PostgreSQL into an in-memory store of the station's own schema, so that
// every command reads the line exactly as it reads one station. Ids are
// the central ones; tasks and units also carry local_id, their row id on
// their station.
#pragma once

#include <string>

struct sqlite3;

// Copies the central rows (only those of station when it is not empty)
// into a new in-memory database in *db. False with *error set; *db is
// then null.
bool copyFleetRows(const std::string& conninfo, const std::string& station, sqlite3** db, std::string* error);
