// The API's store queries (see panel_queries.h).
#include "panel_queries.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "records/unit_stats.h"
#include "results_format.h"
#include "results_sql.h"
#include "unit_rows.h"

namespace station {

namespace {

// Rows returned by /api/units when no limit is given.
constexpr long kDefaultUnitLimit = 100;
// Largest limit accepted. A limit text is held to six digits before this check, so std::stol never
// sees a number too large for a long.
constexpr long kMaxUnitLimit = 10000;

// Owns one prepared statement and finalizes it on every return path. That includes a failed
// prepare, where sqlite3_prepare_v2 leaves the handle null and sqlite3_finalize of null does
// nothing.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// The single value of a parameter; a repeated parameter is refused, so a
// URL cannot say two things at once.
bool param(const QueryParams& params, const std::string& name, std::string* value, bool* repeated) {
  // equal_range over the multimap yields every value sent under the name, in the order they were
  // inserted.
  auto range = params.equal_range(name);
  if (range.first == range.second) return false;
  // A repeat is only reported through *repeated; the first value is still returned, and the caller
  // decides whether to refuse.
  if (std::next(range.first) != range.second) *repeated = true;
  *value = range.first->second;
  return true;
}

// Reads the known parameters; the first fault becomes *error.
class Params {
 public:
  // Every given parameter is checked against known when the object is built. An unknown name is
  // therefore recorded before any fault that text or time find later.
  Params(const QueryParams& params, std::vector<std::string> known) : params_(params) {
    for (const auto& [name, value] : params) {
      (void)value;
      bool ok = false;
      for (const std::string& k : known) ok = ok || k == name;
      // Only the first fault is kept, so the reply names the earliest problem. For example,
      // ?foo=1&sn=a&sn=b reports foo, not the repeated sn.
      if (!ok && error.empty()) error = "unknown parameter '" + name + "'";
    }
  }
  // An absent parameter yields an empty string, so callers cannot tell absent from empty.
  std::string text(const std::string& name) {
    std::string value;
    bool repeated = false;
    param(params_, name, &value, &repeated);
    if (repeated && error.empty()) error = "parameter '" + name + "' given twice";
    return value;
  }
  // An absent or empty time does not filter.
  bool time(const std::string& name, int64_t* ms) {
    std::string value = text(name);
    if (value.empty()) return false;
    // parseTimeText decides which forms are accepted; the message only tells the caller what to
    // send.
    if (!parseTimeText(value, ms)) {
      if (error.empty()) error = "bad time '" + value + "' for " + name + " (milliseconds or YYYY-MM-DD)";
      return false;
    }
    return true;
  }
  std::string error;

