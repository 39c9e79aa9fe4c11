// quorin-station: runs one unit through a sequence file against the engine
// and records its verdict, or serves the operator panel that does so per
// scanned serial number, or (`serve --fleet`) the line's dashboard from the
// central database. The command line is a thin wrapper: the sequence is
// read by sequence.cpp, the unit run by UnitRunner, the console and the
// store are its observers; `serve` adds the HTTP edge of panel_server.cpp,
// and --fleet the copy of fleet_source.cpp.
//
// This file makes two programs. quorin-station is started once per unit,
// so its start counts: it leaves the HTTP library (and the TLS and
// compression libraries that come with it) out and links the C++ runtime
// in. Its `serve` hands over to quorin-station-serve, the same command line
// built with the panel (QUORIN_STATION_SERVE), found beside it; the
// process stays the same, so a service manager's signals reach the panel.
//
// Exit status: 0 PASS, 1 FAIL, 2 ERROR, 3 ABORTED, 64 bad usage, 65 invalid
// sequence file.
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/sha256.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/clock.h"
#include "config/fab_config.h"
#include "console_printer.h"
#include "records/results_store.h"
#include "sequence.h"
#include "store_location.h"
#include "store_writer.h"
#include "unit_runner.h"

#ifdef QUORIN_STATION_SERVE
#include "access_rules.h"
#include "panel_server.h"
#endif

