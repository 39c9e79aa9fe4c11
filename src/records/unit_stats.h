// The station's statistics over unit runs: unit yield, the failure Pareto,
// the individuals and moving-range (I-MR) control chart with its Cpk and
// run flags, and the time texts that filter them. quorin-results and the
// station's HTTP API both call these, so the numbers a quality engineer sees
// on the command line and on the dashboard are the same numbers.
//
// Everything here is pure: no store, no files, no clock. The callers read
// the records and pass plain values in; the results are plain values out.
// The only outside state used is the process's time zone (TZ), for local
// dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class UnitVerdict { Pass, Fail, Error, Aborted };

// "PASS", "FAIL", "ERROR" or "ABORTED", as stored and printed.
const char* unitVerdictText(UnitVerdict verdict);
// Reads one of the four texts above, exactly (upper case). Returns false and
// leaves *verdict alone for anything else.
bool parseUnitVerdict(const std::string& text, UnitVerdict* verdict);

// One unit run as the statistics need it.
struct UnitRunSummary {
  std::string sn;
  std::string station;
  std::string sequence;
  int64_t startedMs = 0;
  int64_t endedMs = 0;
  UnitVerdict verdict = UnitVerdict::Pass;
  // The first failing step's name; empty when no step failed.
  std::string failedStep;
};

// ---------------------------------------------------------------- yield

enum class YieldGroup { All, Day, Station, Sequence };

// One group's unit yield. A unit is one (serial number, sequence) pair: a
// serial that ran two sequences in the group counts as two units, one per
// sequence, because each sequence has its own first pass and final result.
struct YieldRow {
  // "all" for YieldGroup::All; the local date "YYYY-MM-DD" of the run's
  // start for Day; the station or the sequence name otherwise.
  std::string key;
  int units = 0;
  // Units whose earliest run in the group passed.
  int firstPass = 0;
  // Units whose latest run in the group passed.
  int finalPass = 0;
};

// Unit yield over the given runs, one row per group ordered by key (byte
// order, so day keys are in date order). ABORTED runs do not count at all
// (an aborted unit that never ran again is not a unit); ERROR counts as not
// passed. A unit's earliest and latest runs are decided by startedMs, ties
// by the order of the runs in the vector. With YieldGroup::All there is
// always exactly one row, with zero units when nothing counted; the other
// groupings give no rows then.
std::vector<YieldRow> unitYield(const std::vector<UnitRunSummary>& runs, YieldGroup group);

// A yield as the command line prints it: the percentage with one decimal,
// then the counts, e.g. "75.0% (3/4)"; "-" when whole is 0. The percentage
// never reads 100.0% unless every unit passed, nor 0.0% unless none did.
std::string percentText(long long part, long long whole);

// ---------------------------------------------------------------- Pareto

struct ParetoRow {
  std::string step;
  int failures = 0;
};

// How many runs ended FAIL or ERROR first at each step (their failedStep),
// most first, ties by step name (byte order). Runs with another verdict or
// without a failedStep are not counted.
std::vector<ParetoRow> failurePareto(const std::vector<UnitRunSummary>& runs);

// ---------------------------------------------------------------- I-MR

enum class ImrFlag { None, Beyond, Run };

// "" for None, "beyond", "run".
const char* imrFlagText(ImrFlag flag);

// Consecutive points on one side of the centre line from which on each
// point is flagged "run".
constexpr size_t kImrRunLength = 8;

// An individuals chart over one measured value. Statistics that cannot be
// computed are absent (std::nullopt): mean with no points; mrBar, sigma and
// the control limits with fewer than two points; cpk also when sigma is 0 or
// neither of the sequence's limits (low, high) is given.
struct ImrChart {
  size_t n = 0;
  std::optional<double> mean;   // centre line
  std::optional<double> mrBar;  // mean moving range |x[i] - x[i-1]|
  std::optional<double> sigma;  // mrBar / 1.128 (d2 for ranges of two)
  std::optional<double> ucl;    // mean + 3 sigma
  std::optional<double> lcl;    // mean - 3 sigma
  std::optional<double> low;    // the sequence's limits for the value, as given
  std::optional<double> high;
  // min(high - mean, mean - low) / 3 sigma; one-sided when one limit is absent.
  std::optional<double> cpk;
  // One per value, in the values' order. "beyond": strictly outside the
  // control limits (never when sigma is 0). "run": the 8th and every later
  // point of a run of consecutive points strictly on one side of the centre
  // line; a point on the line ends the run and belongs to none. "beyond"
  // wins where both apply.
  std::vector<ImrFlag> flags;
};

// The chart over values in the order of their steps' end times (the caller
// orders them). Values are expected finite; when one is not (NaN or an
// infinity), the chart has n and low/high but no statistics and no flags
// other than None, rather than numbers nobody can plot.
ImrChart imrChart(const std::vector<double>& values, std::optional<double> low, std::optional<double> high);

// Drift: true when any of the latest `latest` points carries a flag.
bool flaggedInLatest(const ImrChart& chart, size_t latest = kImrRunLength);

// ---------------------------------------------------------------- time texts

// Reads a time given on a command line or in a query: milliseconds since the
// epoch (1 to 18 digits), or a local date "YYYY-MM-DD" optionally followed
// by " HH:MM" or "THH:MM", optionally with ":SS". Fields have exactly these
// digit counts and must name a real date and time of day (no 2026-02-30, no
// 24:00); years from 1970. Returns false and leaves *ms alone otherwise.
bool parseTimeText(const std::string& text, int64_t* ms);

// The local date "YYYY-MM-DD" of a millisecond time, the key of a day.
std::string localDateKey(int64_t ms);
