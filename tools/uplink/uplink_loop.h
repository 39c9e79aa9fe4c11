// quorin-uplink's loop: the three steps of batch.h around one backoff.
//
// The Uplink record owns the station's store connection (read-only use of
// the record tables, writes only to the shipping marks) and the central
// connection, and keeps the central marks it last saw. The engine and the
// station never wait for it: it reads through SQLite's WAL and holds no
// lock between batches.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "backoff.h"
#include "batch.h"
#include "records/shipping_marks.h"

namespace uplink {

struct UplinkSettings {
  std::string station;
  std::string storePath;
  std::string conninfo;
  BatchLimits limits;
  WriteMethod method = WriteMethod::Copy;
  // How often run looks for new rows when everything is shipped.
  int64_t intervalMs = 200;
};

class Uplink {
 public:
  explicit Uplink(UplinkSettings settings) : settings_(std::move(settings)) {}
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  bool openStore(std::string* error);
  enum class Pass { Shipped, Idle, Down, Refused };
  // Connects when needed, then ships the next batch after the central
  // marks. Idle: nothing waits. Down: the server is away or refused the
  // batch (error says why); nothing was lost, the next pass tries again.
  // Refused: libpq refuses the connection string itself; no pass will
  // ever connect with it.
  Pass shipNext(std::string* error);
  // Rows that were waiting when the link was last (re)made.
  const WaitingRows& waitingAtConnect() const { return waitingAtConnect_; }
  const Marks& centralMarks() const { return central_; }
  // The rows this uplink has shipped since it started.
  const WaitingRows& shipped() const { return shipped_; }
  sqlite3* store() const { return store_; }
  PgConnection* connection() { return &conn_; }
  const UplinkSettings& settings() const { return settings_; }
  // Connects (schema and staging included) and reads the marks.
  bool connect(std::string* error);

 private:
  UplinkSettings settings_;
  sqlite3* store_ = nullptr;
  PgConnection conn_;
  Marks central_;
  WaitingRows waitingAtConnect_{};
  WaitingRows shipped_{};
};

// The exit status for a connection string libpq refuses.
constexpr int kExitRefused = 78;

// run: ships until *stop is set, waiting intervalMs when idle and backing
// off while the server is away, with one console line when the link goes
// down and one when it is back. A batch in flight always ends (commit or
// rollback) before the loop looks at *stop. Returns 0, or kExitRefused
// (saying why) when libpq refuses the connection string.
int runUplink(Uplink* uplink, const volatile sig_atomic_t* stop, FILE* console);
// once: ships everything waiting and says how much. 0 when all is shipped,
// 2 when the server cannot be reached or refuses a batch, kExitRefused
// when libpq refuses the connection string.
int shipAllOnce(Uplink* uplink, FILE* console);

// The line that says libpq refused the configured connection string.
void printRefused(FILE* console, const std::string& why);

// The line that says what was waiting.
std::string waitingText(const WaitingRows& rows);

}  // namespace uplink
