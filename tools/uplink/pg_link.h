// The connection to the factory's PostgreSQL: owners for libpq's handles
// and the few calls every part of the uplink makes.
//
// A connection string never carries a password in a station file; libpq
// finds one in its password file or environment as usual.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace uplink {

struct PgResult {
  PGresult* handle = nullptr;
  PgResult() = default;
  explicit PgResult(PGresult* r) : handle(r) {}
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PgResult(PgResult&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
  ~PgResult() { PQclear(handle); }
  bool ok() const {
    ExecStatusType s = PQresultStatus(handle);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_COPY_IN;
  }
  const char* text(int row, int column) const { return PQgetvalue(handle, row, column); }
  bool isNull(int row, int column) const { return PQgetisnull(handle, row, column) != 0; }
  int rows() const { return PQntuples(handle); }
};

class PgConnection {
 public:
  PgConnection() = default;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { close(); }
  // Connects with the station's connection string; application_name and a
  // connect time-out are set unless the string gives its own. False with
  // error set when the server cannot be reached, or when libpq refuses the
  // string's values (refused() then tells which).
  bool open(const std::string& conninfo, std::string* error);
  // True when the last open failed without any server being tried: libpq
  // refused a value of the connection string (an unknown sslmode, a port
  // that is no number). Such a string never connects, so retrying it is
  // pointless: it is a fault of the configuration, not of the network.
  bool refused() const { return refused_; }
  void close();
  PGconn* get() const { return conn_; }
  bool isOpen() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  // Runs one statement; false with error set (the connection's message).
  bool exec(const char* sql, std::string* error);
  // One statement with text parameters (null: SQL NULL).
  PgResult query(const char* sql, int count, const char* const* values);
  std::string lastError() const;

 private:
  PGconn* conn_ = nullptr;
  bool refused_ = false;
  // A connection string libpq has once accepted; its later failures are
  // the network's, and need no second look.
  std::string accepted_;
};

// Checks the connection string's syntax as libpq reads it, without
// connecting. False with libpq's message when it refuses the string.
bool checkConninfo(const std::string& conninfo, std::string* error);

}  // namespace uplink
