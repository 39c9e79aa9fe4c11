// The unit commands of quorin-results (see results_units.h).
#include "results_units.h"

#include <cstdio>
#include <string>
#include <vector>

#include "records/unit_stats.h"
#include "results_format.h"
#include "results_sql.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

const char* const kUnitColumns =
    "id, sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms, ended_ms, verdict,"
    " failed_step, failed_reason";

struct UnitRow {
  int64_t id = 0;
  std::string sn, station, sequence, sequenceVersion, sequenceSha256, oper;
  int64_t startedMs = 0;
  bool ended = false;
  int64_t endedMs = 0;
  std::string verdict;  // empty while the run has not ended
  bool failed = false;
  std::string failedStep, failedReason;
};

UnitRow readUnit(sqlite3_stmt* s) {
  UnitRow u;
  u.id = sqlite3_column_int64(s, 0);
  u.sn = columnText(s, 1);
  u.station = columnText(s, 2);
  u.sequence = columnText(s, 3);
  u.sequenceVersion = columnText(s, 4);
  u.sequenceSha256 = columnText(s, 5);
  u.oper = columnText(s, 6);
  u.startedMs = sqlite3_column_int64(s, 7);
  u.ended = sqlite3_column_type(s, 8) != SQLITE_NULL;
  u.endedMs = sqlite3_column_int64(s, 8);
  u.verdict = columnText(s, 9);
  u.failed = sqlite3_column_type(s, 10) != SQLITE_NULL;
  u.failedStep = columnText(s, 10);
  u.failedReason = columnText(s, 11);
  return u;
}

std::string jsonOrNull(bool present, const std::string& text) { return present ? jsonString(text) : "null"; }

std::string unitJsonHead(const UnitRow& u) {
  return "{\"id\":" + std::to_string(u.id) + ",\"sn\":" + jsonString(u.sn) + ",\"station\":" + jsonString(u.station) +
         ",\"sequence\":" + jsonString(u.sequence) + ",\"sequenceVersion\":" + jsonString(u.sequenceVersion) +
         ",\"sequenceSha256\":" + jsonString(u.sequenceSha256) + ",\"operator\":" + jsonString(u.oper) +
         ",\"startedMs\":" + std::to_string(u.startedMs) +
         ",\"endedMs\":" + (u.ended ? std::to_string(u.endedMs) : "null") +
         ",\"verdict\":" + jsonOrNull(!u.verdict.empty(), u.verdict) +
         ",\"failedStep\":" + jsonOrNull(u.failed, u.failedStep);
}

// The WHERE clause of the unit filters, bound in order: texts, then times.
struct UnitFilter {
  std::string where = " WHERE 1";
  std::vector<std::string> texts;
  std::vector<int64_t> times;
};

UnitFilter unitFilter(const UnitQuery& q) {
  UnitFilter f;
  int index = 1;
  if (!q.sn.empty()) {
    f.texts.push_back(q.sn);
    f.where += " AND sn = ?" + std::to_string(index++);
  }
  if (!q.verdict.empty()) {
    f.texts.push_back(q.verdict);
    f.where += " AND verdict = ?" + std::to_string(index++);
  }
  if (q.hasSince) {
    f.times.push_back(q.since);
    f.where += " AND started_ms >= ?" + std::to_string(index++);
  }
  if (q.hasUntil) {
    f.times.push_back(q.until);
    f.where += " AND started_ms < ?" + std::to_string(index++);
  }
  return f;
}

// A store older than the unit tables has no units: that reads as nothing
// matched, not as a fault.
bool prepareUnits(sqlite3* db, const std::string& sql, const UnitFilter& f, Statement* s) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s->handle, nullptr) != SQLITE_OK) return false;
  int index = 1;
  for (const std::string& t : f.texts) sqlite3_bind_text(s->handle, index++, t.c_str(), -1, SQLITE_TRANSIENT);
  for (int64_t v : f.times) sqlite3_bind_int64(s->handle, index++, v);
  return true;
}

int nothing(const char* what) {
  fprintf(stderr, "quorin-results: %s\n", what);
  return kExitNothing;
}

std::string seconds(int64_t fromMs, int64_t toMs) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", static_cast<double>(toMs - fromMs) / 1000.0);
  return text;
}

// ---- one unit's steps ----

struct ValueRow {
  std::string name;
  double value = 0;
  bool hasUnit = false, hasLow = false, hasHigh = false;
  std::string unit;
  double low = 0, high = 0;
  bool pass = true;
};

struct StepRow {
  std::string phase;
  int index = 0;
  std::string name, request;
  bool hasReply = false;
  std::string reply, outcome, reason;
  int attempt = 0;
  int64_t startedMs = 0, endedMs = 0;
  bool hasTask = false;
  int64_t taskId = 0;
  std::vector<ValueRow> values;
};

