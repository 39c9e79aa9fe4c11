// `quorin-station serve`: the operator panel, the line dashboard and their
// JSON API over HTTP. It adds only an edge to what `run` does: the same
// sequence, unit runner, store writer and console lines, plus the event
// hub that streams the running unit to browsers.
//
// Threads: the HTTP library's pool serves pages, the API and the event
// streams; each unit runs on a thread of its own, one unit at a time. The
// line is claimed through the event hub (one mutex), so a second start is
// refused while a unit runs, and the results store's write connection is
// used by one unit at a time: by the HTTP thread that opens a unit's row,
// then by that unit's store writer until its verdict is written. The event
// hub and each API request read through connections of their own.
//
// With a fleet source (`serve --fleet`) the server is the line's view
// instead: no sequence, no engine, no store of its own; the dashboard and
// the read side of the API answer from the source's copy of the central
// database, and the routes that run units refuse.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "access_rules.h"
#include "event_hub.h"
#include "fleet_source.h"
#include "panel_queries.h"
#include "records/results_store.h"
#include "sequence.h"
#include "store_writer.h"
#include "unit_runner.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace station {

struct ServeSetup {
  Sequence sequence;  // validated, not yet bound
  // Variables for binding: the sequence's vars, --var, station, operator
  // (the serial number is added per unit).
  std::map<std::string, std::string> values;
  UnitIdentity identity;  // everything but the serial number
  std::string storePath;
  std::string listenAddress = "127.0.0.1";
  int listenPort = 8080;  // 0: any free port (tests)
  AccessRules access;
  std::string webDir;        // index.html, dashboard.html, panel.css, ...
  std::string chartJsPath;   // Debian's libjs-chart.js build
  bool consoleLines = true;  // print each unit as `run` does
  // Set for the line's view: read from here, run nothing. Not owned; it
  // outlives the server.
  FleetSource* fleet = nullptr;
};

// Where Debian's libjs-chart.js puts its build.
inline constexpr const char* kDebianChartJs = "/usr/share/javascript/chart.js/chart.min.js";
// The page files: ../share/quorin/web beside the running program when
// installed, else the source tree's tools/station/web.
std::string defaultWebDir();

// How a unit reaches the engine: a UDP session in service, a script in
// tests. Called on the unit's thread, once per unit.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

class PanelServer {
 public:
  PanelServer(ServeSetup setup, TransportFactory transports);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Opens (creating when missing) the store, reads the page files and binds
  // the listening socket. False with *error set otherwise.
  bool open(std::string* error);
  int port() const { return port_; }
  // Serves until stop(); returns false when listening failed.
  bool run();
  // Aborts a running unit (its cleanup still runs), waits for it, ends the
  // event streams and stops serving. Safe from any thread, also twice.
  void stop();
  EventHub& hub() { return hub_; }

  // The API's start and abort, as the HTTP handlers call them.
  ApiReply startUnit(const std::string& body);
  ApiReply abortUnit();

 private:
  // How a read route reaches a store: a connection of its own to the
  // station's file, or the fleet source's copy.
  using ReadAnswer = std::function<ApiReply(sqlite3*, const httplib::Request&)>;
  using ReadWith = std::function<ApiReply(const httplib::Request&, const ReadAnswer&)>;
  void routes();
  void fleetRoutes();
  void readRoutes(httplib::Server& http, const ReadWith& with);
  void runUnitThread(std::shared_ptr<StoreWriter> writer, std::string sn, int64_t unitId);
  ApiReply sequenceReply() const;

  ServeSetup setup_;
  TransportFactory transports_;
  std::unique_ptr<httplib::Server> http_;
  ResultsStore store_{};
  EventHub hub_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> stopped_{false};
  std::thread unitThread_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path -> type, content
  int port_ = 0;
};

}  // namespace station
