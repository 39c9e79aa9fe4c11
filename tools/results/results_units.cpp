// The unit commands of quorin-results (see results_units.h).
#include "results_units.h"

#include <cstdio>
#include <string>
#include <vector>

#include "records/unit_stats.h"
#include "results_format.h"
#include "unit_rows.h"

namespace {

// Exit statuses the commands return, as results_units.h lists them.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;

// Finalizes the statement when it leaves scope, so every early return cleans up; finalizing a null
// handle does nothing in SQLite.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// The WHERE clause of the unit filters, bound in order: texts, then times.
struct UnitFilter {
  // Starting from "WHERE 1" lets each filter append " AND ..." without tracking whether it is the
  // first.
  std::string where = " WHERE 1";
  std::vector<std::string> texts;
  std::vector<int64_t> times;
};

// Placeholders are numbered in the order filters are added, and both text filters come before both
// time filters, so prepareUnits binding texts then times matches the numbers; sn and since alone
// give sn = ?1 and started_ms >= ?2.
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
  // SQLITE_TRANSIENT makes SQLite take its own copy of each bound text.
  for (const std::string& t : f.texts) sqlite3_bind_text(s->handle, index++, t.c_str(), -1, SQLITE_TRANSIENT);
  for (int64_t v : f.times) sqlite3_bind_int64(s->handle, index++, v);
  return true;
}

int nothing(const char* what) {
  fprintf(stderr, "quorin-results: %s\n", what);
  return kExitNothing;
}

// One decimal of seconds: 1234 ms to 3734 ms gives "2.5".
std::string seconds(int64_t fromMs, int64_t toMs) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", static_cast<double>(toMs - fromMs) / 1000.0);
  return text;
}

// ---- one unit's steps ----

std::string valueText(const ValueRow& v) {
  // A value with only a high bound reads like "v = 5 V [-inf, 5.5]"; a value with neither bound
  // gets no brackets.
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
  // An empty verdict marks a unit still running.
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
      // Any failing value in the step suppresses the step's reason below.
      valueFailed = valueFailed || !v.pass;
    }
    // A failing value already says why.
    if (!r.reason.empty() && !valueFailed) detail += (detail.empty() ? "" : "; ") + r.reason;
    // SECONDS stays blank for SKIPPED steps, TASK and REPLY stay blank when the row has none.
    rows.push_back({r.phase, std::to_string(r.index), r.name, std::to_string(r.attempt), r.outcome,
                    r.outcome == "SKIPPED" ? "" : seconds(r.startedMs, r.endedMs),
                    r.hasTask ? std::to_string(r.taskId) : "", r.hasReply ? r.reply : "", detail});
  }
  printf("\n");
  // Caps limit STEP to 24 and REPLY to 40 columns; 0 lets a column grow to its widest cell.
  printTable(rows, {0, 0, 24, 0, 0, 0, 0, 40, 0});
}

