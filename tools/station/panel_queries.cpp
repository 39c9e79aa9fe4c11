// The API's store queries (see panel_queries.h).
#include "panel_queries.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "records/unit_stats.h"
#include "results_format.h"
#include "results_sql.h"
#include "unit_rows.h"

namespace station {

namespace {

constexpr long kDefaultUnitLimit = 100;
constexpr long kMaxUnitLimit = 10000;

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// The single value of a parameter; a repeated parameter is refused, so a
// URL cannot say two things at once.
bool param(const QueryParams& params, const std::string& name, std::string* value, bool* repeated) {
  auto range = params.equal_range(name);
  if (range.first == range.second) return false;
  if (std::next(range.first) != range.second) *repeated = true;
  *value = range.first->second;
  return true;
}

// Reads the known parameters; the first fault becomes *error.
class Params {
 public:
  Params(const QueryParams& params, std::vector<std::string> known) : params_(params) {
    for (const auto& [name, value] : params) {
      (void)value;
      bool ok = false;
      for (const std::string& k : known) ok = ok || k == name;
      if (!ok && error.empty()) error = "unknown parameter '" + name + "'";
    }
  }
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

UnitRunFilter runFilter(Params& p) {
  UnitRunFilter f;
  f.sequence = p.text("sequence");
  f.station = p.text("station");
  f.hasSince = p.time("since", &f.since);
  f.hasUntil = p.time("until", &f.until);
  return f;
}

std::string numberOrNull(const std::optional<double>& v) { return v ? jsonNumber(*v) : "null"; }

}  // namespace

ApiReply errorReply(int status, const std::string& message) {
  return {status, "{\"error\":" + jsonString(message) + "}"};
}

ApiReply unitsReply(sqlite3* db, const QueryParams& params) {
  Params p(params, {"sn", "verdict", "limit"});
  std::string sn = p.text("sn");
  std::string verdict = p.text("verdict");
  std::string limitText = p.text("limit");
  if (!p.error.empty()) return errorReply(400, p.error);
  UnitVerdict ignored;
  if (!verdict.empty() && !parseUnitVerdict(verdict, &ignored))
    return errorReply(400, "verdict must be PASS, FAIL, ERROR or ABORTED");
  long limit = kDefaultUnitLimit;
  if (!limitText.empty()) {
    if (limitText.size() > 6 || limitText.find_first_not_of("0123456789") != std::string::npos)
      return errorReply(400, "limit must be a number from 0 to " + std::to_string(kMaxUnitLimit));
    limit = std::stol(limitText);
    if (limit > kMaxUnitLimit)
      return errorReply(400, "limit must be a number from 0 to " + std::to_string(kMaxUnitLimit));
  }
  std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units WHERE 1";
  if (!sn.empty()) sql += " AND sn = ?1";
  if (!verdict.empty()) sql += " AND verdict = ?2";
  sql += " ORDER BY started_ms DESC, id DESC LIMIT ?3";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK)
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  if (!sn.empty()) sqlite3_bind_text(s.handle, 1, sn.c_str(), -1, SQLITE_TRANSIENT);
  if (!verdict.empty()) sqlite3_bind_text(s.handle, 2, verdict.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.handle, 3, limit);
  std::string body = "[";
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    if (body.size() > 1) body += ",";
    body += unitJsonHead(readUnit(s.handle)) + "}";
  }
  return {200, body + "]"};
}

ApiReply unitReply(sqlite3* db, const std::string& idText) {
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
  if (!by.empty() && by != "step" && !yieldGroupOf(by, &group))
    return errorReply(400, "by must be day, station, sequence or step");
  std::vector<UnitRunSummary> runs;
  if (!readUnitRuns(db, filter, &runs))
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  std::string body = "[";
  if (by == "step") {
    for (const ParetoRow& row : failurePareto(runs)) {
      if (body.size() > 1) body += ",";
      body += "{\"key\":" + jsonString(row.step) + ",\"failures\":" + std::to_string(row.failures) + "}";
    }
    return {200, body + "]"};
  }
  for (const YieldRow& row : unitYield(runs, group)) {
    if (body.size() > 1) body += ",";
    body += "{\"key\":" + jsonString(row.key) + ",\"units\":" + std::to_string(row.units) +
            ",\"firstPass\":" + std::to_string(row.firstPass) + ",\"final\":" + std::to_string(row.finalPass) + "}";
  }
  return {200, body + "]"};
}