// Each attempt in the order it ran. Its engine task is the row the engine
// wrote under the attempt's own tag.
std::vector<StepRow> readSteps(sqlite3* db, int64_t unitId) {
  Statement s, v;
  sqlite3_prepare_v2(db,
                     "SELECT id, phase, step_index, name, request, reply, outcome, reason, attempt, started_ms,"
                     " ended_ms, (SELECT MIN(t.id) FROM tasks t WHERE t.session = unit_steps.session AND"
                     " unit_steps.session <> '') FROM unit_steps WHERE unit_id = ?1 ORDER BY id",
                     -1, &s.handle, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT name, value, unit, low, high, pass FROM unit_values WHERE step_id = ?1 ORDER BY position",
                     -1, &v.handle, nullptr);
  std::vector<StepRow> steps;
  sqlite3_bind_int64(s.handle, 1, unitId);
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    StepRow r;
    r.phase = columnText(s.handle, 1);
    r.index = sqlite3_column_int(s.handle, 2);
    r.name = columnText(s.handle, 3);
    r.request = columnText(s.handle, 4);
    r.hasReply = sqlite3_column_type(s.handle, 5) != SQLITE_NULL;
    r.reply = columnText(s.handle, 5);
    r.outcome = columnText(s.handle, 6);
    r.reason = columnText(s.handle, 7);
    r.attempt = sqlite3_column_int(s.handle, 8);
    r.startedMs = sqlite3_column_int64(s.handle, 9);
    r.endedMs = sqlite3_column_int64(s.handle, 10);
    r.hasTask = sqlite3_column_type(s.handle, 11) != SQLITE_NULL;
    r.taskId = sqlite3_column_int64(s.handle, 11);
    sqlite3_reset(v.handle);
    sqlite3_bind_int64(v.handle, 1, sqlite3_column_int64(s.handle, 0));
    while (sqlite3_step(v.handle) == SQLITE_ROW) {
      ValueRow value;
      value.name = columnText(v.handle, 0);
      value.value = sqlite3_column_double(v.handle, 1);
      value.hasUnit = sqlite3_column_type(v.handle, 2) != SQLITE_NULL;
      value.unit = columnText(v.handle, 2);
      value.hasLow = sqlite3_column_type(v.handle, 3) != SQLITE_NULL;
      value.low = sqlite3_column_double(v.handle, 3);
      value.hasHigh = sqlite3_column_type(v.handle, 4) != SQLITE_NULL;
      value.high = sqlite3_column_double(v.handle, 4);
      value.pass = sqlite3_column_int(v.handle, 5) != 0;
      r.values.push_back(value);
    }
    steps.push_back(r);
  }
  return steps;
}

std::string numberOrNull(bool present, double value) { return present ? jsonNumber(value) : "null"; }

void printUnitJson(const UnitRow& u, const std::vector<StepRow>& steps) {
  std::string out = unitJsonHead(u) + ",\"steps\":[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepRow& r = steps[i];
    if (i > 0) out += ",";
    out += "{\"phase\":" + jsonString(r.phase) + ",\"index\":" + std::to_string(r.index) +
           ",\"name\":" + jsonString(r.name) + ",\"request\":" + jsonString(r.request) +
           ",\"reply\":" + jsonOrNull(r.hasReply, r.reply) + ",\"outcome\":" + jsonString(r.outcome) +
           ",\"attempt\":" + std::to_string(r.attempt) + ",\"startedMs\":" + std::to_string(r.startedMs) +
           ",\"endedMs\":" + std::to_string(r.endedMs) +
           ",\"taskId\":" + (r.hasTask ? std::to_string(r.taskId) : "null") + ",\"values\":[";
    for (size_t k = 0; k < r.values.size(); ++k) {
      const ValueRow& v = r.values[k];
      if (k > 0) out += ",";
      out += "{\"name\":" + jsonString(v.name) + ",\"value\":" + jsonNumber(v.value) +
             ",\"unit\":" + jsonOrNull(v.hasUnit, v.unit) + ",\"low\":" + numberOrNull(v.hasLow, v.low) +
             ",\"high\":" + numberOrNull(v.hasHigh, v.high) + ",\"pass\":" + (v.pass ? "true" : "false") + "}";
    }
    out += "]}";
  }
  out += "]}";
  printf("%s\n", out.c_str());
}

std::string valueText(const ValueRow& v) {
  std::string text = v.name + " = " + plainNumber(v.value);
  if (v.hasUnit && !v.unit.empty()) text += " " + v.unit;
  if (v.hasLow || v.hasHigh) {
    text += " [" + (v.hasLow ? plainNumber(v.low) : std::string("-inf")) + ", " +
            (v.hasHigh ? plainNumber(v.high) : std::string("inf")) + "]";
  }
  if (!v.pass) text += " FAIL";
  return text;
}

