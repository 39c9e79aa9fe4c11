// The HTTP edge of `quorin-station serve` (see panel_server.h).
#include "panel_server.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/clock.h"
#include "console_printer.h"
#include "results_format.h"

namespace station {

namespace {

// Page files are small; a body larger than this is no start request.
constexpr size_t kMaxBodyBytes = 16 * 1024;
// An idle event stream sends a comment this often, so a browser that went
// away is noticed and its thread freed.
constexpr int kKeepAliveMs = 5000;
// Threads beyond the event streams, for pages and the API.
constexpr size_t kRequestThreads = 16;

const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct PageFile {
  const char* path;  // as requested
  const char* file;  // in the web directory
  const char* type;
};

const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/dashboard", "dashboard.html", "text/html; charset=utf-8"},
    {"/panel.css", "panel.css", "text/css; charset=utf-8"},
    {"/panel.js", "panel.js", "text/javascript; charset=utf-8"},
    {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
};

bool readWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return !in.bad();
}

void send(httplib::Response& res, const ApiReply& reply) {
  res.status = reply.status;
  if (reply.status != 204) res.set_content(reply.body, "application/json; charset=utf-8");
}

QueryParams paramsOf(const httplib::Request& req) { return QueryParams(req.params.begin(), req.params.end()); }

// A read connection per request: SQLite connections are not shared across
// threads here, and WAL lets readers run beside the unit's writes.
class ReadConnection {
 public:
  explicit ReadConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~ReadConnection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::string limitJson(const Step& step, const std::string& value) {
  std::string out = "{\"name\":" + jsonString(value);
  const Limit* l = step.limitFor(value);
  out += ",\"unit\":" + (l != nullptr && l->hasUnit ? jsonString(l->unit) : std::string("null"));
  out += ",\"low\":" + (l != nullptr && l->hasLow ? jsonNumber(l->low) : std::string("null"));
  out += ",\"high\":" + (l != nullptr && l->hasHigh ? jsonNumber(l->high) : std::string("null"));
  return out + "}";
}

// Stands in when the engine's socket cannot be opened at all: every step
// ends ERROR as with an engine that does not answer.
class DeadTransport : public Transport {
 public:
  uiclient::Result exchange(const uiclient::Request&, uiclient::Listener*) override { return uiclient::Result{}; }
};

// cJSON ends a decoded text at "\u0000", so a serial number "QB\u0000X"
// would read as "QB": such a body is refused before it is parsed.
bool escapesNul(const std::string& body) {
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (body.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // the escaped character is not the start of another escape
  }
  return false;
}

}  // namespace

std::string defaultWebDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    std::string dir = path.substr(0, path.rfind('/'));
    std::string installed = dir + "/../share/quorin/web";
    if (access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
  }
  return QUORIN_SOURCE_WEB_DIR;
}

PanelServer::PanelServer(ServeSetup setup, TransportFactory transports)
    : setup_(std::move(setup)), transports_(std::move(transports)), http_(std::make_unique<httplib::Server>()) {}

PanelServer::~PanelServer() {
  stop();
  if (unitThread_.joinable()) unitThread_.join();
  closeResultsStore(&store_);
}

bool PanelServer::open(std::string* error) {
  if (setup_.fleet != nullptr) {
    // The line's view keeps no store: nothing is opened but the pages.
  } else if (openResultsStore(&store_, setup_.storePath.c_str()) != RESULTS_OK) {
    *error = "results store " + setup_.storePath + " not opened (" + store_.error + ")";
    return false;
  }
  if (setup_.fleet == nullptr && !hub_.openStore(setup_.storePath)) {
    *error = "results store " + setup_.storePath + " cannot be read";
    return false;
  }
  for (const PageFile& page : kPageFiles) {
    std::string text;
    if (!readWhole(setup_.webDir + "/" + page.file, &text)) {
      *error = "page file " + setup_.webDir + "/" + page.file + " cannot be read";
      return false;
    }
    files_[page.path] = {page.type, text};
  }
  std::string chart;
  if (readWhole(setup_.chartJsPath, &chart)) {
    files_["/chart.min.js"] = {"text/javascript; charset=utf-8", chart};
  } else {
    // The panel works without charts; the dashboard says they are missing.
    fprintf(stderr, "quorin-station: %s cannot be read; the dashboard draws no charts\n", setup_.chartJsPath.c_str());
  }
  routes();
  if (setup_.listenPort == 0) {
    port_ = http_->bind_to_any_port(setup_.listenAddress);
  } else {
    port_ = http_->bind_to_port(setup_.listenAddress, setup_.listenPort) ? setup_.listenPort : -1;
  }
  if (port_ <= 0) {
    *error = "cannot listen on " + setup_.listenAddress + ":" + std::to_string(setup_.listenPort);
    return false;
  }
  return true;
}

bool PanelServer::run() {
  bool ok = http_->listen_after_bind();
  if (unitThread_.joinable()) unitThread_.join();
  return ok;
}

void PanelServer::stop() {
  if (stopped_.exchange(true)) return;
  abort_.store(true);
  hub_.stop();
  http_->stop();
}