 private:
  const QueryParams& params_;
};

// Reads the filter fields shared by yield, stations, values, spc and compare. Each read can set
// p.error, so callers test p.error after this returns.
UnitRunFilter runFilter(Params& p) {
  UnitRunFilter f;
  f.sequence = p.text("sequence");
  f.station = p.text("station");
  f.hasSince = p.time("since", &f.since);
  f.hasUntil = p.time("until", &f.until);
  return f;
}

// An absent statistic becomes JSON null rather than a number.
std::string numberOrNull(const std::optional<double>& v) { return v ? jsonNumber(*v) : "null"; }

}  // namespace

// The message goes through jsonString, so an echoed parameter with quotes or control characters
// cannot break the JSON body.
ApiReply errorReply(int status, const std::string& message) {
  return {status, "{\"error\":" + jsonString(message) + "}"};
}

ApiReply unitsReply(sqlite3* db, const QueryParams& params) {
  // All four parameters are read before p.error is tested, so a repeat of any of them is caught.
  Params p(params, {"sn", "verdict", "station", "limit"});
  std::string sn = p.text("sn");
  std::string verdict = p.text("verdict");
  std::string station = p.text("station");
  std::string limitText = p.text("limit");
  if (!p.error.empty()) return errorReply(400, p.error);
  UnitVerdict ignored;
  // The parsed verdict is discarded. Only the text is bound below, so only a text that
  // parseUnitVerdict accepts reaches the query.
  if (!verdict.empty() && !parseUnitVerdict(verdict, &ignored))
    return errorReply(400, "verdict must be PASS, FAIL, ERROR or ABORTED");
  long limit = kDefaultUnitLimit;
  if (!limitText.empty()) {
    // Digits only, so signs, spaces and decimals are refused. For example, "10001" passes this
    // test and is refused by the bound check below, while "0" is accepted and returns an empty
    // list.
    if (limitText.size() > 6 || limitText.find_first_not_of("0123456789") != std::string::npos)
      return errorReply(400, "limit must be a number from 0 to " + std::to_string(kMaxUnitLimit));
    limit = std::stol(limitText);
    if (limit > kMaxUnitLimit)
      return errorReply(400, "limit must be a number from 0 to " + std::to_string(kMaxUnitLimit));
  }
  // WHERE 1 lets each optional filter be appended as " AND ..." without tracking which filter
  // comes first.
  std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units WHERE 1";
  if (!sn.empty()) sql += " AND sn = ?1";
  if (!verdict.empty()) sql += " AND verdict = ?2";
  // Each filter has a fixed parameter number, so the binds below follow the same tests without
  // counting. ?3 is always present, for the limit.
  if (!station.empty()) sql += " AND station = ?4";
  // id DESC orders units that started in the same millisecond, so the order is the same on every
  // request.
  sql += " ORDER BY started_ms DESC, id DESC LIMIT ?3";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK)
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  if (!sn.empty()) sqlite3_bind_text(s.handle, 1, sn.c_str(), -1, SQLITE_TRANSIENT);
  if (!verdict.empty()) sqlite3_bind_text(s.handle, 2, verdict.c_str(), -1, SQLITE_TRANSIENT);
  // Bind order does not matter here: each number ties its value to the placeholder of that number.
  sqlite3_bind_int64(s.handle, 3, limit);
  if (!station.empty()) sqlite3_bind_text(s.handle, 4, station.c_str(), -1, SQLITE_TRANSIENT);
  std::string body = "[";
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    // body holds only "[" before the first row, so commas fall only between entries.
    if (body.size() > 1) body += ",";
    // The text from unitJsonHead is closed here with "}", which makes each list entry a complete
    // object.
    body += unitJsonHead(readUnit(s.handle)) + "}";
  }
  return {200, body + "]"};
}

ApiReply unitReply(sqlite3* db, const std::string& idText) {
  // At most 18 digits keeps std::stoll in range, since 999999999999999999 is below 2^63. An empty
  // id, a sign or any other character is answered 404, like a unit that does not exist, rather
  // than 400.
  if (idText.empty() || idText.size() > 18 || idText.find_first_not_of("0123456789") != std::string::npos)
    return errorReply(404, "no unit " + idText);
  UnitRow unit;
  std::vector<StepRow> steps;
  if (!readUnitWithSteps(db, std::stoll(idText), &unit, &steps)) return errorReply(404, "no unit " + idText);
  return {200, unitJson(unit, steps)};
}

ApiReply yieldReply(sqlite3* db, const QueryParams& params) {
  Params p(params, {"by", "since", "until", "sequence", "station"});
  std::string by = p.text("by");
  UnitRunFilter filter = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  YieldGroup group = YieldGroup::All;
  // "step" is tested before yieldGroupOf, so it is accepted here while group stays All. An empty
  // by also leaves group at All.
  if (!by.empty() && by != "step" && !yieldGroupOf(by, &group))
    return errorReply(400, "by must be day, station, sequence or step");
  std::vector<UnitRunSummary> runs;
  // The error text comes from sqlite3_errmsg on the same connection that failed.
  if (!readUnitRuns(db, filter, &runs))
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  std::string body = "[";
  // By step, the reply is a failure count per step, in the order failurePareto returns, not yield
  // figures.
  if (by == "step") {
    for (const ParetoRow& row : failurePareto(runs)) {
      if (body.size() > 1) body += ",";
      body += "{\"key\":" + jsonString(row.step) + ",\"failures\":" + std::to_string(row.failures) + "}";
    }
    return {200, body + "]"};
  }
  // Each row gives the unit count, first-pass count and final-pass count that unitYield derives
  // from the run summaries.
  for (const YieldRow& row : unitYield(runs, group)) {
    if (body.size() > 1) body += ",";
    body += "{\"key\":" + jsonString(row.key) + ",\"units\":" + std::to_string(row.units) +
            ",\"firstPass\":" + std::to_string(row.firstPass) + ",\"final\":" + std::to_string(row.finalPass) + "}";
  }
  return {200, body + "]"};
}

