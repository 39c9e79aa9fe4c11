// quorin-results: the station's records. Lists, shows, exports and
// summarises the results store the engine writes (one row per task), also
// while the engine runs: the store is in WAL mode, so reading never blocks
// the engine and the engine never blocks a reader.
//
// Exit status: 0 done, 1 nothing matched, 64 bad usage, 66 the store cannot
// be opened (missing, foreign, newer schema, disabled in the configuration).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/fab_config.h"
#include "records/results_store.h"
#include "records/unit_stats.h"
#include "results_format.h"
#include "results_sql.h"
#include "results_units.h"
#include "store_location.h"

namespace {

// 64 and 66 are the sysexits usage and no-input codes; 1 means the query ran but matched nothing.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

// Printed to stdout for a bare --help, and to stderr after a usage error when no command has been
// recognised yet.
const char* const kMainUsage =
    "usage: quorin-results [--db PATH | --config FAB.cfg] COMMAND [OPTIONS]\n"
    "\n"
    "Reads the station's results store (one row per engine task).\n"
    "\n"
    "commands:\n"
    "  list     the tasks, newest first, as an aligned table\n"
    "  show     one task with its measurements and its run log\n"
    "  export   tasks as CSV or JSON Lines\n"
    "  yield    runs, units, first-pass and final yield, frequent failures\n"
    "  prune    delete tasks older than a time\n"
    "  units    the station's unit runs, newest first\n"
    "  unit     one unit run whole: its steps, attempts and values (text, JSON, JUnit XML)\n"
    "\n"
    "The store is the file given with --db, or the \"resultsDb\" of the\n"
    "configuration given with --config (default /opt/tarnwelkin/quorin/cfg/fab.cfg).\n"
    "Times T: a local date YYYY-MM-DD, optionally with HH:MM[:SS] after a blank or T,\n"
    "or milliseconds since the epoch.\n"
    "`quorin-results COMMAND --help` describes each command.\n"
    "exit status: 0 done, 1 nothing matched, 64 bad usage, 66 store cannot be opened\n";

// Appended to a command's --help only when its option list names --sn, which holds for list,
// export and units.
const char* const kFilterHelp =
    "  --sn SN         board or device serial number\n"
    "  --command C     task command (\"cpuid\", \"measure rssi\", \"measure\" for every \"measure ...\"),\n"
    "                  or the UI command word of the request (\"gpio\")\n"
    "  --since T       started at or after T\n"
    "  --until T       started before T\n"
    "  --failed        only tasks that did not end OK (ERR or INTERRUPTED)\n"
    "  --limit N       at most N tasks\n";

// One entry per command: name is matched exactly against the first word, usage is printed for
// errors and --help, and options is searched by takesOption.
struct SubCommand {
  const char* name;
  const char* usage;
  const char* options;  // blank-separated option names it takes
};

const SubCommand kSubCommands[] = {
    {"list", "usage: quorin-results list [--sn SN] [--command C] [--since T] [--until T] [--failed] [--limit N]\n",
     "--sn --command --since --until --failed --limit"},
    {"show", "usage: quorin-results show ID\n  one task: every field, its measurements and its run log's path\n", ""},
    {"export",
     "usage: quorin-results export --format csv|jsonl [--sn SN] [--command C] [--since T] [--until T] [--failed] "
     "[--limit N]\n"
     "  csv: one line per task (RFC 4180), measurements in one field as name=value unit;...\n"
     "  jsonl: one JSON object per line with the measurements nested\n"
     "  oldest first; texts are UTF-8 as the engine stored them\n",
     "--format --sn --command --since --until --failed --limit"},
    {"yield",
     "usage: quorin-results yield [--since T] [--until T] [--command C] [--by command|station|day]\n"
     "       quorin-results yield --units [--since T] [--until T] [--by day|station|sequence|step]\n"
     "  --units: unit yield over the station's unit runs: per serial number and sequence,\n"
     "  first-pass (its first run passed) and final yield (its latest run passed); ABORTED\n"
     "  runs do not count, ERROR counts as not passed. --by step: the failure Pareto, how\n"
     "  many runs ended FAIL or ERROR first at each step.\n"
     "  runs, units, first-pass yield (a unit's first attempt at a command passed),\n"
     "  final yield (its last attempt passed) and the most frequent failure texts.\n"
     "  A command is the task's name (\"cpuid\"), a measurement by its function\n"
     "  (\"measure rssiA\"); tasks that share a name are told apart by the UI command\n"
     "  word (\"gpio fac_sip_test\", \"channel fac_sip_test\").\n"
     "  A unit is its board serial number, else its device serial number, else its CPU id.\n",
     "--since --until --command --by --units"},
    {"prune", "usage: quorin-results prune --before T\n  deletes the tasks started before T with their measurements\n",
     "--before"},
    {"units",
     "usage: quorin-results units [--sn SN] [--verdict V] [--since T] [--until T] [--limit N] [--format table|jsonl]\n"
     "  the station's unit runs, newest first; V is PASS, FAIL, ERROR or ABORTED;\n"
     "  jsonl: one JSON object per unit, the keys of `unit ID --format json` without steps\n",
     "--sn --verdict --since --until --limit --format"},
    {"unit",
     "usage: quorin-results unit ID [--format text|json|junit]\n"
     "  one unit run (its traveller): every step attempt with its request, reply, outcome,\n"
     "  the engine's task row and the values with their limits; junit: JUnit XML, a test\n"
     "  suite for the unit and a test case per step (its last attempt)\n",
     "--format"},
};

// Filled by parseArgs and read by every command. The has* flags tell a given time from 0.
// Positional holds the id that show and unit need.
struct Options {
  std::string db;
  std::string config;
  bool help = false;
  const SubCommand* command = nullptr;
  std::vector<std::string> positional;
  std::string sn;
  std::string taskCommand;
  bool hasSince = false, hasUntil = false, hasBefore = false;
  int64_t since = 0, until = 0, before = 0;
  bool failed = false;
  // -1 means no limit given; limitClause then adds no LIMIT.
  long limit = -1;
  std::string format;
  std::string by;
  bool units = false;
  std::string verdict;
};

// Returns 64 so that callers can return it directly as the exit status. The usage shown is the
// command's, once one has been parsed.
int usageError(const Options& o, const std::string& message) {
  fprintf(stderr, "quorin-results: %s\n", message.c_str());
  fputs(o.command != nullptr ? o.command->usage : kMainUsage, stderr);
  return kExitUsage;
}

// Padding both the list and the name with blanks matches whole names only: "--s" does not match
// inside " --sn --command ".
bool takesOption(const SubCommand* command, const std::string& name) {
  std::string list = std::string(" ") + command->options + " ";
  return list.find(" " + name + " ") != std::string::npos;
}

// Returns kExitOk or the exit status of a usage error.
int parseArgs(int argc, char** argv, Options* o) {
  // Errors return at the first bad argument. The checks after the loop see the whole command line,
  // so option order only matters relative to the command word.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Only "--name=value" is split; "--limit=5" gives arg "--limit" and value "5". A word without
    // the dashes keeps any '=' it holds.
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Takes the inline value if there is one; otherwise it consumes the next argv entry, even one
    // starting with "--", and advances i. It returns false when argv has run out.
    auto next = [&](std::string* out) {
      if (hasValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // Help is only noted here. An earlier or later bad argument still ends in a usage error, but
    // the checks after the loop are skipped for help.
    if (arg == "--help" || arg == "-h") {
      o->help = true;
      continue;
    }
    // --db and --config are global, so they are accepted anywhere and are not in any command's
    // option list. An empty path, also from "--db=", is rejected.
    if (arg == "--db" || arg == "--config") {
      std::string v;
      if (!next(&v) || v.empty()) return usageError(*o, arg + " needs a path");
      (arg == "--db" ? o->db : o->config) = v;
      continue;
    }
    // A word not starting with "--", and the bare "--", becomes the command when none is set yet,
    // and a positional argument after that.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      if (o->command == nullptr) {
        for (const SubCommand& c : kSubCommands) {
          if (arg == c.name) o->command = &c;
        }
        if (o->command == nullptr) return usageError(*o, "unknown command '" + arg + "'");
      } else {
        o->positional.push_back(arg);
      }
      continue;
    }
    // Options are checked against the chosen command, so they must follow it: "--sn X list" fails
    // because no command is known yet.
    if (o->command == nullptr || !takesOption(o->command, arg)) return usageError(*o, "unknown option " + arg);
    // Flags take no value, so "--failed=1" is rejected rather than ignored.
    if (arg == "--failed" || arg == "--units") {
      if (hasValue) return usageError(*o, arg + " takes no value");
      (arg == "--failed" ? o->failed : o->units) = true;
      continue;
    }
    std::string v;
    if (!next(&v)) return usageError(*o, arg + " needs a value");
    if (arg == "--sn") {
      o->sn = v;
    } else if (arg == "--command") {
      o->taskCommand = v;
    } else if (arg == "--since" || arg == "--until" || arg == "--before") {
      int64_t ms = 0;
      if (!parseTimeText(v, &ms)) return usageError(*o, "bad time '" + v + "' for " + arg);
      if (arg == "--since") o->hasSince = true, o->since = ms;
      if (arg == "--until") o->hasUntil = true, o->until = ms;
      if (arg == "--before") o->hasBefore = true, o->before = ms;
    } else if (arg == "--limit") {
      // The whole text must be decimal and non-negative: "5x" and "-1" are rejected, while "0" is
      // allowed and yields LIMIT 0.
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0) return usageError(*o, "bad limit '" + v + "'");
      o->limit = n;
    } else if (arg == "--format") {
      o->format = v;
    } else if (arg == "--by") {
      o->by = v;
    } else if (arg == "--verdict") {
      // parseUnitVerdict only validates the text. The text itself is kept and passed on in the
      // UnitQuery.
      UnitVerdict verdict;
      if (!parseUnitVerdict(v, &verdict)) return usageError(*o, "--verdict takes PASS, FAIL, ERROR or ABORTED");
      o->verdict = v;
    }
  }
  // Help returns before the checks below, so "show --help" needs no id and "export --help" no
  // format.
  if (o->help) return kExitOk;
  if (o->command == nullptr) return usageError(*o, "no command given");
  if (!o->db.empty() && !o->config.empty()) return usageError(*o, "give --db or --config, not both");
  std::string name = o->command->name;
  // show and unit take exactly one id; every other command takes none.
  if ((name == "show" || name == "unit") && o->positional.size() != 1) return usageError(*o, name + " takes one id");
  if (name != "show" && name != "unit" && !o->positional.empty()) {
    return usageError(*o, "unexpected argument '" + o->positional[0] + "'");
  }
  if (name == "export" && o->format != "csv" && o->format != "jsonl") {
    return usageError(*o, "export needs --format csv or jsonl");
  }
  // For units and unit, an empty format is allowed and left for the unit code to default.
  if (name == "units" && !o->format.empty() && o->format != "table" && o->format != "jsonl") {
    return usageError(*o, "format must be table or jsonl");
  }
  if (name == "unit" && !o->format.empty() && o->format != "text" && o->format != "json" && o->format != "junit") {
    return usageError(*o, "format must be text, json or junit");
  }
  // With --units an empty --by is passed through unchanged, while task yield below defaults it to
  // command.
  if (name == "yield" && o->units) {
    if (!o->by.empty() && o->by != "day" && o->by != "station" && o->by != "sequence" && o->by != "step") {
      return usageError(*o, "--by takes day, station, sequence or step with --units");
    }
    if (!o->taskCommand.empty()) return usageError(*o, "--command does not apply to --units");
  } else if (name == "yield") {
    if (o->by.empty()) o->by = "command";
    if (o->by != "command" && o->by != "station" && o->by != "day") {
      return usageError(*o, "--by takes command, station or day");
    }
  }
  if (name == "prune" && !o->hasBefore) return usageError(*o, "prune needs --before T");
  return kExitOk;
}