void PanelServer::routes() {
  httplib::Server& http = *http_;
  // Every event stream holds a thread for as long as it is open.
  http.new_task_queue = [] { return new httplib::ThreadPool(EventHub::kMaxClients + kRequestThreads); };
  http.set_payload_max_length(kMaxBodyBytes);
  // Events are small writes; Nagle's algorithm would hold one back until
  // the browser acknowledges the last, a delayed ACK of up to 40 ms.
  http.set_tcp_nodelay(true);
  http.set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status >= 400) {
      const char* text = res.status == 404 ? "no such page" : res.status == 413 ? "the body is too long" : "refused";
      send(res, errorReply(res.status, text));
    }
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!setup_.access.senderAllowed(req.remote_addr)) {
      send(res, errorReply(403, "this address may not use the station"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" &&
        !originAllowed(req.get_header_value("Origin"), req.has_header("Origin"), req.get_header_value("Host"))) {
      send(res, errorReply(403, "requests from another site may not start or abort units"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const auto& [path, file] : files_) {
    // The line's view has no operator panel: its root is the dashboard.
    if (setup_.fleet != nullptr && path == "/") continue;
    const auto* content = &file;
    http.Get(path, [content](const httplib::Request&, httplib::Response& res) {
      res.set_content(content->second, content->first.c_str());
    });
  }

  // Browsers ask for an icon on their own; there is none, and a 404 would
  // read as an error in the page's console.
  http.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  if (setup_.fleet != nullptr) return fleetRoutes();

  http.Post("/api/runs",
            [this](const httplib::Request& req, httplib::Response& res) { send(res, startUnit(req.body)); });
  http.Post("/api/runs/current/abort",
            [this](const httplib::Request&, httplib::Response& res) { send(res, abortUnit()); });
  http.Get("/api/runs/current", [this](const httplib::Request&, httplib::Response& res) {
    std::optional<std::string> unit = hub_.currentUnitJson();
    send(res, unit ? ApiReply{200, *unit} : ApiReply{204, ""});
  });
  http.Get("/api/sequence", [this](const httplib::Request&, httplib::Response& res) { send(res, sequenceReply()); });
  // A station is no line's view; the dashboard asks, and a 404 would read
  // as an error in the page's console.
  http.Get("/api/fleet", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  readRoutes(http, [this](const httplib::Request& req, const ReadAnswer& answer) {
    ReadConnection db(setup_.storePath);
    return db.get() != nullptr ? answer(db.get(), req) : errorReply(503, "the results store cannot be read");
  });

  http.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<EventClient> client = hub_.subscribe();
    if (!client) return send(res, errorReply(503, "too many event streams are open"));
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, first](size_t, httplib::DataSink& sink) {
          std::string text;
          if (*first) {
            // Reconnect soon after a drop: the line does not wait for a page.
            text = "retry: 1000\n\n";
            *first = false;
          } else if (!hub_.waitEvents(client, kKeepAliveMs, &text)) {
            return false;
          }
          if (text.empty()) text = ": keep-alive\n\n";
          return sink.write(text.data(), text.size());
        },
        [this, client](bool) { hub_.unsubscribe(client); });
  });
}

void PanelServer::fleetRoutes() {
  httplib::Server& http = *http_;
  FleetSource* fleet = setup_.fleet;
  http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dashboard"); });
  // What a station's panel offers and the line's view does not: a clear
  // refusal, not a page that seems to work.
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    send(res, errorReply(409,
                         "this is the line's view of the central database: it runs no units and has no "
                         "sequence; units are run on a station's own panel"));
  };
  http.Post("/api/runs", refuse);
  http.Post("/api/runs/current/abort", refuse);
  http.Get("/api/runs/current", refuse);
  http.Get("/api/sequence", refuse);
  http.Get("/api/events", refuse);
  http.Get("/api/fleet", [fleet](const httplib::Request&, httplib::Response& res) {
    send(res, ApiReply{200, fleet->stateJson()});
  });
  // Every request reads the last good copy; none waits for PostgreSQL.
  readRoutes(http, [fleet](const httplib::Request& req, const ReadAnswer& answer) {
    FleetState state = fleet->state();
    if (!state.copy) return errorReply(503, "the central database has not been read yet: " + state.error);
    return state.copy->read([&](sqlite3* db) { return answer(db, req); });
  });
}

void PanelServer::readRoutes(httplib::Server& http, const ReadWith& with) {
  auto reading = [with](ReadAnswer answer) {
    return [with, answer](const httplib::Request& req, httplib::Response& res) { send(res, with(req, answer)); };
  };
  http.Get("/api/units",
           reading([](sqlite3* db, const httplib::Request& req) { return unitsReply(db, paramsOf(req)); }));
  http.Get(R"(/api/units/([^/]*))",
           reading([](sqlite3* db, const httplib::Request& req) { return unitReply(db, req.matches[1]); }));
  http.Get("/api/yield",
           reading([](sqlite3* db, const httplib::Request& req) { return yieldReply(db, paramsOf(req)); }));
  http.Get("/api/spc", reading([this](sqlite3* db, const httplib::Request& req) {
             return spcReply(db, setup_.sequence, paramsOf(req));
           }));
  http.Get("/api/stations",
           reading([](sqlite3* db, const httplib::Request& req) { return stationsReply(db, paramsOf(req)); }));
  http.Get("/api/values",
           reading([](sqlite3* db, const httplib::Request& req) { return valuesReply(db, paramsOf(req)); }));
  http.Get("/api/compare",
           reading([](sqlite3* db, const httplib::Request& req) { return compareReply(db, paramsOf(req)); }));
}