namespace {

// One recorded value with the limits recorded beside it.
struct SpcPoint {
  int64_t unitId = 0;
  std::string sn;
  std::string station;
  // Time of the point: the ended_ms of the step that recorded the value, not the unit's start.
  int64_t t = 0;
  double value = 0;
};

// known tells a value that was found from one that was not. unit, low and high may each be absent
// even when known is true.
struct ValueLimits {
  bool known = false;
  std::string unit;
  std::optional<double> low, high;
};

// Searches the phases in the order they run. The first step that lists the value sets the limits;
// later steps with the same name are skipped by the l.known test, even when the first step has no
// Limit.
ValueLimits servedLimits(const Sequence& served, const std::string& value) {
  ValueLimits l;
  for (Phase phase : {Phase::Setup, Phase::Unit, Phase::Cleanup}) {
    for (const Step& step : served.steps(phase)) {
      for (const std::string& name : step.values) {
        if (name != value || l.known) continue;
        l.known = true;
        if (const Limit* limit = step.limitFor(name)) {
          if (limit->hasUnit) l.unit = limit->unit;
          if (limit->hasLow) l.low = limit->low;
          if (limit->hasHigh) l.high = limit->high;
        }
      }
    }
  }
  return l;
}

// True if any stored row carries this name. A failed prepare counts as not recorded.
bool recordedAnywhere(sqlite3* db, const std::string& value) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM unit_values WHERE name = ?1 LIMIT 1", -1, &s.handle, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s.handle, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(s.handle) == SQLITE_ROW;
}

// Every attempt that measured the value, passing or failing, in the order
// its step ended, with the limits recorded beside each. The window is on
// the unit's start, which the units_by_started index bounds: CROSS JOIN
// keeps SQLite to that order (units, their steps, their values), where it
// would otherwise scan every value ever recorded for the name.
bool readPoints(sqlite3* db, const std::string& value, const UnitRunFilter& f, std::vector<SpcPoint>* points,
                std::vector<ValueLimits>* limits) {
  std::string sql =
      "SELECT u.id, u.sn, u.station, s.ended_ms, v.value, v.unit, v.low, v.high FROM units u"
      " CROSS JOIN unit_steps s ON s.unit_id = u.id CROSS JOIN unit_values v ON v.step_id = s.id"
      " WHERE u.started_ms >= ?1 AND u.started_ms < ?2 AND v.name = ?3";
  // ?4 and ?5 are added only with their filters, and the binds below use the same tests.
  if (!f.sequence.empty()) sql += " AND u.sequence = ?4";
  if (!f.station.empty()) sql += " AND u.station = ?5";
  // s.id orders steps that ended in the same millisecond, and v.position keeps one step's values
  // in their recorded order.
  sql += " ORDER BY s.ended_ms, s.id, v.position";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK) return false;
  // With no since or until, INT64_MIN and INT64_MAX leave the window open, so the same SQL serves
  // every case.
  sqlite3_bind_int64(s.handle, 1, f.hasSince ? f.since : INT64_MIN);
  sqlite3_bind_int64(s.handle, 2, f.hasUntil ? f.until : INT64_MAX);
  sqlite3_bind_text(s.handle, 3, value.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.sequence.empty()) sqlite3_bind_text(s.handle, 4, f.sequence.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.station.empty()) sqlite3_bind_text(s.handle, 5, f.station.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(s.handle)) == SQLITE_ROW) {
    SpcPoint point;
    point.unitId = sqlite3_column_int64(s.handle, 0);
    point.sn = columnText(s.handle, 1);
    point.station = columnText(s.handle, 2);
    point.t = sqlite3_column_int64(s.handle, 3);
    point.value = sqlite3_column_double(s.handle, 4);
    points->push_back(point);
    // Each point carries the limits stored beside it when it was recorded. A NULL low or high
    // leaves that optional empty.
    ValueLimits recorded;
    recorded.known = true;
    recorded.unit = columnText(s.handle, 5);
    if (sqlite3_column_type(s.handle, 6) != SQLITE_NULL) recorded.low = sqlite3_column_double(s.handle, 6);
    if (sqlite3_column_type(s.handle, 7) != SQLITE_NULL) recorded.high = sqlite3_column_double(s.handle, 7);
    // points and limits grow together, so index i in one matches index i in the other.
    limits->push_back(recorded);
  }
  // Succeeds only when SQLITE_DONE is reached. An error partway through fails the call, even
  // though some points were already appended.
  return rc == SQLITE_DONE;
}