// ---- the store ------------------------------------------------------------------

struct Db {
  // Owns the connection for main's whole run. sqlite3_close on a null handle does nothing, so an
  // open that never happened is harmless here.
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

// Finalizing a null statement does nothing, so a failed prepare needs no special case.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Resolves the path from --db, or from the configuration (the default one when neither is given).
// It requires an existing regular file, opens it, and accepts only a schema version from 1 up to
// kResultsSchemaVersion. Every failure prints a reason and returns 66.
int openDb(const Options& o, bool write, Db* db) {
  std::string path = o.db;
  std::string why;
  if (path.empty() && !storePathFromConfig(o.config.empty() ? kDefaultFabConfigPath : o.config, &path, &why)) {
    fprintf(stderr, "quorin-results: %s\n", why.c_str());
    return kExitNoInput;
  }
  struct stat st {};
  // A missing path and a directory both end here, before SQLite sees them.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "quorin-results: no results store at %s\n", path.c_str());
    return kExitNoInput;
  }
  // Never create: a mistyped path must not leave an empty store behind.
  int rc = sqlite3_open_v2(path.c_str(), &db->handle, SQLITE_OPEN_READWRITE, nullptr);
  // Readers fall back to a read-only open, for example on a store they may not write. Prune, which
  // needs writing, fails instead.
  if (rc != SQLITE_OK && !write) {
    // SQLite may hand back a handle even from a failed open; it is closed before the second
    // attempt reuses the field.
    sqlite3_close(db->handle);
    db->handle = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db->handle, SQLITE_OPEN_READONLY, nullptr);
  }
  if (rc != SQLITE_OK) {
    fprintf(stderr, "quorin-results: cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(db->handle));
    return kExitNoInput;
  }
  // While the engine holds a lock, a call waits up to 5 s for prune or 2 s for a reader before
  // failing busy.
  sqlite3_busy_timeout(db->handle, write ? 5000 : 2000);
  char error[256] = "";
  // Negative means the read failed and error says why; 0 means the file has no results schema.
  int32_t version = readResultsSchemaVersion(db->handle, error, sizeof(error));
  if (version < 0) {
    fprintf(stderr, "quorin-results: %s is not a results store (%s)\n", path.c_str(), error);
    return kExitNoInput;
  }
  if (version == 0) {
    fprintf(stderr, "quorin-results: %s is not a results store (no schema)\n", path.c_str());
    return kExitNoInput;
  }
  if (version > kResultsSchemaVersion) {
    fprintf(stderr, "quorin-results: %s has schema version %d; this tool reads up to %d\n", path.c_str(), version,
            kResultsSchemaVersion);
    return kExitNoInput;
  }
  sqlite3_exec(db->handle, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return kExitOk;
}

// SQL for the UI command word of the stored request line (its second token).
const std::string kRequestWord =
    "rtrim(substr(request, instr(request, ' ') + 1, instr(substr(request, instr(request, ' ') + 1) || ' ', ' ') - 1),"
    " char(13, 10))";
// SQL for the request line's third token: the function of a "measure"
// request ("rssiA" in "t1 measure rssiA 5180").
const std::string kAfterTag = "substr(request, instr(request, ' ') + 1)";
// The request after its tag and command word. For "t1 measure rssiA 5180", kAfterTag is "measure
// rssiA 5180"; the appended blank makes instr find 8, so the substring starts at 9: "rssiA 5180".
const std::string kAfterWord = "substr(" + kAfterTag + ", instr(" + kAfterTag + " || ' ', ' ') + 1)";
// The first token of kAfterWord: instr("rssiA 5180 ", ' ') is 6, giving substr(..., 1, 5) =
// "rssiA". For a bare "t1 measure" it is empty, so kYieldCommand falls through to the task's name.
const std::string kRequestFunction =
    "rtrim(substr(" + kAfterWord + ", 1, instr(" + kAfterWord + " || ' ', ' ') - 1), char(13, 10))";
// What yield counts as one command. A "measure" request counts by its
// function, since the two paths of one calibration share a task name
// ("measure rssi") but are different tests: a unit's first rssiB is not a
// retry of its rssiA. Otherwise the task's name when it begins with the UI
// command word ("cpuid", "getsn board"), else the word and the name, so the
// self-tests that share one task name ("gpio fac_sip_test", "channel
// fac_sip_test") are not one series.
const std::string kYieldCommand = "CASE WHEN " + kRequestWord + " = 'measure' AND " + kRequestFunction +
                                  " <> '' THEN 'measure ' || " + kRequestFunction + " WHEN command = " + kRequestWord +
                                  " OR substr(command, 1, length(" + kRequestWord + ") + 1) = " + kRequestWord +
                                  " || ' ' THEN command ELSE " + kRequestWord + " || ' ' || command END";

// The WHERE clause of the common filters and its values, bound in order.
struct Filter {
  // Starting with " WHERE 1" lets every filter append " AND ..." unconditionally; with no filters
  // every row matches.
  std::string where = " WHERE 1";
  std::vector<std::string> texts;  // bound as ?1.. in order, texts first then times
  // Bound after the texts, continuing the same numbering.
  std::vector<int64_t> times;
};

// One counter numbers all parameters, so a placeholder's number is its position in texts followed
// by times, as prepareFiltered binds them.
Filter buildFilter(const Options& o) {
  Filter f;
  int index = 1;
  auto text = [&](const std::string& v) {
    f.texts.push_back(v);
    return "?" + std::to_string(index++);
  };
  if (!o.sn.empty()) {
    std::string p = text(o.sn);
    // The same ?N appears twice, and SQLite binds one value to both, so a serial number matches
    // either column.
    f.where += " AND (board_sn = " + p + " OR device_sn = " + p + ")";
  }
  if (!o.taskCommand.empty()) {
    std::string p = text(o.taskCommand);
    // The task's own name ("measure rssi", "fac_sip_test"), a first word of
    // it ("measure"), or the UI's command word in the request ("gpio").
    f.where += " AND (command = " + p + " OR substr(command, 1, length(" + p + ") + 1) = " + p + " || ' ' OR " +
               kRequestWord + " = " + p + ")";
  }
  auto time = [&](int64_t v) {
    f.times.push_back(v);
    return "?" + std::to_string(index++);
  };
  // Times are numbered after the texts; build them after all texts.
  if (o.hasSince) f.where += " AND started_ms >= " + time(o.since);
  if (o.hasUntil) f.where += " AND started_ms < " + time(o.until);
  // Takes no parameter, so it may come after the times.
  if (o.failed) f.where += " AND outcome <> 'OK'";
  return f;
}

// Binds from 1 upward in the order buildFilter numbered them. SQLITE_TRANSIENT makes SQLite copy
// each text, so the Filter need not outlive the statement. A failed prepare prints the SQLite
// error and returns false.
bool prepareFiltered(Db* db, const std::string& sql, const Filter& f, Statement* s) {
  if (sqlite3_prepare_v2(db->handle, sql.c_str(), -1, &s->handle, nullptr) != SQLITE_OK) {
    fprintf(stderr, "quorin-results: query failed: %s\n", sqlite3_errmsg(db->handle));
    return false;
  }
  int index = 1;
  for (const std::string& t : f.texts) sqlite3_bind_text(s->handle, index++, t.c_str(), -1, SQLITE_TRANSIENT);
  for (int64_t v : f.times) sqlite3_bind_int64(s->handle, index++, v);
  return true;
}

// The limit is a parsed number, never user text, so it can be spliced into the SQL.
std::string limitClause(const Options& o) { return o.limit >= 0 ? " LIMIT " + std::to_string(o.limit) : ""; }

// ---- commands ---------------------------------------------------------------------

int runList(const Options& o, Db* db) {
  // Newest first, with the id breaking ties between equal start times.
  Filter f = buildFilter(o);
  Statement s;
  std::string sql = "SELECT id, started_ms, station, command, board_sn, device_sn, outcome, reply FROM tasks" +
                    f.where + " ORDER BY started_ms DESC, id DESC" + limitClause(o);
  if (!prepareFiltered(db, sql, f, &s)) return kExitNoInput;
  // The first row is the header, so a size of 1 below means no task matched, and the exit status
  // is 1.
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STARTED", "STATION", "COMMAND", "BOARD SN", "DEVICE SN", "OUTCOME", "REPLY"}};
  // Stepping stops at SQLITE_DONE or at any error; an error only shortens the table.
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    rows.push_back({columnText(s.handle, 0), localTime(sqlite3_column_int64(s.handle, 1)), columnText(s.handle, 2),
                    columnText(s.handle, 3), columnText(s.handle, 4), columnText(s.handle, 5), columnText(s.handle, 6),
                    columnText(s.handle, 7)});
  }
  if (rows.size() == 1) {
    fprintf(stderr, "quorin-results: no task matched\n");
    return kExitNothing;
  }
  printTable(rows, {0, 0, 20, 24, 24, 24, 0, 60});
  return kExitOk;
}