// Works byte by byte; UTF-8 sequences pass through untouched because every byte of them is 0x80 or
// above.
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
  // Only consecutive rows with the same phase and index merge, each later one replacing the
  // earlier, so the rows (main, 3, try 1), (main, 3, try 2) leave one test case holding try 2.
  std::vector<const StepRow*> last;
  for (const StepRow& r : steps) {
    if (!last.empty() && last.back()->phase == r.phase && last.back()->index == r.index) {
      last.back() = &r;
    } else {
      last.push_back(&r);
    }
  }
  int failures = 0, errors = 0, skipped = 0;
  // Only last attempts count, so a step that failed and then passed counts as passing.
  for (const StepRow* r : last) {
    failures += r->outcome == "FAIL";
    errors += r->outcome == "ERROR";
    skipped += r->outcome == "SKIPPED";
  }
  printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n");
  // A unit not yet ended reports time 0.0, because its end falls back to its start.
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
    // Sequence S and phase P give the classname "S.P".
    std::string classname = u.sequence + "." + r->phase;
    printf("    <testcase classname=\"%s\" name=\"%s\" time=\"%s\"", xmlEscape(classname).c_str(),
           xmlEscape(std::to_string(r->index) + " " + r->name).c_str(), seconds(r->startedMs, r->endedMs).c_str());
    std::string body = "request: " + r->request + "\nreply: " + (r->hasReply ? r->reply : "(none)");
    if (r->outcome == "PASS") {
      printf("/>\n");
    } else if (r->outcome == "SKIPPED") {
      printf(">\n      <skipped/>\n    </testcase>\n");
    } else {
      // Any outcome other than PASS, SKIPPED or FAIL becomes an error element, and the outcome
      // text is written as its type.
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
  // Newest first, with id ordering units that started in the same millisecond; a negative limit
  // adds no LIMIT clause.
  std::string sql = "SELECT " + unitColumns(db) + " FROM units" + f.where + " ORDER BY started_ms DESC, id DESC" +
                    (q.limit >= 0 ? " LIMIT " + std::to_string(q.limit) : "");
  if (!prepareUnits(db, sql, f, &s)) return nothing("no unit matched");
  bool jsonl = q.format == "jsonl";
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STARTED", "SN", "STATION", "SEQUENCE", "OPERATOR", "SECONDS", "VERDICT", "FAILED STEP"}};
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    UnitRow u = readUnit(s.handle);
    if (jsonl) {
      // unitJsonHead leaves the object open, so the closing brace is written here.
      printf("%s}\n", unitJsonHead(u).c_str());
      // An empty row still goes in so the row count below also tells whether jsonl mode matched
      // anything.
      rows.push_back({});
      continue;
    }
    rows.push_back({std::to_string(u.id), localTime(u.startedMs), u.sn, u.station, u.sequence + " " + u.sequenceVersion,
                    u.oper, u.ended ? seconds(u.startedMs, u.endedMs) : "", u.verdict.empty() ? "-" : u.verdict,
                    u.failed ? u.failedStep : ""});
  }
  // Only the heading row left means no unit row came back from the query.
  if (rows.size() == 1) return nothing("no unit matched");
  if (!jsonl) printTable(rows, {0, 0, 32, 20, 32, 16, 0, 0, 32});
  return kExitOk;
}

int showUnit(sqlite3* db, int64_t id, const std::string& format) {
  UnitRow u;
  std::vector<StepRow> steps;
  // False both when the units table cannot be queried and when no unit has this id.
  if (!readUnitWithSteps(db, id, &u, &steps)) {
    fprintf(stderr, "quorin-results: no unit %lld\n", static_cast<long long>(id));
    return kExitNothing;
  }
  // Any format other than json or junit falls back to the text report.
  if (format == "json") {
    printf("%s\n", unitJson(u, steps).c_str());
  } else if (format == "junit") {
    printUnitJunit(u, steps);
  } else {
    printUnitText(u, steps);
  }
  return kExitOk;
}

int unitYieldReport(sqlite3* db, const UnitQuery& q) {
  UnitRunFilter filter;
  filter.hasSince = q.hasSince;
  filter.since = q.since;
  filter.hasUntil = q.hasUntil;
  filter.until = q.until;
  std::vector<UnitRunSummary> runs;
  // A failed read and an empty window both end as nothing matched, exit 1.
  if (!readUnitRuns(db, filter, &runs)) return nothing("no unit matched");
  if (runs.empty()) return nothing("no unit matched");
  // "step" is not a yield group; it selects the failure Pareto instead of the yield table.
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
  YieldGroup group = YieldGroup::All;
  // An unknown name leaves group at All, since yieldGroupOf then does not touch it.
  yieldGroupOf(q.by, &group);
  std::string heading = q.by.empty() ? "GROUP" : q.by == "day" ? "DAY" : q.by == "station" ? "STATION" : "SEQUENCE";
  std::vector<std::vector<std::string>> rows = {{heading, "UNITS", "FIRST-PASS YIELD", "FINAL YIELD"}};
  for (const YieldRow& y : unitYield(runs, group)) {
    rows.push_back(
        {y.key, std::to_string(y.units), percentText(y.firstPass, y.units), percentText(y.finalPass, y.units)});
  }
  printTable(rows, {40, 0, 0, 0});
  return kExitOk;
}
