// A throw-away PostgreSQL for tests and benchmarks: initdb into a fresh
// temporary directory (as the postgres user when run as root, since the
// server refuses to run as root), started with pg_ctl on a free loopback
// port and a Unix socket in that directory, removed afterwards. Nothing
// listens beyond 127.0.0.1.
#pragma once

#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class PgCluster {
 public:
  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() { destroy(); }

  // Makes and starts the cluster. False with *why set when PostgreSQL's
  // programs are missing or the server does not come up.
  bool create(std::string* why) {
    owner_ = getpid();
    bin_ = serverBinDir();
    if (bin_.empty()) {
      *why = "no PostgreSQL server programs under /usr/lib/postgresql (scripts/setup-deps installs postgresql-15)";
      return false;
    }
    char pattern[] = "/tmp/quorin-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *why = "no temporary directory";
      return false;
    }
    dir_ = pattern;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) {
        *why = "running as root and there is no postgres user to run the server";
        return false;
      }
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *why = "cannot hand the cluster directory to postgres";
        return false;
      }
      asUser_ = "runuser -u postgres -- ";
    }
    std::string initdb = asUser_ + bin_ + "/initdb -D " + dir_ + "/data -E UTF8 --locale=C -A trust -U postgres >" +
                         dir_ + "/initdb.log 2>&1";
    if (system(initdb.c_str()) != 0) {
      *why = "initdb failed (see " + dir_ + "/initdb.log)";
      return false;
    }
    port_ = freePort();
    if (!start()) {
      *why = "the server did not start (see " + dir_ + "/server.log)";
      return false;
    }
    return true;
  }

  // Starts (again) on the same port; waits until it accepts connections.
  bool start() {
    std::string cmd = asUser_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 300 -o \"-p " +
                      std::to_string(port_) + " -k " + dir_ +
                      " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40\" start >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
  }

  // Stops the server at once (connections are cut, as when a server dies).
  bool stop() {
    std::string cmd = asUser_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 300 stop >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
  }

  void destroy() {
    // A forked child that exits must not take its parent's server along.
    if (dir_.empty() || getpid() != owner_) return;
    std::string cmd = asUser_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1";
    (void)!system(cmd.c_str());
    (void)!system(("rm -rf " + dir_).c_str());
    dir_.clear();
  }

  int port() const { return port_; }
  std::string conninfo(const std::string& db = "postgres") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + db;
  }
  // A new empty database, prefix_PID_N; empty when it cannot be made.
  std::string newDatabase(const std::string& prefix) {
    std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    return createDatabase(name) ? name : "";
  }

  // Creates a database of its own for one test.
  bool createDatabase(const std::string& name) {
    std::string cmd =
        "psql -q -X -v ON_ERROR_STOP=1 '" + conninfo() + "' -c 'CREATE DATABASE " + name + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
  }

  // A loopback port nothing listens on at the moment of asking.
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  }

 private:
  static std::string serverBinDir() {
    glob_t g{};
    std::string found;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      found = g.gl_pathv[g.gl_pathc - 1];
      found.resize(found.size() - strlen("/pg_ctl"));
    }
    globfree(&g);
    return found;
  }

  std::string bin_;
  std::string dir_;
  std::string asUser_;
  int port_ = 0;
  int databases_ = 0;
  pid_t owner_ = 0;
};

// The one cluster the cases of a test program share: made on first use
// (and not tried again once it failed), removed when the program ends.
// Null with *why set when it cannot be made.
inline PgCluster* sharedPgCluster(std::string* why) {
  static std::unique_ptr<PgCluster> cluster;
  static std::string failure;
  if (cluster == nullptr && failure.empty()) {
    auto made = std::make_unique<PgCluster>();
    if (made->create(&failure)) {
      cluster = std::move(made);
    } else if (failure.empty()) {
      failure = "the cluster did not start";
    }
  }
  *why = failure;
  return cluster.get();
}
