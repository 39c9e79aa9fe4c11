// The line's records for `quorin-station serve --fleet`: an in-memory copy
// of the central PostgreSQL's rows (fleet_copy.h, the copy quorin-results
// --fleet reads), made again every few seconds on a thread of its own.
//
// Requests never wait on PostgreSQL: they read the last good copy, which a
// refresh replaces whole under the source's mutex once the new one is
// complete. A refresh that fails keeps the last good copy and notes since
// when the central database is unreachable, so a page can say so rather
// than show a line without units.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fleet_copy.h"

namespace station {

// One complete copy. Its connection is used by one request at a time.
class FleetCopy {
 public:
  FleetCopy(sqlite3* db, int64_t copiedMs);
  ~FleetCopy();
  FleetCopy(const FleetCopy&) = delete;
  FleetCopy& operator=(const FleetCopy&) = delete;

  // Runs read(db) with the copy's connection, holding its lock.
  template <class Read>
  auto read(Read read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read(db_);
  }
  int64_t copiedMs() const { return copiedMs_; }
  // The units in the copy and the highest central unit id: a page redraws
  // when either changes.
  int64_t units() const { return units_; }
  int64_t lastUnitId() const { return lastUnitId_; }

 private:
  std::mutex mutex_;
  sqlite3* db_;
  int64_t copiedMs_;
  int64_t units_ = 0;
  int64_t lastUnitId_ = 0;
};

struct FleetSettings {
  std::string conninfo;
  // Which rows are copied: every station's units by default.
  FleetWindow window;
  int64_t refreshMs = 5000;
};

// What the source last saw of the central database.
struct FleetState {
  bool reachable = false;           // the latest refresh succeeded
  int64_t attempts = 0;             // refreshes tried so far
  int64_t downSinceMs = 0;          // the first failed refresh since the last good one
  std::string error;                // libpq's or SQLite's words for the latest failure
  std::shared_ptr<FleetCopy> copy;  // the last good copy; null before the first
};

class FleetSource {
 public:
  explicit FleetSource(FleetSettings settings);
  ~FleetSource();
  FleetSource(const FleetSource&) = delete;
  FleetSource& operator=(const FleetSource&) = delete;

  // Makes the first copy, then refreshes in the background until stop().
  // False with *error set only when libpq refuses the connection string
  // itself; a server that cannot be reached is tried again and again.
  bool start(std::string* error);
  // Ends the background refresh; a refresh in flight ends first.
  void stop();
  // One refresh, as the background does it. True when a new copy is served.
  bool refresh();

  FleetState state() const;
  // The state as GET /api/fleet answers it.
  std::string stateJson() const;

 private:
  // A refresh; a connection string libpq refuses leaves the state as it is
  // and sets *refused and *refusal.
  bool copy(bool* refused, std::string* refusal);
  void refreshLoop();

  FleetSettings settings_;
  std::mutex refreshing_;  // one refresh at a time, so copies replace in order
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  FleetState state_;
  std::thread thread_;
};

}  // namespace station