// Control characters in a stored text (the CR LF a request may end with)
// are shown escaped so one field stays on one line.
std::string visible(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The id must be a whole positive decimal: "12a" and "0" are usage errors (64), while an id with
// no row gives 1.
int runShow(const Options& o, Db* db) {
  const std::string& idText = o.positional[0];
  char* end = nullptr;
  long long id = strtoll(idText.c_str(), &end, 10);
  if (idText.empty() || *end != '\0' || id <= 0) return usageError(o, "bad task id '" + idText + "'");
  Statement s;
  const char* sql =
      "SELECT id, station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
      " started_ms, ended_ms, result_code, outcome, reply, run_log FROM tasks WHERE id = ?1";
  if (sqlite3_prepare_v2(db->handle, sql, -1, &s.handle, nullptr) != SQLITE_OK) return kExitNoInput;
  sqlite3_bind_int64(s.handle, 1, id);
  if (sqlite3_step(s.handle) != SQLITE_ROW) {
    fprintf(stderr, "quorin-results: no task %lld\n", id);
    return kExitNothing;
  }
  int64_t started = sqlite3_column_int64(s.handle, 10);
  int64_t ended = sqlite3_column_int64(s.handle, 11);
  std::string runLog = columnText(s.handle, 15);
  // Checked on the machine running the tool, so a log moved or deleted since the task was stored
  // shows "(missing)".
  if (runLog.empty()) {
    runLog = "(none)";
  } else if (access(runLog.c_str(), F_OK) != 0) {
    runLog += " (missing)";
  }
  // These labels follow columns 0 to 9 of the SELECT; reordering either needs the other changed
  // too.
  const char* labels[] = {"id",      "station", "engine version", "session",   "command",
                          "request", "target",  "board sn",       "device sn", "cpu id"};
  for (int i = 0; i < 10; ++i)
    printf("%-15s %s\n", (std::string(labels[i]) + ":").c_str(), visible(columnText(s.handle, i)).c_str());
  printf("%-15s %s (%lld)\n", "started:", localTime(started).c_str(), static_cast<long long>(started));
  // The duration shown is ended minus started, in milliseconds.
  printf("%-15s %s (%lld, %lld ms)\n", "ended:", localTime(ended).c_str(), static_cast<long long>(ended),
         static_cast<long long>(ended - started));
  printf("%-15s %d\n", "result code:", sqlite3_column_int(s.handle, 12));
  printf("%-15s %s\n", "outcome:", columnText(s.handle, 13).c_str());
  printf("%-15s %s\n", "reply:", visible(columnText(s.handle, 14)).c_str());
  printf("%-15s %s\n", "run log:", runLog.c_str());
  Statement m;
  sqlite3_prepare_v2(db->handle, "SELECT name, value, unit FROM measurements WHERE task_id = ?1 ORDER BY name", -1,
                     &m.handle, nullptr);
  sqlite3_bind_int64(m.handle, 1, id);
  std::vector<std::vector<std::string>> rows = {{"  NAME", "VALUE", "UNIT"}};
  while (sqlite3_step(m.handle) == SQLITE_ROW) {
    rows.push_back(
        {"  " + columnText(m.handle, 0), shortestDouble(sqlite3_column_double(m.handle, 1)), columnText(m.handle, 2)});
  }
  // Only the header row means the task stored no measurement.
  if (rows.size() == 1) {
    printf("measurements:   (none)\n");
  } else {
    printf("measurements:\n");
    printTable(rows, {0, 0, 0});
  }
  return kExitOk;
}

// Must follow the SELECT in runExport column for column. The names serve as the CSV header and as
// the JSON keys.
const char* const kExportColumns[] = {"id",          "station",  "engine_version", "session", "command",    "request",
                                      "target",      "board_sn", "device_sn",      "cpu_id",  "started_ms", "ended_ms",
                                      "result_code", "outcome",  "reply",          "run_log"};
// The length of kExportColumns, which both export loops rely on.
constexpr int kExportColumnCount = 16;

// Oldest first, unlike list. CSV puts one record per task, with measurements folded into one
// field; JSON Lines puts one object per task, with measurements as an array.
int runExport(const Options& o, Db* db) {
  Filter f = buildFilter(o);
  Statement s;
  std::string sql =
      "SELECT id, station, engine_version, session, command, request, target, board_sn, device_sn, cpu_id,"
      " started_ms, ended_ms, result_code, outcome, reply, run_log FROM tasks" +
      f.where + " ORDER BY started_ms, id" + limitClause(o);
  if (!prepareFiltered(db, sql, f, &s)) return kExitNoInput;
  // Prepared once, then reset and rebound for each task instead of being prepared per row.
  Statement m;
  sqlite3_prepare_v2(db->handle, "SELECT name, value, unit FROM measurements WHERE task_id = ?1 ORDER BY name", -1,
                     &m.handle, nullptr);
  bool csv = o.format == "csv";
  if (csv) {
    std::string header;
    // 16 column names, each followed by a comma, then started_at and measurements: 18 fields per
    // record.
    for (int i = 0; i < kExportColumnCount; ++i) header += std::string(kExportColumns[i]) + ",";
    header += "started_at,measurements";
    // RFC 4180 ends every record with CR LF.
    printf("%s\r\n", header.c_str());
  }
  long count = 0;
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    ++count;
    int64_t id = sqlite3_column_int64(s.handle, 0);
    // Reset before rebinding, so the statement restarts its scan for the next task's id.
    sqlite3_reset(m.handle);
    sqlite3_bind_int64(m.handle, 1, id);
    std::string measurements;
    std::string line;
    if (csv) {
      while (sqlite3_step(m.handle) == SQLITE_ROW) {
        if (!measurements.empty()) measurements += ";";
        // Pieces of name=value unit joined by ';'. When the unit is empty, the blank before it is
        // left out too.
        measurements += columnText(m.handle, 0) + "=" + shortestDouble(sqlite3_column_double(m.handle, 1));
        std::string unit = columnText(m.handle, 2);
        if (!unit.empty()) measurements += " " + unit;
      }
      for (int i = 0; i < kExportColumnCount; ++i) line += csvField(columnText(s.handle, i)) + ",";
      // started_at is column 10, started_ms, rendered as UTC ISO text, added after the raw
      // columns.
      line += utcIsoTime(sqlite3_column_int64(s.handle, 10)) + "," + csvField(measurements);
      printf("%s\r\n", line.c_str());
    } else {
      line = "{";
      for (int i = 0; i < kExportColumnCount; ++i) {
        line += jsonString(kExportColumns[i]) + ":";
        // Integer columns become JSON numbers. Any other type goes through columnText and becomes
        // a JSON string.
        int type = sqlite3_column_type(s.handle, i);
        line += type == SQLITE_INTEGER ? std::to_string(sqlite3_column_int64(s.handle, i))
                                       : jsonString(columnText(s.handle, i));
        line += ",";
      }
      line += "\"started_at\":" + jsonString(utcIsoTime(sqlite3_column_int64(s.handle, 10))) + ",\"measurements\":[";
      bool first = true;
      while (sqlite3_step(m.handle) == SQLITE_ROW) {
        if (!first) line += ",";
        first = false;
        line += "{\"name\":" + jsonString(columnText(m.handle, 0)) +
                ",\"value\":" + jsonNumber(sqlite3_column_double(m.handle, 1)) +
                ",\"unit\":" + jsonString(columnText(m.handle, 2)) + "}";
      }
      line += "]}";
      printf("%s\n", line.c_str());
    }
  }
  // The CSV header has already been printed when nothing matched; the exit status is still 1.
  if (count == 0) {
    fprintf(stderr, "quorin-results: no task matched\n");
    return kExitNothing;
  }
  return kExitOk;
}

