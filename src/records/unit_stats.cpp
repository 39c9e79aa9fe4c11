// Statistics over unit runs; see unit_stats.h. Pure functions: the callers
// read the store, these only count and compute.
#include "records/unit_stats.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <utility>

#include "config/bounded.h"

namespace {

struct VerdictName {
  UnitVerdict verdict;
  const char* text;
};

constexpr VerdictName kVerdictNames[] = {
    {UnitVerdict::Pass, "PASS"},
    {UnitVerdict::Fail, "FAIL"},
    {UnitVerdict::Error, "ERROR"},
    {UnitVerdict::Aborted, "ABORTED"},
};

}  // namespace

const char* unitVerdictText(UnitVerdict verdict) {
  for (const VerdictName& v : kVerdictNames)
    if (v.verdict == verdict) return v.text;
  return "ERROR";
}

bool parseUnitVerdict(const std::string& text, UnitVerdict* verdict) {
  for (const VerdictName& v : kVerdictNames) {
    if (text == v.text) {
      *verdict = v.verdict;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- yield

namespace {

std::string groupKey(const UnitRunSummary& run, YieldGroup group) {
  switch (group) {
    case YieldGroup::Day:
      return localDateKey(run.startedMs);
    case YieldGroup::Station:
      return run.station;
    case YieldGroup::Sequence:
      return run.sequence;
    case YieldGroup::All:
      break;
  }
  return "all";
}

// A unit's earliest and latest runs within one group, as indexes into the
// caller's vector.
struct UnitSpan {
  size_t first;
  size_t last;
};

using UnitKey = std::pair<std::string, std::string>;  // serial number, sequence

}  // namespace

std::vector<YieldRow> unitYield(const std::vector<UnitRunSummary>& runs, YieldGroup group) {
  std::map<std::string, std::map<UnitKey, UnitSpan>> groups;
  if (group == YieldGroup::All) groups["all"];
  for (size_t i = 0; i < runs.size(); ++i) {
    const UnitRunSummary& run = runs[i];
    if (run.verdict == UnitVerdict::Aborted) continue;
    auto& units = groups[groupKey(run, group)];
    auto [it, fresh] = units.try_emplace(UnitKey(run.sn, run.sequence), UnitSpan{i, i});
    if (fresh) continue;
    // Runs come in the caller's order: an equal start keeps the earlier run
    // as the first and makes the later one the last.
    UnitSpan& span = it->second;
    if (run.startedMs < runs[span.first].startedMs) span.first = i;
    if (run.startedMs >= runs[span.last].startedMs) span.last = i;
  }

  std::vector<YieldRow> rows;
  rows.reserve(groups.size());
  for (const auto& [key, units] : groups) {
    YieldRow row;
    row.key = key;
    for (const auto& [unit, span] : units) {
      ++row.units;
      if (runs[span.first].verdict == UnitVerdict::Pass) ++row.firstPass;
      if (runs[span.last].verdict == UnitVerdict::Pass) ++row.finalPass;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string percentText(long long part, long long whole) {
  if (whole <= 0) return "-";
  // Tenths of a percent, rounded half up in integers so no binary fraction
  // decides a digit; then kept off the two ends a reader takes literally.
  long long tenths = (2000 * part + whole) / (2 * whole);
  if (tenths == 1000 && part < whole) tenths = 999;
  if (tenths == 0 && part > 0) tenths = 1;
  char text[96];
  formatText(text, sizeof(text), "%lld.%lld%% (%lld/%lld)", tenths / 10, tenths % 10, part, whole);
  return text;
}

// ---------------------------------------------------------------- Pareto

std::vector<ParetoRow> failurePareto(const std::vector<UnitRunSummary>& runs) {
  std::map<std::string, int> counts;
  for (const UnitRunSummary& run : runs) {
    bool failed = run.verdict == UnitVerdict::Fail || run.verdict == UnitVerdict::Error;
    if (failed && !run.failedStep.empty()) ++counts[run.failedStep];
  }
  std::vector<ParetoRow> rows;
  rows.reserve(counts.size());
  for (const auto& [step, failures] : counts) rows.push_back({step, failures});
  // The map already ordered the names, so a stable sort by count keeps ties
  // in name order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ParetoRow& a, const ParetoRow& b) { return a.failures > b.failures; });
  return rows;
}

// ---------------------------------------------------------------- I-MR

const char* imrFlagText(ImrFlag flag) {
  switch (flag) {
    case ImrFlag::Beyond:
      return "beyond";
    case ImrFlag::Run:
      return "run";
    case ImrFlag::None:
      break;
  }
  return "";
}

namespace {

// d2 for moving ranges of two consecutive points: sigma = mrBar / d2.
constexpr double kD2 = 1.128;

// Sums with Neumaier's compensation, so a long series of decimal readings
// gives the mean a reader computes by hand and not one that drifted by the
// rounding of each addition.
double compensatedSum(const std::vector<double>& values) {
  double sum = 0.0, carry = 0.0;
  for (double v : values) {
    double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  return sum + carry;
}

// Which side of the centre line a point lies on: -1 below, +1 above, 0 on
// it. A reading equal to the mean in decimal (0.2 in 0.1, 0.2, 0.3) may
// differ from the computed mean in its last binary digits; such a point is
// on the line, so it ends a run rather than extending one.
int sideOfCentre(double x, double mean) {
  double scale = std::max(std::fabs(x), std::fabs(mean));
  if (std::fabs(x - mean) <= 1e-12 * scale) return 0;
  return x > mean ? 1 : -1;
}

}  // namespace

ImrChart imrChart(const std::vector<double>& values, std::optional<double> low, std::optional<double> high) {
  ImrChart chart;
  chart.n = values.size();
  chart.low = low;
  chart.high = high;
  chart.flags.assign(values.size(), ImrFlag::None);
  if (values.empty()) return chart;
  for (double v : values)
    if (!std::isfinite(v)) return chart;

  double mean = compensatedSum(values) / static_cast<double>(values.size());
  chart.mean = mean;
  if (values.size() >= 2) {
    std::vector<double> ranges;
    ranges.reserve(values.size() - 1);
    for (size_t i = 1; i < values.size(); ++i) ranges.push_back(std::fabs(values[i] - values[i - 1]));
    double mrBar = compensatedSum(ranges) / static_cast<double>(ranges.size());
    double sigma = mrBar / kD2;
    chart.mrBar = mrBar;
    chart.sigma = sigma;
    chart.ucl = mean + 3.0 * sigma;
    chart.lcl = mean - 3.0 * sigma;
    if (sigma > 0.0 && (low || high)) {
      double toHigh = high ? *high - mean : INFINITY;
      double toLow = low ? mean - *low : INFINITY;
      chart.cpk = std::min(toHigh, toLow) / (3.0 * sigma);
    }
  }

  // With sigma 0 every point is the mean: none is beyond, none in a run.
  bool limits = chart.sigma && *chart.sigma > 0.0;
  int runSide = 0;
  size_t runLength = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    double x = values[i];
    int side = sideOfCentre(x, mean);
    if (side == 0) {
      runLength = 0;
    } else if (side == runSide) {
      ++runLength;
    } else {
      runLength = 1;
    }
    runSide = side;
    if (limits && (x > *chart.ucl || x < *chart.lcl)) {
      chart.flags[i] = ImrFlag::Beyond;
    } else if (runLength >= kImrRunLength) {
      chart.flags[i] = ImrFlag::Run;
    }
  }
  return chart;
}

bool flaggedInLatest(const ImrChart& chart, size_t latest) {
  size_t from = chart.flags.size() > latest ? chart.flags.size() - latest : 0;
  return std::any_of(chart.flags.begin() + static_cast<std::ptrdiff_t>(from), chart.flags.end(),
                     [](ImrFlag f) { return f != ImrFlag::None; });
}

// ---------------------------------------------------------------- time texts

namespace {

// Reads exactly `count` decimal digits at text[at].
bool readDigits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

int daysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Milliseconds since the epoch: 1 to 18 digits, so the value fits int64_t.
bool parseEpochMs(const std::string& text, int64_t* ms) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *ms = v;
  return true;
}

}  // namespace

bool parseTimeText(const std::string& text, int64_t* ms) {
  if (parseEpochMs(text, ms)) return true;
  // "YYYY-MM-DD", then optionally " HH:MM" or "THH:MM", then optionally ":SS".
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !readDigits(text, 5, 2, &month) ||
      text[7] != '-' || !readDigits(text, 8, 2, &day))
    return false;
  if (text.size() != 10) {
    if (text[10] != ' ' && text[10] != 'T') return false;
    if (!readDigits(text, 11, 2, &hour) || text.size() < 16 || text[13] != ':' || !readDigits(text, 14, 2, &minute))
      return false;
    if (text.size() != 16 && (text.size() != 19 || text[16] != ':' || !readDigits(text, 17, 2, &second))) return false;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;  // let the zone's rules say whether summer time applies
  time_t seconds = mktime(&t);
  if (seconds == static_cast<time_t>(-1)) return false;
  *ms = static_cast<int64_t>(seconds) * 1000;
  return true;
}

std::string localDateKey(int64_t ms) {
  // Floor, not truncation: the last millisecond before the epoch belongs to
  // the day before it.
  int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  time_t s = static_cast<time_t>(seconds);
  struct tm t {};
  if (localtime_r(&s, &t) == nullptr) return "";
  char key[32];
  formatText(key, sizeof(key), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return key;
}