ApiReply PanelServer::sequenceReply() const {
  const Sequence& s = setup_.sequence;
  std::string body = "{\"name\":" + jsonString(s.name) + ",\"version\":" + jsonString(s.version) +
                     ",\"station\":" + jsonString(setup_.identity.station) +
                     ",\"operator\":" + jsonString(setup_.identity.oper) + ",\"steps\":[";
  bool firstStep = true;
  for (Phase phase : {Phase::Setup, Phase::Unit, Phase::Cleanup}) {
    const std::vector<Step>& steps = s.steps(phase);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!firstStep) body += ",";
      firstStep = false;
      body += "{\"phase\":" + jsonString(phaseName(phase)) + ",\"index\":" + std::to_string(i + 1) +
              ",\"name\":" + jsonString(steps[i].name) + ",\"values\":[";
      for (size_t k = 0; k < steps[i].values.size(); ++k) {
        if (k > 0) body += ",";
        body += limitJson(steps[i], steps[i].values[k]);
      }
      body += "]}";
    }
  }
  return {200, body + "]}"};
}

ApiReply PanelServer::startUnit(const std::string& body) {
  if (body.empty()) return errorReply(400, "the request has no body; send {\"sn\": \"SERIAL\"}");
  if (escapesNul(body)) return errorReply(400, "bad serial number: the serial number holds a blank or a control byte");
  cJSON* root = cJSON_ParseWithLength(body.data(), body.size());
  std::unique_ptr<cJSON, void (*)(cJSON*)> owner(root, cJSON_Delete);
  if (!cJSON_IsObject(root)) return errorReply(400, "the body is not a JSON object; send {\"sn\": \"SERIAL\"}");
  const cJSON* snItem = nullptr;
  for (const cJSON* item = root->child; item != nullptr; item = item->next) {
    if (item->string == nullptr || std::string(item->string) != "sn")
      return errorReply(400, std::string("unknown field '") + (item->string != nullptr ? item->string : "") + "'");
    if (snItem != nullptr) return errorReply(400, "field 'sn' given twice");
    snItem = item;
  }
  if (snItem == nullptr) return errorReply(400, "field 'sn' is missing");
  if (!cJSON_IsString(snItem)) return errorReply(400, "field 'sn' is not a text");
  std::string sn = snItem->valuestring;
  std::string fault = serialNumberFault(sn);
  if (!fault.empty()) return errorReply(400, "bad serial number: " + fault);

  if (!hub_.claim()) return errorReply(409, "a unit is running; wait for its verdict or abort it");
  // The previous unit's thread has released the line; it ends at once.
  if (unitThread_.joinable()) unitThread_.join();
  UnitIdentity identity = setup_.identity;
  identity.sn = sn;
  int64_t startedMs = currentMSecsSinceEpoch();
  auto writer = std::make_shared<StoreWriter>(&store_);
  if (!writer->begin(identity, startedMs)) {
    hub_.release();
    return errorReply(503, std::string("the results store did not take the unit: ") + store_.error);
  }
  UnitRow head;
  head.id = writer->unitId();
  head.sn = sn;
  head.station = identity.station;
  head.sequence = identity.sequence;
  head.sequenceVersion = identity.sequenceVersion;
  head.sequenceSha256 = identity.sequenceSha256;
  head.oper = identity.oper;
  head.startedMs = startedMs;
  abort_.store(false);
  hub_.unitStarting(head);
  unitThread_ = std::thread(&PanelServer::runUnitThread, this, writer, sn, head.id);
  return {202, "{\"id\":" + std::to_string(head.id) + "}"};
}

ApiReply PanelServer::abortUnit() {
  if (!hub_.running()) return errorReply(409, "no unit is running");
  abort_.store(true);
  return {202, "{}"};
}

void PanelServer::runUnitThread(std::shared_ptr<StoreWriter> writer, std::string sn, int64_t unitId) {
  std::map<std::string, std::string> values = setup_.values;
  values["sn"] = sn;
  Sequence bound = bindSequence(setup_.sequence, values);
  std::unique_ptr<Transport> transport = transports_ ? transports_() : nullptr;
  if (!transport) transport = std::make_unique<DeadTransport>();
  ConsolePrinter printer(stdout);
  std::vector<RunObserver*> observers = {writer.get()};
  if (setup_.consoleLines) observers.push_back(&printer);
  observers.push_back(&hub_);  // last: it reads back what the writer stored
  ObserverList list(observers);
  UnitRun run;
  run.sn = sn;
  run.tagPrefix = "qs" + std::to_string(unitId);
  run.abort = &abort_;
  UnitRunner(bound, transport.get(), &list).run(run);
}

}  // namespace station
