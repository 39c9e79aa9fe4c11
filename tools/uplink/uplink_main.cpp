// quorin-uplink: ships the station's records (the engine's tasks, the
// station's units) to the factory's PostgreSQL, exactly once, and keeps
// trying while the server is away. See uplink_loop.h for the loop and
// batch.h for its steps.
//
// Exit status: 0 done (run: stopped by SIGTERM or SIGINT), 1 rows wait
// (status), 2 the server cannot be reached, 64 bad usage, 66 the
// configuration or the store cannot be read, 78 a connection string libpq
// refuses.
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/fab_config.h"
#include "results_format.h"
#include "store_location.h"
#include "uplink_loop.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

const char* const kUsage =
    "usage: quorin-uplink run|once|status [--config FAB.cfg] [--batch-tasks N] [--batch-units N]\n"
    "\n"
    "Ships the station's results store to the fleet database named by the\n"
    "configuration's \"fleetDb\" (default configuration /opt/tarnwelkin/quorin/cfg/fab.cfg).\n"
    "  run     keep shipping until SIGTERM or SIGINT, retrying while the server is away\n"
    "  once    ship everything waiting and exit (0 all shipped, 2 server unreachable)\n"
    "  status  station id, acknowledged row ids, rows waiting, last batch\n"
    "          (0 nothing waits, 1 rows wait, 2 server unreachable)\n"
    "  --batch-tasks N, --batch-units N: the most tasks and units per batch (5000, 50)\n"
    "exit status: 64 bad usage, 66 configuration or store unreadable, 78 bad \"fleetDb\"\n";

// Set to 1 by onStop on SIGTERM or SIGINT; runUplink receives its address and reads it, so the
// loop ends at its own pace rather than being killed mid-batch.
volatile sig_atomic_t gStop = 0;

void onStop(int) { gStop = 1; }

void installStopHandlers() {
  // Zero-initialised, so sa_flags holds no SA_RESTART, and an empty mask blocks no other signals
  // while onStop runs.
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

struct Options {
  std::string command;
  std::string config = kDefaultFabConfigPath;
  uplink::BatchLimits limits;
};

// Accepts only a whole decimal count from 1 to 100000: "12x" stops strtol at 'x' and is refused,
// "0" is below the range, and an empty string is refused before end is examined.
bool parseCount(const char* text, int* out) {
  char* end = nullptr;
  long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 1 || n > 100000) return false;
  *out = static_cast<int>(n);
  return true;
}

int usage(const char* message) {
  fprintf(stderr, "quorin-uplink: %s\n%s", message, kUsage);
  return kExitUsage;
}

// Returns 0 when a command was given, -1 after printing help (main turns this into exit 0), or 64
// from usage; flags may come before or after the command.
int parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--config" || arg == "--batch-tasks" || arg == "--batch-units") {
      if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
      const char* value = argv[++i];
      if (arg == "--config") {
        o->config = value;
      } else if (!parseCount(value, arg == "--batch-tasks" ? &o->limits.tasks : &o->limits.units)) {
        return usage((arg + " takes a count from 1 to 100000").c_str());
      }
      continue;
    }
    // Exactly one command is allowed: in "run once", "once" is reported as unexpected because
    // command is already set.
    if (!o->command.empty() || (arg != "run" && arg != "once" && arg != "status")) {
      return usage(("unexpected argument '" + arg + "'").c_str());
    }
    o->command = arg;
  }
  if (o->command.empty()) return usage("no command given");
  return 0;
}