void printUnitText(const UnitRow& u, const std::vector<StepRow>& steps) {
  printf("%-17s %lld\n", "unit:", static_cast<long long>(u.id));
  printf("%-17s %s\n", "serial number:", u.sn.c_str());
  printf("%-17s %s\n", "verdict:", u.verdict.empty() ? "(not ended)" : u.verdict.c_str());
  if (u.failed) printf("%-17s %s: %s\n", "failed step:", u.failedStep.c_str(), u.failedReason.c_str());
  printf("%-17s %s\n", "station:", u.station.c_str());
  printf("%-17s %s\n", "operator:", u.oper.c_str());
  printf("%-17s %s version %s\n", "sequence:", u.sequence.c_str(), u.sequenceVersion.c_str());
  printf("%-17s %s\n", "sequence sha256:", u.sequenceSha256.c_str());
  printf("%-17s %s\n", "started:", localTime(u.startedMs).c_str());
  if (u.ended)
    printf("%-17s %s (%s s)\n", "ended:", localTime(u.endedMs).c_str(), seconds(u.startedMs, u.endedMs).c_str());
  std::vector<std::vector<std::string>> rows = {
      {"PHASE", "#", "STEP", "TRY", "OUTCOME", "SECONDS", "TASK", "REPLY", "VALUES / REASON"}};
  for (const StepRow& r : steps) {
    std::string detail;
    bool valueFailed = false;
    for (const ValueRow& v : r.values) {
      detail += (detail.empty() ? "" : "; ") + valueText(v);
      valueFailed = valueFailed || !v.pass;
    }
    // A failing value already says why.
    if (!r.reason.empty() && !valueFailed) detail += (detail.empty() ? "" : "; ") + r.reason;
    rows.push_back({r.phase, std::to_string(r.index), r.name, std::to_string(r.attempt), r.outcome,
                    r.outcome == "SKIPPED" ? "" : seconds(r.startedMs, r.endedMs),
                    r.hasTask ? std::to_string(r.taskId) : "", r.hasReply ? r.reply : "", detail});
  }
  printf("\n");
  printTable(rows, {0, 0, 24, 0, 0, 0, 0, 40, 0});
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 allows no control characters but tab, LF and CR.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "?";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// A test suite per unit, a test case per step with its last attempt.
void printUnitJunit(const UnitRow& u, const std::vector<StepRow>& steps) {
  std::vector<const StepRow*> last;
  for (const StepRow& r : steps) {
    if (!last.empty() && last.back()->phase == r.phase && last.back()->index == r.index) {
      last.back() = &r;
    } else {
      last.push_back(&r);
    }
  }
  int failures = 0, errors = 0, skipped = 0;
  for (const StepRow* r : last) {
    failures += r->outcome == "FAIL";
    errors += r->outcome == "ERROR";
    skipped += r->outcome == "SKIPPED";
  }
  printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n");
  printf(
      "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%s\" "
      "timestamp=\"%s\" hostname=\"%s\">\n",
      xmlEscape(u.sn).c_str(), last.size(), failures, errors, skipped,
      seconds(u.startedMs, u.ended ? u.endedMs : u.startedMs).c_str(), utcIsoTime(u.startedMs).c_str(),
      xmlEscape(u.station).c_str());
  printf("    <properties>\n");
  const std::pair<const char*, std::string> properties[] = {{"unit", std::to_string(u.id)},
                                                            {"verdict", u.verdict},
                                                            {"sequence", u.sequence},
                                                            {"sequenceVersion", u.sequenceVersion},
                                                            {"sequenceSha256", u.sequenceSha256},
                                                            {"operator", u.oper}};
  for (const auto& p : properties) {
    printf("      <property name=\"%s\" value=\"%s\"/>\n", p.first, xmlEscape(p.second).c_str());
  }
  printf("    </properties>\n");
  for (const StepRow* r : last) {
    std::string classname = u.sequence + "." + r->phase;
    printf("    <testcase classname=\"%s\" name=\"%s\" time=\"%s\"", xmlEscape(classname).c_str(),
           xmlEscape(std::to_string(r->index) + " " + r->name).c_str(), seconds(r->startedMs, r->endedMs).c_str());
    std::string body = "request: " + r->request + "\nreply: " + (r->hasReply ? r->reply : "(none)");
    if (r->outcome == "PASS") {
      printf("/>\n");
    } else if (r->outcome == "SKIPPED") {
      printf(">\n      <skipped/>\n    </testcase>\n");
    } else {
      const char* element = r->outcome == "FAIL" ? "failure" : "error";
      printf(">\n      <%s message=\"%s\" type=\"%s\">%s</%s>\n    </testcase>\n", element,
             xmlEscape(r->reason).c_str(), r->outcome.c_str(), xmlEscape(body).c_str(), element);
    }
  }
  printf("  </testsuite>\n</testsuites>\n");
}

}  // namespace