// An empty unit text is sent as JSON null.
std::string unitOrNull(const std::string& unit) { return unit.empty() ? std::string("null") : jsonString(unit); }

// The chart's summary keys, shared by /api/spc and /api/compare.
std::string statsJson(const ImrChart& chart) {
  // Returns keys without braces, so each caller can splice them into its own object.
  return "\"n\":" + std::to_string(chart.n) + ",\"mean\":" + numberOrNull(chart.mean) +
         ",\"sigma\":" + numberOrNull(chart.sigma) + ",\"ucl\":" + numberOrNull(chart.ucl) +
         ",\"lcl\":" + numberOrNull(chart.lcl) + ",\"low\":" + numberOrNull(chart.low) +
         ",\"high\":" + numberOrNull(chart.high) + ",\"cpk\":" + numberOrNull(chart.cpk);
}

}  // namespace

ApiReply spcReply(sqlite3* db, const Sequence& served, const QueryParams& params) {
  Params p(params, {"value", "sequence", "station", "since", "until"});
  std::string value = p.text("value");
  UnitRunFilter f = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  // The required-value check follows p.error, so unknown or repeated parameters are reported
  // first.
  if (value.empty()) return errorReply(400, "value=NAME is required");
  ValueLimits limits = servedLimits(served, value);
  // 404 only when the served sequence does not list the value and no stored row has it. A value
  // that only stored rows know still gets a chart.
  if (!limits.known && !recordedAnywhere(db, value)) return errorReply(404, "no step measures a value '" + value + "'");

  std::vector<SpcPoint> points;
  std::vector<ValueLimits> recorded;
  if (!readPoints(db, value, f, &points, &recorded))
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  std::vector<double> values;
  for (const SpcPoint& point : points) values.push_back(point.value);
  // The limits recorded with the latest point are the sequence's as it
  // stands.
  const ValueLimits& inForce = recorded.empty() ? limits : recorded.back();
  // With no point in the window, recorded is empty and the limits come from the served sequence.
  ImrChart chart = imrChart(values, inForce.low, inForce.high);
  std::string body = "{\"value\":" + jsonString(value) + ",\"unit\":" + unitOrNull(inForce.unit) + "," +
                     statsJson(chart) + ",\"points\":[";
  // Points keep readPoints' order, by step end time, and chart.flags is read at the same index.
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) body += ",";
    ImrFlag flag = chart.flags[i];
    body += "{\"unitId\":" + std::to_string(points[i].unitId) + ",\"sn\":" + jsonString(points[i].sn) +
            ",\"t\":" + std::to_string(points[i].t) + ",\"value\":" + jsonNumber(points[i].value) +
            ",\"flag\":" + (flag == ImrFlag::None ? std::string("null") : jsonString(imrFlagText(flag))) + "}";
  }
  return {200, body + "]}"};
}

ApiReply stationsReply(sqlite3* db, const QueryParams& params) {
  Params p(params, {"sequence", "since", "until"});
  UnitRunFilter f = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  std::vector<UnitRunSummary> runs;
  if (!readUnitRuns(db, f, &runs)) return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  // operator[] starts a new station at {0, 0}, so its first run sets count to 1. std::map also
  // orders the reply by station name.
  std::map<std::string, std::pair<int64_t, int64_t>> stations;  // name -> runs, latest start
  for (const UnitRunSummary& run : runs) {
    auto& [count, latest] = stations[run.station];
    ++count;
    // latest ends as the largest startedMs among the station's runs.
    latest = std::max(latest, run.startedMs);
  }
  std::string body = "[";
  for (const auto& [name, seen] : stations) {
    if (body.size() > 1) body += ",";
    body += "{\"station\":" + jsonString(name) + ",\"runs\":" + std::to_string(seen.first) +
            ",\"latest\":" + std::to_string(seen.second) + "}";
  }
  return {200, body + "]"};
}