// Reads shipped row ids from the fleet database when it is reachable, otherwise from the marks
// kept in the local store. It then counts the store's rows beyond those ids and returns 2 when
// unreachable, 1 when rows wait, or 0 when none do.
int printStatus(uplink::Uplink* up, bool reachable, const std::string& why) {
  // Start from the uplink's own central marks; readCentralMarks overwrites them when the server
  // answers.
  uplink::Marks marks = up->centralMarks();
  int64_t shippedMs = 0;
  std::string ignored;
  ShippingMarks local{};
  char error[256] = "";
  readShippingMarks(up->store(), &local, error, sizeof(error));
  if (reachable) {
    uplink::readCentralMarks(up->connection(), up->settings().station, &marks, &shippedMs, &ignored);
  } else {
    marks.taskId = local.taskId;
    marks.unitId = local.unitId;
    shippedMs = local.shippedMs;
  }
  WaitingRows waiting{};
  countWaitingRows(up->store(), marks.taskId, marks.unitId, -1, &waiting, error, sizeof(error));
  printf("station:     %s\n", up->settings().station.c_str());
  printf("fleet db:    %s\n", reachable ? "reachable" : ("unreachable - " + why).c_str());
  printf("last task:   %lld%s\n", static_cast<long long>(marks.taskId), reachable ? "" : " (noted locally)");
  printf("last unit:   %lld%s\n", static_cast<long long>(marks.unitId), reachable ? "" : " (noted locally)");
  printf("waiting:     %s\n", uplink::waitingText(waiting).c_str());
  printf("last batch:  %s\n", shippedMs > 0 ? localTime(shippedMs).c_str() : "never");
  if (!reachable) return 2;
  // Tasks and units count together: 0 tasks and 3 units still gives 1.
  return waiting.tasks + waiting.units > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each progress line appear at once, even when stdout is a pipe or a log
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  int rc = parseArgs(argc, argv, &o);
  // Help maps to 0 and usage errors keep their 64.
  if (rc != 0) return rc < 0 ? 0 : rc;
  auto config = std::make_unique<FabConfig>();
  std::string why;
  if (!loadConfigQuietly(o.config, config.get(), &why)) {
    fprintf(stderr, "quorin-uplink: %s\n", why.c_str());
    return kExitNoInput;
  }
  // A missing fleet database is a deliberate "nothing to do", so it exits 0 rather than with an
  // error.
  if (config->fleetDb[0] == '\0') {
    printf("quorin-uplink: no \"fleetDb\" in %s; nothing to ship\n", o.config.c_str());
    return 0;
  }
  // A string libpq cannot even read is refused here; one whose values it
  // refuses only when connecting is refused by the first connection.
  if (!uplink::checkConninfo(config->fleetDb, &why)) {
    uplink::printRefused(stderr, why);
    return uplink::kExitRefused;
  }
  if (config->resultsDb[0] == '\0') {
    fprintf(stderr, "quorin-uplink: the configuration %s has no results store\n", o.config.c_str());
    return kExitNoInput;
  }
  // Sized like the configuration's stationId field, so fabStationId's result fits.
  char station[sizeof(config->stationId)];
  fabStationId(config.get(), station, sizeof(station));
  uplink::UplinkSettings settings;
  settings.station = station;
  settings.storePath = config->resultsDb;
  settings.conninfo = config->fleetDb;
  settings.limits = o.limits;
  uplink::Uplink up(settings);
  if (!up.openStore(&why)) {
    fprintf(stderr, "quorin-uplink: %s\n", why.c_str());
    return kExitNoInput;
  }
  if (o.command == "status") {
    // An unreachable server is reported by printStatus with status 2; only a connection string the
    // server-side library refuses ends with 78.
    bool reachable = up.connect(&why);
    if (!reachable && up.connection()->refused()) {
      uplink::printRefused(stderr, why);
      return uplink::kExitRefused;
    }
    return printStatus(&up, reachable, why);
  }
  if (o.command == "once") return uplink::shipAllOnce(&up, stdout);
  // Only run installs the handlers, so once and status keep the default behaviour, where SIGINT or
  // SIGTERM ends the process immediately.
  installStopHandlers();
  printf("quorin-uplink: station %s ships %s\n", station, settings.storePath.c_str());
  return uplink::runUplink(&up, &gStop, stdout);
}
