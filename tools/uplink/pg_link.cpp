// libpq handles and the connection's settings (see pg_link.h).
#include "pg_link.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace uplink {

namespace {

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// libpq reads the port only when it connects, and a port it cannot use
// then fails like a server that does not answer (its ping says "no
// response", not "no attempt"): a typo would be retried for ever as an
// outage. The same test as libpq's, with its messages: each of the
// comma-separated ports (one per host) is empty (the default) or a whole
// number from 1 to 65535, blanks around it allowed.
bool checkPorts(const char* ports, std::string* error) {
  std::string list = ports;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      const char* text = item.c_str();
      char* end = nullptr;
      errno = 0;
      long port = strtol(text, &end, 10);
      bool number = end != text && errno == 0 && port >= INT_MIN && port <= INT_MAX;
      while (number && *end != '\0' && isspace(static_cast<unsigned char>(*end))) ++end;
      if (!number || *end != '\0') {
        *error = "invalid integer value \"" + item + "\" for connection option \"port\"";
        return false;
      }
      if (port < 1 || port > 65535) {
        *error = "invalid port number: \"" + item + "\"";
        return false;
      }
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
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
  bool sound = true;
  for (const PQconninfoOption* o = options; sound && o->keyword != nullptr; ++o) {
    if (o->val != nullptr && strcmp(o->keyword, "port") == 0) sound = checkPorts(o->val, error);
  }
  PQconninfoFree(options);
  return sound;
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