// Groups the filtered tasks by station, local day, or yield command. A unit is the first non-empty
// of board_sn, device_sn and cpu_id. firsts and lastsed take outcome from the row holding MIN(id)
// or MAX(id), a rule SQLite keeps for bare columns. A unit that fails cpuid and then passes gives
// first-pass 0/1 and final 1/1. Tasks with no unit count in RUNS only.
int runYield(const Options& o, Db* db) {
  Filter f = buildFilter(o);
  std::string group = o.by == "station" ? "station"
                      : o.by == "day"   ? "date(started_ms / 1000, 'unixepoch', 'localtime')"
                                        : kYieldCommand;
  // A series is one unit's attempts at one command within a group; ids
  // follow the order of the tasks, which never overlap.
  std::string sql =
      "WITH t AS (SELECT id, " + kYieldCommand + " AS command, outcome, " + group +
      " AS grp, COALESCE(NULLIF(board_sn, ''), NULLIF(device_sn, ''), NULLIF(cpu_id, '')) AS unit FROM tasks" +
      f.where +
      "), firsts AS (SELECT grp, unit, command, outcome AS first_outcome, MIN(id) FROM t WHERE unit IS NOT NULL"
      " GROUP BY grp, unit, command),"
      " lasts AS (SELECT grp, unit, command, outcome AS last_outcome, MAX(id) FROM t WHERE unit IS NOT NULL"
      " GROUP BY grp, unit, command),"
      " series AS (SELECT f.grp, f.unit, f.first_outcome, l.last_outcome FROM firsts f JOIN lasts l"
      " ON l.grp = f.grp AND l.unit = f.unit AND l.command = f.command),"
      " runs AS (SELECT grp, COUNT(*) AS runs, COUNT(DISTINCT unit) AS units FROM t GROUP BY grp)"
      " SELECT r.grp, r.runs, r.units, COUNT(s.unit), COALESCE(SUM(s.first_outcome = 'OK'), 0),"
      " COALESCE(SUM(s.last_outcome = 'OK'), 0) FROM runs r LEFT JOIN series s ON s.grp = r.grp"
      " GROUP BY r.grp ORDER BY r.grp";
  Statement s;
  if (!prepareFiltered(db, sql, f, &s)) return kExitNoInput;
  std::string heading = o.by == "station" ? "STATION" : o.by == "day" ? "DAY" : "COMMAND";
  std::vector<std::vector<std::string>> rows = {{heading, "RUNS", "UNITS", "FIRST-PASS YIELD", "FINAL YIELD"}};
  long long runs = 0;
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    // Column 3 counts the series, one per unit and command in the group, and is the denominator of
    // both yields.
    long long series = sqlite3_column_int64(s.handle, 3);
    runs += sqlite3_column_int64(s.handle, 1);
    rows.push_back({columnText(s.handle, 0), columnText(s.handle, 1), columnText(s.handle, 2),
                    percentText(sqlite3_column_int64(s.handle, 4), series),
                    percentText(sqlite3_column_int64(s.handle, 5), series)});
  }
  // RUNS sums every grouped task, so 0 means the filter matched nothing.
  if (runs == 0) {
    fprintf(stderr, "quorin-results: no task matched\n");
    return kExitNothing;
  }
  printTable(rows, {40, 0, 0, 0, 0});

  // Interrupted tasks collapse into "(interrupted)". A reply starting with its session and " ERR "
  // loses that prefix: with session "s7", "s7 ERR timeout" counts as "timeout", since length 2 + 5
  // covers "s7 ERR ". The top five by count are shown, with ties in text order.
  std::string failuresSql =
      "SELECT CASE WHEN outcome = 'INTERRUPTED' THEN '(interrupted)'"
      " WHEN substr(reply, 1, length(session) + 5) = session || ' ERR ' THEN substr(reply, length(session) + 6)"
      " ELSE reply END AS text, COUNT(*) AS n FROM tasks" +
      f.where + " AND outcome <> 'OK' GROUP BY text ORDER BY n DESC, text LIMIT 5";
  Statement fs;
  // The filter's parameters are bound again on the second statement, in the same numbering.
  if (!prepareFiltered(db, failuresSql, f, &fs)) return kExitNoInput;
  std::vector<std::vector<std::string>> failures = {{"  FAILURES", "MOST FREQUENT TEXTS"}};
  while (sqlite3_step(fs.handle) == SQLITE_ROW) {
    failures.push_back({"  " + columnText(fs.handle, 1), visible(columnText(fs.handle, 0))});
  }
  printf("\n");
  if (failures.size() == 1) {
    printf("no failures\n");
  } else {
    printTable(failures, {0, 80});
  }
  return kExitOk;
}

