// libpq handles and the connection's settings (see pg_link.h).
#include "pg_link.h"

namespace uplink {

namespace {

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool checkConninfo(const std::string& conninfo, std::string* error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    *error = message != nullptr ? trimmed(message) : "out of memory";
    PQfreemem(message);
    return false;
  }
  PQconninfoFree(options);
  return true;
}

bool PgConnection::open(const std::string& conninfo, std::string* error) {
  close();
  refused_ = false;
  // Keywords before "dbname" are defaults: the expanded connection string
  // overrides them. A server that does not answer at all must not hold a
  // batch for minutes, and a dead peer mid-batch is found by keepalives.
  const char* keys[] = {"application_name",
                        "connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "client_encoding",
                        "dbname",
                        nullptr};
  const char* values[] = {"quorin-uplink", "10", "30", "10", "UTF8", conninfo.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
    // The server's notices ("there is no transaction in progress" after a
    // failed COMMIT) are not for the station's console.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    accepted_ = conninfo;
    return true;
  }
  *error = conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "out of memory";
  close();
  // libpq checks some values (sslmode, gssencmode, target_session_attrs,
  // numbers) only when it connects, and then fails the same way as for a
  // server that is away. Its ping with the same parameters tells the two
  // apart: "no attempt" means the parameters themselves were refused
  // before any server was tried. The ping connects again when the string
  // is sound, so a string is asked about once; its later failures are the
  // network's.
  if (conninfo != accepted_) {
    refused_ = PQpingParams(keys, values, 1) == PQPING_NO_ATTEMPT;
    if (!refused_) accepted_ = conninfo;
  }
  return false;
}

void PgConnection::close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

std::string PgConnection::lastError() const {
  return conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "not connected";
}

bool PgConnection::exec(const char* sql, std::string* error) {
  PgResult r(PQexec(conn_, sql));
  if (r.ok()) return true;
  *error = lastError();
  return false;
}

PgResult PgConnection::query(const char* sql, int count, const char* const* values) {
  return PgResult(PQexecParams(conn_, sql, count, nullptr, values, nullptr, nullptr, 0));
}

}  // namespace uplink