namespace {

constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitError = 2;
constexpr int kExitAborted = 3;
constexpr int kExitUsage = 64;
constexpr int kExitBadSequence = 65;

const char* const kUsage =
    "usage: quorin-station check --sequence FILE [--var NAME=VALUE]...\n"
    "       quorin-station run --sequence FILE --sn SN [--engine HOST[:PORT]] [--db PATH | --config FAB.cfg]\n"
    "                          [--operator NAME] [--var NAME=VALUE]...\n"
    "       quorin-station serve --sequence FILE [--listen ADDR:PORT] [--allow CIDR,...] [--engine HOST[:PORT]]\n"
    "                          [--db PATH | --config FAB.cfg] [--operator NAME] [--var NAME=VALUE]...\n"
    "       quorin-station serve --fleet CONNINFO [--listen ADDR:PORT] [--allow CIDR,...]\n"
    "check: validates the sequence file and prints its steps (exit 0, or 65 naming the fault).\n"
    "run:   runs one unit through the sequence against the engine (default 127.0.0.1:6062) and\n"
    "       records it in the results store (--db, or the configuration's \"resultsDb\").\n"
    "serve: the operator panel, the line dashboard and their JSON API over HTTP (default\n"
    "       127.0.0.1:8080); listening on another address needs --allow with the senders.\n"
    "       With --fleet (a libpq connection string) it serves the whole line's dashboard\n"
    "       from the central database instead, read again every few seconds; it runs no units.\n"
    "exit status: 0 PASS, 1 FAIL, 2 ERROR, 3 ABORTED, 64 bad usage, 65 invalid sequence file\n";

std::atomic<bool> gAbort{false};

void onStopSignal(int) { gAbort.store(true); }

struct Options {
  std::string command;
  std::string sequencePath;
  std::string sn;
  bool hasSn = false;
  std::string host = "127.0.0.1";
  int port = uiclient::kDefaultUiPort;
  std::string db;
  std::string config;
  std::string oper;
  std::map<std::string, std::string> vars;
  std::string listen = "127.0.0.1:8080";
  bool hasAllow = false;
  std::string allow;
  bool hasEngine = false;
  std::string fleet;  // serve the line's view from this central database
};

int usage(const std::string& message) {
  fprintf(stderr, "quorin-station: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

bool parseEngine(const std::string& text, Options* o) {
  size_t colon = text.rfind(':');
  o->host = text.substr(0, colon);
  if (colon == std::string::npos) return !o->host.empty();
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  o->port = std::stoi(port);
  return !o->host.empty() && o->port >= 1 && o->port <= 65535;
}

int parseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) return usage("no command given");
  o->command = argv[1];
  if (o->command == "--help" || o->command == "-h") {
    fputs(kUsage, stdout);
    exit(kExitPass);
  }
  if (o->command != "check" && o->command != "run" && o->command != "serve")
    return usage("unknown command '" + o->command + "'");
  bool isServe = o->command == "serve";
  bool isRun = o->command == "run" || isServe;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      fputs(kUsage, stdout);
      exit(kExitPass);
    }
    if (i + 1 >= argc) return usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--sequence") {
      o->sequencePath = value;
    } else if (arg == "--var") {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--var takes NAME=VALUE");
      o->vars[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (isServe && arg == "--listen") {
      o->listen = value;
    } else if (isServe && arg == "--allow") {
      o->allow = value;
      o->hasAllow = true;
    } else if (isServe && arg == "--fleet") {
      if (value.empty()) return usage("--fleet needs a connection string");
      o->fleet = value;
    } else if (o->command == "run" && arg == "--sn") {
      o->sn = value;
      o->hasSn = true;
    } else if (isRun && arg == "--engine") {
      if (!parseEngine(value, o)) return usage("bad engine address '" + value + "'");
      o->hasEngine = true;
    } else if (isRun && arg == "--db") {
      o->db = value;
    } else if (isRun && arg == "--config") {
      o->config = value;
    } else if (isRun && arg == "--operator") {
      o->oper = value;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!o->fleet.empty()) {
    bool stationOnly = !o->sequencePath.empty() || !o->vars.empty() || o->hasEngine || !o->db.empty() ||
                       !o->config.empty() || !o->oper.empty();
    if (stationOnly) return usage("--fleet serves the line's view: it takes only --listen and --allow");
    return kExitPass;
  }
  if (o->sequencePath.empty()) return usage("--sequence FILE is required");
  if (isServe && !o->db.empty() && !o->config.empty()) return usage("give --db or --config, not both");
  if (isRun && !isServe) {
    if (!o->hasSn) return usage("--sn SN is required");
    std::string fault = station::serialNumberFault(o->sn);
    if (!fault.empty()) {
      fprintf(stderr, "quorin-station: bad serial number: %s\n", fault.c_str());
      return kExitUsage;
    }
    if (!o->db.empty() && !o->config.empty()) return usage("give --db or --config, not both");
  }
  return kExitPass;
}

bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return !in.bad();
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[WC_SHA256_DIGEST_SIZE];
  wc_Sha256 sha;
  wc_InitSha256(&sha);
  wc_Sha256Update(&sha, reinterpret_cast<const unsigned char*>(text.data()), static_cast<word32>(text.size()));
  wc_Sha256Final(&sha, digest);
  wc_Sha256Free(&sha);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// Reads and validates the file; prints the fault and returns 65 when it is
// not a valid sequence.
int loadSequence(const Options& o, station::Sequence* sequence, std::string* text) {
  if (!readFile(o.sequencePath, text)) {
    fprintf(stderr, "quorin-station: %s: cannot be read\n", o.sequencePath.c_str());
    return kExitBadSequence;
  }
  std::vector<std::string> extra;
  for (const auto& var : o.vars) extra.push_back(var.first);
  std::string error;
  if (!station::parseSequence(*text, extra, sequence, &error)) {
    fprintf(stderr, "quorin-station: %s: %s\n", o.sequencePath.c_str(), error.c_str());
    return kExitBadSequence;
  }
  return kExitPass;
}

void printStep(station::Phase phase, size_t i, const station::Step& step) {
  printf("%-7s %3zu %s: %s  (timeout %g s", station::phaseName(phase), i + 1, step.name.c_str(), step.command.c_str(),
         step.timeoutSeconds);
  if (step.retries > 0) printf(", retries %d", step.retries);
  if (step.continueOnFail) printf(", onFail continue");
  if (step.expectErr) printf(", expect ERR");
  if (step.ackOnly) printf(", ackOnly");
  if (step.hasReply) printf(", reply \"%s\"", step.reply.c_str());
  printf(")\n");
  for (const std::string& value : step.values) {
    printf("            %s", value.c_str());
    if (const station::Limit* l = step.limitFor(value)) {
      if (l->hasLow) printf(" >= %g", l->low);
      if (l->hasHigh) printf(" <= %g", l->high);
      if (l->hasUnit) printf(" %s", l->unit.c_str());
    }
    printf("\n");
  }
}

int runCheck(const Options& o) {
  station::Sequence sequence;
  std::string text;
  int rc = loadSequence(o, &sequence, &text);
  if (rc != kExitPass) return rc;
  printf("%s: sequence \"%s\" version %s, %zu setup, %zu unit, %zu cleanup steps\n", o.sequencePath.c_str(),
         sequence.name.c_str(), sequence.version.c_str(), sequence.setup.size(), sequence.unit.size(),
         sequence.cleanup.size());
  for (station::Phase phase : {station::Phase::Setup, station::Phase::Unit, station::Phase::Cleanup}) {
    const auto& steps = sequence.steps(phase);
    for (size_t i = 0; i < steps.size(); ++i) printStep(phase, i, steps[i]);
  }
  return kExitPass;
}

// The configuration's "stationId", else the host name: the rule the engine
// and the uplink name their rows by, too.
std::string stationId(const std::string& configPath) {
  auto config = std::make_unique<FabConfig>();
  std::string why;
  bool loaded = !configPath.empty() && loadConfigQuietly(configPath, config.get(), &why);
  char station[sizeof(config->stationId)];
  fabStationId(loaded ? config.get() : nullptr, station, sizeof(station));
  return station;
}

std::string operatorName(const Options& o) {
  if (!o.oper.empty()) return o.oper;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
  const char* user = getenv("USER");
  return user != nullptr ? user : "";
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a waiting poll returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int exitStatusOf(station::Verdict verdict) {
  switch (verdict) {
    case station::Verdict::Pass:
      return kExitPass;
    case station::Verdict::Fail:
      return kExitFail;
    case station::Verdict::Error:
      return kExitError;
    default:
      return kExitAborted;
  }
}

int runUnit(const Options& o) {
  std::string configPath = o.config.empty() && o.db.empty() ? kDefaultFabConfigPath : o.config;
  std::string storePath = o.db;
  std::string why;
  bool located = !storePath.empty() || storePathFromConfig(configPath, &storePath, &why);
  // Opening the store takes about as long as reading and checking the
  // sequence, and needs nothing of it: it runs beside it, so the first
  // request goes out sooner. Only a store that already exists is opened
  // there: a sequence that turns out to be invalid must not leave a new
  // store behind.
  ResultsStore store{};
  int32_t opened = RESULTS_CLOSED;
  bool openedEarly = false;
  struct stat existing {};
  std::thread opening;
  if (!storePath.empty() && stat(storePath.c_str(), &existing) == 0) {
    openedEarly = true;
    opening = std::thread([&] { opened = openResultsStore(&store, storePath.c_str()); });
  }
  station::Sequence sequence;
  std::string text;
  int rc = loadSequence(o, &sequence, &text);
  if (opening.joinable()) opening.join();
  sockaddr_in engine{};
  if (rc == kExitPass && !uiclient::resolveHost(o.host, o.port, &engine)) {
    rc = usage("cannot resolve engine host '" + o.host + "'");
  }
  if (rc != kExitPass) {
    closeResultsStore(&store);
    return rc;
  }

  if (!located) fprintf(stderr, "quorin-station: %s; the unit is not recorded\n", why.c_str());
  if (!storePath.empty() && !openedEarly) opened = openResultsStore(&store, storePath.c_str());
  if (!storePath.empty() && opened != RESULTS_OK) {
    fprintf(stderr, "quorin-station: results store %s not opened (%s); the unit is not recorded\n", storePath.c_str(),
            store.error);
  }

  station::UnitIdentity identity{
      o.sn, stationId(configPath), sequence.name, sequence.version, sha256Hex(text), operatorName(o)};
  std::map<std::string, std::string> values = sequence.vars;
  for (const auto& var : o.vars) values[var.first] = var.second;
  values["sn"] = o.sn;
  values["station"] = identity.station;
  values["operator"] = identity.oper;
  station::Sequence bound = station::bindSequence(sequence, values);

  station::UdpTransport transport;
  std::string error;
  if (!transport.open(engine, &error)) {
    fprintf(stderr, "quorin-station: %s\n", error.c_str());
    closeResultsStore(&store);
    return kExitError;
  }
  installStopHandlers();
  station::UnitResult result;
  {
    int64_t startedMs = currentMSecsSinceEpoch();
    // The writer commits on a thread of its own; its unitEnded returns once
    // the verdict and every step are in the store, so the exit status below
    // (also after SIGINT or SIGTERM) always follows the whole record.
    station::StoreWriter writer(&store);
    station::UnitRun run;
    run.sn = o.sn;
    // The unit's row id keeps the tags unique in the store; without a store
    // the start time does.
    run.tagPrefix =
        writer.begin(identity, startedMs) ? "qs" + std::to_string(writer.unitId()) : "qs" + std::to_string(startedMs);
    run.abort = &gAbort;
    station::ConsolePrinter printer(stdout);
    station::ObserverList observers({&writer, &printer});
    station::UnitRunner runner(bound, &transport, &observers);
    result = runner.run(run);
  }
  closeResultsStore(&store);
  return exitStatusOf(result.verdict);
}

#ifdef QUORIN_STATION_SERVE
// Where serve listens and who may use it: loopback only unless --allow.
int listenSetup(const Options& o, station::ServeSetup* setup) {
  if (!station::parseListenAddress(o.listen, &setup->listenAddress, &setup->listenPort))
    return usage("bad listen address '" + o.listen + "' (ADDR:PORT with an IPv4 address)");
  if (o.hasAllow) {
    std::vector<station::Ipv4Block> blocks;
    std::string why;
    if (!station::parseAllowList(o.allow, &blocks, &why)) return usage("bad --allow: " + why);
    setup->access = station::AccessRules(blocks);
  } else if (!station::isLoopbackAddress(setup->listenAddress)) {
    return usage("listening on " + setup->listenAddress + " needs --allow with the addresses that may use the station");
  }
  setup->webDir = station::defaultWebDir();
  setup->chartJsPath = station::kDebianChartJs;
  return kExitPass;
}

// Serves until SIGINT or SIGTERM.
int serveUntilStopped(station::PanelServer& server, const station::ServeSetup& setup) {
  std::string error;
  if (!server.open(&error)) {
    fprintf(stderr, "quorin-station: %s\n", error.c_str());
    return kExitError;
  }
  installStopHandlers();
  printf("quorin-station: serving %s:%d\n", setup.listenAddress.c_str(), server.port());
  std::thread watcher([&server] {
    while (!gAbort.load()) usleep(100 * 1000);
    server.stop();
  });
  bool ok = server.run();
  gAbort.store(true);
  watcher.join();
  return ok ? kExitPass : kExitError;
}

// The line's view: the central database's rows, copied and refreshed in
// the background; no sequence, engine or store of the station's own.
int runFleetServe(const Options& o) {
  station::ServeSetup setup;
  int rc = listenSetup(o, &setup);
  if (rc != kExitPass) return rc;
  station::FleetSettings settings;
  settings.conninfo = o.fleet;
  settings.window.tasks = false;  // the dashboard reads units only
  station::FleetSource fleet(settings);
  std::string why;
  if (!fleet.start(&why)) return usage("bad --fleet: " + why);
  station::FleetState state = fleet.state();
  if (!state.reachable)
    fprintf(stderr, "quorin-station: central database unreachable - %s; retrying\n", state.error.c_str());
  setup.fleet = &fleet;
  setup.consoleLines = false;
  station::PanelServer server(setup, nullptr);
  rc = serveUntilStopped(server, setup);
  fleet.stop();
  return rc;
}

// The panel: the same sequence, identity and store as a run, served until
// SIGINT or SIGTERM (a running unit is aborted and its cleanup run first).
int runServe(const Options& o) {
  if (!o.fleet.empty()) return runFleetServe(o);
  station::ServeSetup setup;
  int rc = listenSetup(o, &setup);
  if (rc != kExitPass) return rc;
  std::string text;
  rc = loadSequence(o, &setup.sequence, &text);
  if (rc != kExitPass) return rc;
  sockaddr_in engine{};
  if (!uiclient::resolveHost(o.host, o.port, &engine)) return usage("cannot resolve engine host '" + o.host + "'");
  std::string configPath = o.config.empty() && o.db.empty() ? kDefaultFabConfigPath : o.config;
  setup.storePath = o.db;
  std::string why;
  if (setup.storePath.empty() && !storePathFromConfig(configPath, &setup.storePath, &why)) {
    fprintf(stderr, "quorin-station: %s; the panel needs a results store\n", why.c_str());
    return kExitUsage;
  }
  setup.identity = station::UnitIdentity{
      "", stationId(configPath), setup.sequence.name, setup.sequence.version, sha256Hex(text), operatorName(o)};
  setup.values = setup.sequence.vars;
  for (const auto& var : o.vars) setup.values[var.first] = var.second;
  setup.values["station"] = setup.identity.station;
  setup.values["operator"] = setup.identity.oper;
  station::PanelServer server(setup, [engine]() -> std::unique_ptr<station::Transport> {
    auto transport = std::make_unique<station::UdpTransport>();
    std::string error;
    if (!transport->open(engine, &error)) {
      fprintf(stderr, "quorin-station: %s\n", error.c_str());
      return nullptr;
    }
    return transport;
  });
  return serveUntilStopped(server, setup);
}

#else
// The panel is the program beside this one; it parses the same command
// line again, so every fault is reported the same way.
int runServe(char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/quorin-station-serve";
  argv[0] = const_cast<char*>(path.c_str());
  execv(path.c_str(), argv);
  fprintf(stderr, "quorin-station: serve needs %s: %s\n", path.c_str(), strerror(errno));
  return kExitError;
}
#endif

// stdio's buffer for a run's batched lines: a few hundred step lines.
constexpr size_t kBatchedOutput = 32768;

}  // namespace

int main(int argc, char** argv) {
  // A run's lines reach a file or a pipe in the batches its console printer
  // hands on (the engine quiet, or a line 100 ms old, or the verdict); a
  // terminal, and every other command, gets each line as it is written.
  bool batched = argc > 1 && strcmp(argv[1], "run") == 0 && isatty(STDOUT_FILENO) == 0;
  setvbuf(stdout, nullptr, batched ? _IOFBF : _IOLBF, batched ? kBatchedOutput : 0);
  // SQLite sets up a connection's page cache with one bulk allocation that
  // this build sizes to the whole cache: writing it in costs a run that
  // touches a few dozen pages some 450 page faults, a third of the store's
  // share of a short unit. Pages are then allocated as they are used.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  Options o;
  int rc = parseArgs(argc, argv, &o);
  if (rc != kExitPass) return rc;
#ifdef QUORIN_STATION_SERVE
  if (o.command == "serve") return runServe(o);
#else
  if (o.command == "serve") return runServe(argv);
#endif
  return o.command == "check" ? runCheck(o) : runUnit(o);
}
