// The uplink's loop and its one-shot form (see uplink_loop.h).
#include "uplink_loop.h"

#include <poll.h>
#include <sqlite3.h>

#include <random>

#include "central_schema.h"
#include "config/bounded.h"
#include "config/clock.h"
#include "records/results_store.h"

namespace uplink {

Uplink::~Uplink() {
  if (store_ != nullptr) sqlite3_close(store_);
}

bool Uplink::openStore(std::string* error) {
  // The store is opened the way the engine opens it (WAL, its schema
  // brought up to date), so the uplink may start first on a new station.
  ResultsStore opened{};
  if (openResultsStore(&opened, settings_.storePath.c_str()) != RESULTS_OK) {
    *error = std::string("results store ") + settings_.storePath + " not opened (" + opened.error + ")";
    return false;
  }
  closeResultsStore(&opened);
  if (sqlite3_open_v2(settings_.storePath.c_str(), &store_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = std::string("results store ") + settings_.storePath + " not opened (" + sqlite3_errmsg(store_) + ")";
    sqlite3_close(store_);
    store_ = nullptr;
    return false;
  }
  // Noting the marks waits for the engine's write at most this long; a
  // missed note costs nothing, the central marks are what counts.
  sqlite3_busy_timeout(store_, 2000);
  return true;
}

bool Uplink::connect(std::string* error) {
  int64_t shippedMs = 0;
  if (!conn_.open(settings_.conninfo, error) || !ensureCentralSchema(&conn_, error) || !prepareStaging(&conn_, error) ||
      !readCentralMarks(&conn_, settings_.station, &central_, &shippedMs, error)) {
    conn_.close();
    return false;
  }
  char text[256] = "";
  countWaitingRows(store_, central_.taskId, central_.unitId, -1, &waitingAtConnect_, text, sizeof(text));
  return true;
}

Uplink::Pass Uplink::shipNext(std::string* error) {
  if (!conn_.isOpen() && !connect(error)) return conn_.refused() ? Pass::Refused : Pass::Down;
  Batch batch;
  if (!readNextBatch(store_, central_, settings_.limits, &batch, error)) return Pass::Down;
  if (batch.empty()) return Pass::Idle;
  Marks now;
  WriteOutcome outcome = writeBatch(&conn_, settings_.station, batch, settings_.method, &now, error);
  if (outcome == WriteOutcome::Failed) {
    // Whatever happened to the connection, the next pass starts afresh
    // from the central marks: a commit whose answer was lost is found
    // there, not written twice.
    conn_.close();
    return Pass::Down;
  }
  if (outcome == WriteOutcome::Written) {
    shipped_.tasks += static_cast<int64_t>(batch.rows[kTasks].size());
    shipped_.measurements += static_cast<int64_t>(batch.rows[kMeasurements].size());
    shipped_.units += static_cast<int64_t>(batch.rows[kUnits].size());
    shipped_.steps += static_cast<int64_t>(batch.rows[kSteps].size());
    shipped_.values += static_cast<int64_t>(batch.rows[kValues].size());
  }
  central_ = now;
  std::string ignored;
  noteLocalMarks(store_, central_, currentMSecsSinceEpoch(), &ignored);
  return Pass::Shipped;
}

std::string waitingText(const WaitingRows& rows) {
  char text[256];
  formatText(text, sizeof(text), "%lld tasks (%lld measurements) and %lld units (%lld steps, %lld values)",
             static_cast<long long>(rows.tasks), static_cast<long long>(rows.measurements),
             static_cast<long long>(rows.units), static_cast<long long>(rows.steps),
             static_cast<long long>(rows.values));
  return text;
}

void printRefused(FILE* console, const std::string& why) {
  fprintf(console, "quorin-uplink: \"fleetDb\" refused: %s\n", why.c_str());
}

namespace {

// Sleeps up to ms in short slices, so a stop signal ends the wait soon.
void pause(int64_t ms, const volatile sig_atomic_t* stop) {
  while (ms > 0 && (stop == nullptr || !*stop)) {
    int slice = ms > 100 ? 100 : static_cast<int>(ms);
    poll(nullptr, 0, slice);
    ms -= slice;
  }
}

}  // namespace

int runUplink(Uplink* uplink, const volatile sig_atomic_t* stop, FILE* console) {
  std::random_device seed;
  std::minstd_rand random(seed());
  Backoff backoff;
  bool down = false;
  while (!*stop) {
    std::string error;
    Uplink::Pass pass = uplink->shipNext(&error);
    if (pass == Uplink::Pass::Refused) {
      printRefused(console, error);
      return kExitRefused;
    }
    if (pass == Uplink::Pass::Down) {
      if (!down) {
        fprintf(console, "quorin-uplink: fleet database unreachable - %s; retrying\n", error.c_str());
        down = true;
      }
      pause(nextBackoffMs(&backoff, static_cast<uint32_t>(random())), stop);
      continue;
    }
    if (down) {
      fprintf(console, "quorin-uplink: fleet database reachable again; %s were waiting\n",
              waitingText(uplink->waitingAtConnect()).c_str());
      down = false;
    }
    resetBackoff(&backoff);
    if (pass == Uplink::Pass::Idle) pause(uplink->settings().intervalMs, stop);
  }
  return 0;
}

int shipAllOnce(Uplink* uplink, FILE* console) {
  for (;;) {
    std::string error;
    Uplink::Pass pass = uplink->shipNext(&error);
    if (pass == Uplink::Pass::Idle) {
      fprintf(console, "quorin-uplink: shipped %s; nothing waits\n", waitingText(uplink->shipped()).c_str());
      return 0;
    }
    if (pass == Uplink::Pass::Refused) {
      printRefused(console, error);
      return kExitRefused;
    }
    if (pass == Uplink::Pass::Down) {
      fprintf(console, "quorin-uplink: fleet database unreachable - %s\n", error.c_str());
      return 2;
    }
  }
}

}  // namespace uplink
