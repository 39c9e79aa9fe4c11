// The line's records, copied and refreshed (see fleet_source.h).
#include "fleet_source.h"

#include "config/clock.h"
#include "results_format.h"

namespace station {

// Counts units and takes the highest id once. COALESCE makes an empty table give 0, and a failed
// query leaves both at 0.
FleetCopy::FleetCopy(sqlite3* db, int64_t copiedMs) : db_(db), copiedMs_(copiedMs) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM units", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    units_ = sqlite3_column_int64(s, 0);
    lastUnitId_ = sqlite3_column_int64(s, 1);
  }
  sqlite3_finalize(s);
}

// The connection closes only when the last shared_ptr goes, so a request still reading an old copy
// keeps it open.
FleetCopy::~FleetCopy() { sqlite3_close(db_); }

FleetSource::FleetSource(FleetSettings settings) : settings_(std::move(settings)) {}

FleetSource::~FleetSource() { stop(); }

bool FleetSource::start(std::string* error) {
  bool refused = false;
  // Only a refused connection string stops the start. An unreachable server still starts the loop,
  // with the state marked unreachable.
  if (!copy(&refused, error) && refused) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread(&FleetSource::refreshLoop, this);
  return true;
}

void FleetSource::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The loop checks stopping_ only between refreshes, so join waits for a refresh in flight.
  if (thread_.joinable()) thread_.join();
}

bool FleetSource::refresh() {
  bool refused = false;
  std::string refusal;
  return copy(&refused, &refusal);
}

bool FleetSource::copy(bool* refused, std::string* refusal) {
  // Serializes the loop and direct refresh() calls, so a slower, older copy never replaces a newer
  // one.
  std::lock_guard<std::mutex> one(refreshing_);
  sqlite3* db = nullptr;
  std::string why;
  // The copy is made outside the state's lock: requests go on reading the
  // last copy however long PostgreSQL takes.
  bool copied = copyFleetRows(settings_.conninfo, settings_.window, &db, &why, refused);
  if (!copied && *refused) {
    *refusal = why;
    return false;
  }
  int64_t now = currentMSecsSinceEpoch();
  std::shared_ptr<FleetCopy> fresh = copied ? std::make_shared<FleetCopy>(db, now) : nullptr;
  std::shared_ptr<FleetCopy> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.attempts;
    if (copied) {
      // Moving the old copy out means its destructor, which closes SQLite, runs at function end
      // outside the lock, and only if no request still holds it.
      old = std::move(state_.copy);  // closed below, outside the lock
      state_.copy = fresh;
      state_.reachable = true;
      state_.downSinceMs = 0;
      state_.error.clear();
    } else {
      // Set at the first failure after a good copy, or at the first failure ever. With a good copy
      // at 0 and failures at 5000 and 10000, downSinceMs stays 5000.
      if (state_.reachable || state_.downSinceMs == 0) state_.downSinceMs = now;
      state_.reachable = false;
      state_.error = why;
    }
  }
  return copied;
}

void FleetSource::refreshLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The wait is measured from the end of the previous refresh and ends early when stop()
    // notifies.
    wake_.wait_for(lock, std::chrono::milliseconds(settings_.refreshMs), [this] { return stopping_; });
    if (stopping_) break;
    // copy() takes mutex_ itself, so the loop must release it first; the mutex is not recursive.
    lock.unlock();
    refresh();
    lock.lock();
  }
}

FleetState FleetSource::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string FleetSource::stateJson() const {
  // Works on a snapshot. Its shared_ptr keeps the copy alive even if a refresh replaces it
  // meanwhile.
  FleetState s = state();
  std::string body = "{\"reachable\":" + std::string(s.reachable ? "true" : "false") +
                     ",\"downSince\":" + (s.downSinceMs > 0 ? std::to_string(s.downSinceMs) : "null") +
                     ",\"error\":" + (s.error.empty() ? std::string("null") : jsonString(s.error)) +
                     ",\"refreshMs\":" + std::to_string(settings_.refreshMs);
  if (s.copy) {
    body += ",\"copiedAt\":" + std::to_string(s.copy->copiedMs()) + ",\"units\":" + std::to_string(s.copy->units()) +
            ",\"lastUnitId\":" + std::to_string(s.copy->lastUnitId());
  } else {
    body += ",\"copiedAt\":null,\"units\":null,\"lastUnitId\":null";
  }
  return body + "}";
}

}  // namespace station