int listUnits(sqlite3* db, const UnitQuery& q) {
  UnitFilter f = unitFilter(q);
  Statement s;
  std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units" + f.where +
                    " ORDER BY started_ms DESC, id DESC" + (q.limit >= 0 ? " LIMIT " + std::to_string(q.limit) : "");
  if (!prepareUnits(db, sql, f, &s)) return nothing("no unit matched");
  bool jsonl = q.format == "jsonl";
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STARTED", "SN", "STATION", "SEQUENCE", "OPERATOR", "SECONDS", "VERDICT", "FAILED STEP"}};
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    UnitRow u = readUnit(s.handle);
    if (jsonl) {
      printf("%s}\n", unitJsonHead(u).c_str());
      rows.push_back({});
      continue;
    }
    rows.push_back({std::to_string(u.id), localTime(u.startedMs), u.sn, u.station, u.sequence + " " + u.sequenceVersion,
                    u.oper, u.ended ? seconds(u.startedMs, u.endedMs) : "", u.verdict.empty() ? "-" : u.verdict,
                    u.failed ? u.failedStep : ""});
  }
  if (rows.size() == 1) return nothing("no unit matched");
  if (!jsonl) printTable(rows, {0, 0, 32, 20, 32, 16, 0, 0, 32});
  return kExitOk;
}

int showUnit(sqlite3* db, int64_t id, const std::string& format) {
  Statement s;
  std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units WHERE id = ?1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK) return nothing("no such unit");
  sqlite3_bind_int64(s.handle, 1, id);
  if (sqlite3_step(s.handle) != SQLITE_ROW) {
    fprintf(stderr, "quorin-results: no unit %lld\n", static_cast<long long>(id));
    return kExitNothing;
  }
  UnitRow u = readUnit(s.handle);
  std::vector<StepRow> steps = readSteps(db, id);
  if (format == "json") {
    printUnitJson(u, steps);
  } else if (format == "junit") {
    printUnitJunit(u, steps);
  } else {
    printUnitText(u, steps);
  }
  return kExitOk;
}

int unitYieldReport(sqlite3* db, const UnitQuery& q) {
  UnitFilter f = unitFilter(q);
  Statement s;
  // Units still running have no verdict and do not count.
  std::string sql = "SELECT sn, station, sequence, started_ms, ended_ms, verdict, failed_step FROM units" + f.where +
                    " AND verdict IS NOT NULL ORDER BY started_ms, id";
  if (!prepareUnits(db, sql, f, &s)) return nothing("no unit matched");
  std::vector<UnitRunSummary> runs;
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    UnitRunSummary r;
    r.sn = columnText(s.handle, 0);
    r.station = columnText(s.handle, 1);
    r.sequence = columnText(s.handle, 2);
    r.startedMs = sqlite3_column_int64(s.handle, 3);
    r.endedMs = sqlite3_column_int64(s.handle, 4);
    parseUnitVerdict(columnText(s.handle, 5), &r.verdict);
    r.failedStep = columnText(s.handle, 6);
    runs.push_back(r);
  }
  if (runs.empty()) return nothing("no unit matched");
  if (q.by == "step") {
    std::vector<std::vector<std::string>> rows = {{"STEP", "FAILURES"}};
    for (const ParetoRow& p : failurePareto(runs)) rows.push_back({p.step, std::to_string(p.failures)});
    if (rows.size() == 1) {
      printf("no failures\n");
    } else {
      printTable(rows, {40, 0});
    }
    return kExitOk;
  }
  YieldGroup group = q.by == "day"        ? YieldGroup::Day
                     : q.by == "station"  ? YieldGroup::Station
                     : q.by == "sequence" ? YieldGroup::Sequence
                                          : YieldGroup::All;
  std::string heading = q.by.empty() ? "GROUP" : q.by == "day" ? "DAY" : q.by == "station" ? "STATION" : "SEQUENCE";
  std::vector<std::vector<std::string>> rows = {{heading, "UNITS", "FIRST-PASS YIELD", "FINAL YIELD"}};
  for (const YieldRow& y : unitYield(runs, group)) {
    rows.push_back(
        {y.key, std::to_string(y.units), percentText(y.firstPass, y.units), percentText(y.finalPass, y.units)});
  }
  printTable(rows, {40, 0, 0, 0});
  return kExitOk;
}