// BEGIN IMMEDIATE takes the write lock before either delete, waiting out the busy timeout if the
// engine is writing. Measurements go first, so the store never keeps measurements of a removed
// task.
int runPrune(const Options& o, Db* db) {
  if (sqlite3_exec(db->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "quorin-results: cannot write the store: %s\n", sqlite3_errmsg(db->handle));
    return kExitNoInput;
  }
  Statement m, t;
  sqlite3_prepare_v2(db->handle,
                     "DELETE FROM measurements WHERE task_id IN (SELECT id FROM tasks WHERE started_ms < ?1)", -1,
                     &m.handle, nullptr);
  sqlite3_prepare_v2(db->handle, "DELETE FROM tasks WHERE started_ms < ?1", -1, &t.handle, nullptr);
  sqlite3_bind_int64(m.handle, 1, o.before);
  sqlite3_bind_int64(t.handle, 1, o.before);
  bool ok = m.handle != nullptr && t.handle != nullptr && sqlite3_step(m.handle) == SQLITE_DONE &&
            sqlite3_step(t.handle) == SQLITE_DONE;
  // sqlite3_changes reports the most recent statement, the tasks delete, so the count is of tasks,
  // not measurements.
  int removed = sqlite3_changes(db->handle);
  if (!ok || sqlite3_exec(db->handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "quorin-results: prune failed: %s\n", sqlite3_errmsg(db->handle));
    sqlite3_exec(db->handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return kExitNoInput;
  }
  printf("pruned %d tasks started before %s\n", removed, localTime(o.before).c_str());
  // A prune that removed nothing still commits, but exits 1.
  return removed > 0 ? kExitOk : kExitNothing;
}

// Copies the options into a UnitQuery. units and yield --units go to the unit code; unit parses
// its id as show does. The called function's return is passed straight back as the exit status.
int runUnitCommand(const Options& o, Db* db) {
  UnitQuery q;
  q.sn = o.sn;
  q.verdict = o.verdict;
  q.hasSince = o.hasSince;
  q.since = o.since;
  q.hasUntil = o.hasUntil;
  q.until = o.until;
  q.limit = o.limit;
  q.format = o.format;
  q.by = o.by;
  std::string name = o.command->name;
  if (name == "units") return listUnits(db->handle, q);
  if (name == "yield") return unitYieldReport(db->handle, q);
  const std::string& idText = o.positional[0];
  char* end = nullptr;
  long long id = strtoll(idText.c_str(), &end, 10);
  if (idText.empty() || *end != '\0' || id <= 0) return usageError(o, "bad unit id '" + idText + "'");
  return showUnit(db->handle, id, o.format);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int rc = parseArgs(argc, argv, &o);
  if (rc != kExitOk) return rc;
  // Help goes to stdout and exits 0 without touching the store.
  if (o.help) {
    if (o.command == nullptr) {
      fputs(kMainUsage, stdout);
    } else {
      fputs(o.command->usage, stdout);
      if (strstr(o.command->options, "--sn") != nullptr) fputs(kFilterHelp, stdout);
    }
    return kExitOk;
  }
  Db db;
  std::string name = o.command->name;
  // Only prune opens for writing; every other command may end up on a read-only connection.
  rc = openDb(o, name == "prune", &db);
  if (rc != kExitOk) return rc;
  if (name == "list") return runList(o, &db);
  if (name == "show") return runShow(o, &db);
  if (name == "export") return runExport(o, &db);
  // Checked before plain yield, since yield with --units reads unit runs, not tasks.
  if (name == "units" || name == "unit" || (name == "yield" && o.units)) return runUnitCommand(o, &db);
  if (name == "yield") return runYield(o, &db);
  // Prune is the only command left once the others have been dispatched.
  return runPrune(o, &db);
}