ApiReply valuesReply(sqlite3* db, const QueryParams& params) {
  Params p(params, {"sequence", "station", "since", "until"});
  UnitRunFilter f = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  // In the order a unit measures them: by phase, then step and position; a
  // name measured by several steps stands where it comes first.
  std::string sql =
      "SELECT v.name FROM units u CROSS JOIN unit_steps s ON s.unit_id = u.id CROSS JOIN unit_values v"
      " ON v.step_id = s.id WHERE u.started_ms >= ?1 AND u.started_ms < ?2";
  if (!f.sequence.empty()) sql += " AND u.sequence = ?3";
  // ?3 and ?4 are present only with their filters and are bound under the same tests below.
  if (!f.station.empty()) sql += " AND u.station = ?4";
  // Each MIN is taken separately over all rows of the name. Any phase other than setup or unit
  // sorts after both, and the name breaks the remaining ties so the order is fixed.
  sql +=
      " GROUP BY v.name ORDER BY MIN(CASE s.phase WHEN 'setup' THEN 0 WHEN 'unit' THEN 1 ELSE 2 END),"
      " MIN(s.step_index), MIN(v.position), v.name";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK)
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  sqlite3_bind_int64(s.handle, 1, f.hasSince ? f.since : INT64_MIN);
  sqlite3_bind_int64(s.handle, 2, f.hasUntil ? f.until : INT64_MAX);
  if (!f.sequence.empty()) sqlite3_bind_text(s.handle, 3, f.sequence.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.station.empty()) sqlite3_bind_text(s.handle, 4, f.station.c_str(), -1, SQLITE_TRANSIENT);
  std::string body = "[";
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    if (body.size() > 1) body += ",";
    body += jsonString(columnText(s.handle, 0));
  }
  return {200, body + "]"};
}

ApiReply compareReply(sqlite3* db, const QueryParams& params) {
  Params p(params, {"value", "sequence", "station", "since", "until"});
  std::string value = p.text("value");
  UnitRunFilter f = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  if (value.empty()) return errorReply(400, "value=NAME is required");
  // Unlike spcReply, no served sequence is consulted, so a name with no stored rows is always 404.
  if (!recordedAnywhere(db, value)) return errorReply(404, "no step measures a value '" + value + "'");
  std::vector<SpcPoint> points;
  std::vector<ValueLimits> recorded;
  if (!readPoints(db, value, f, &points, &recorded))
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));

  // Each station's points keep their order; its limits are those recorded
  // with its latest point, as on its own chart.
  struct Group {
    std::vector<double> values;
    ValueLimits limits;
  };
  // std::map orders the stations by name in the reply. all gathers every point for the whole-line
  // chart.
  std::map<std::string, Group> groups;
  std::vector<double> all;
  for (size_t i = 0; i < points.size(); ++i) {
    Group& g = groups[points[i].station];
    g.values.push_back(points[i].value);
    // This is overwritten for each point. Points arrive by step end time, so the last write holds
    // the limits of the station's latest point.
    g.limits = recorded[i];
    all.push_back(points[i].value);
  }
  // none has no unit and no limits. When the window holds no points, the line chart gets null
  // limits and unit.
  const ValueLimits none;
  const ValueLimits& latest = recorded.empty() ? none : recorded.back();
  std::string body = "{\"value\":" + jsonString(value) + ",\"unit\":" + unitOrNull(latest.unit) + ",\"line\":{" +
                     statsJson(imrChart(all, latest.low, latest.high)) + "},\"stations\":[";
  bool first = true;
  // Each station is charted on its own values with its own latest limits, so its figures can
  // differ from the line's.
  for (const auto& [station, g] : groups) {
    if (!first) body += ",";
    first = false;
    body += "{\"station\":" + jsonString(station) + ",\"unit\":" + unitOrNull(g.limits.unit) + "," +
            statsJson(imrChart(g.values, g.limits.low, g.limits.high)) + "}";
  }
  return {200, body + "]}"};
}

}  // namespace station