namespace {

struct SpcPoint {
  int64_t unitId = 0;
  std::string sn;
  int64_t t = 0;
  double value = 0;
};

struct ValueLimits {
  bool known = false;
  std::string unit;
  std::optional<double> low, high;
};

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

bool recordedAnywhere(sqlite3* db, const std::string& value) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM unit_values WHERE name = ?1 LIMIT 1", -1, &s.handle, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s.handle, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(s.handle) == SQLITE_ROW;
}

}  // namespace

ApiReply spcReply(sqlite3* db, const Sequence& served, const QueryParams& params) {
  Params p(params, {"value", "sequence", "station", "since", "until"});
  std::string value = p.text("value");
  UnitRunFilter f = runFilter(p);
  if (!p.error.empty()) return errorReply(400, p.error);
  if (value.empty()) return errorReply(400, "value=NAME is required");
  ValueLimits limits = servedLimits(served, value);
  if (!limits.known && !recordedAnywhere(db, value)) return errorReply(404, "no step measures a value '" + value + "'");

  // Every attempt that measured the value, passing or failing, in the
  // order its step ended. The window is on the unit's start, which the
  // units_by_started index bounds: CROSS JOIN keeps SQLite to that order
  // (units, their steps, their values), where it would otherwise scan every
  // value ever recorded for the name. The limits recorded with the latest
  // point are the sequence's as it stands.
  std::string sql =
      "SELECT u.id, u.sn, s.ended_ms, v.value, v.unit, v.low, v.high FROM units u"
      " CROSS JOIN unit_steps s ON s.unit_id = u.id CROSS JOIN unit_values v ON v.step_id = s.id"
      " WHERE u.started_ms >= ?1 AND u.started_ms < ?2 AND v.name = ?3";
  if (!f.sequence.empty()) sql += " AND u.sequence = ?4";
  if (!f.station.empty()) sql += " AND u.station = ?5";
  sql += " ORDER BY s.ended_ms, s.id, v.position";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.handle, nullptr) != SQLITE_OK)
    return errorReply(500, std::string("store query failed: ") + sqlite3_errmsg(db));
  sqlite3_bind_int64(s.handle, 1, f.hasSince ? f.since : INT64_MIN);
  sqlite3_bind_int64(s.handle, 2, f.hasUntil ? f.until : INT64_MAX);
  sqlite3_bind_text(s.handle, 3, value.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.sequence.empty()) sqlite3_bind_text(s.handle, 4, f.sequence.c_str(), -1, SQLITE_TRANSIENT);
  if (!f.station.empty()) sqlite3_bind_text(s.handle, 5, f.station.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<SpcPoint> points;
  std::vector<double> values;
  ValueLimits recorded;
  while (sqlite3_step(s.handle) == SQLITE_ROW) {
    SpcPoint point;
    point.unitId = sqlite3_column_int64(s.handle, 0);
    point.sn = columnText(s.handle, 1);
    point.t = sqlite3_column_int64(s.handle, 2);
    point.value = sqlite3_column_double(s.handle, 3);
    points.push_back(point);
    values.push_back(point.value);
    recorded = ValueLimits{};
    recorded.known = true;
    recorded.unit = columnText(s.handle, 4);
    if (sqlite3_column_type(s.handle, 5) != SQLITE_NULL) recorded.low = sqlite3_column_double(s.handle, 5);
    if (sqlite3_column_type(s.handle, 6) != SQLITE_NULL) recorded.high = sqlite3_column_double(s.handle, 6);
  }
  const ValueLimits& inForce = recorded.known ? recorded : limits;
  ImrChart chart = imrChart(values, inForce.low, inForce.high);
  std::string body = "{\"value\":" + jsonString(value) +
                     ",\"unit\":" + (inForce.unit.empty() ? std::string("null") : jsonString(inForce.unit)) +
                     ",\"n\":" + std::to_string(chart.n) + ",\"mean\":" + numberOrNull(chart.mean) +
                     ",\"sigma\":" + numberOrNull(chart.sigma) + ",\"ucl\":" + numberOrNull(chart.ucl) +
                     ",\"lcl\":" + numberOrNull(chart.lcl) + ",\"low\":" + numberOrNull(chart.low) +
                     ",\"high\":" + numberOrNull(chart.high) + ",\"cpk\":" + numberOrNull(chart.cpk) + ",\"points\":[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) body += ",";
    ImrFlag flag = chart.flags[i];
    body += "{\"unitId\":" + std::to_string(points[i].unitId) + ",\"sn\":" + jsonString(points[i].sn) +
            ",\"t\":" + std::to_string(points[i].t) + ",\"value\":" + jsonNumber(points[i].value) +
            ",\"flag\":" + (flag == ImrFlag::None ? std::string("null") : jsonString(imrFlagText(flag))) + "}";
  }
  return {200, body + "]}"};
}

}  // namespace station
