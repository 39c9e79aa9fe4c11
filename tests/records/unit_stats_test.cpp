// The station's statistics against numbers worked out by hand: unit yield
// with retests, the failure Pareto, the I-MR chart with its Cpk and flags,
// drift, and the time texts. The arithmetic is written beside each table so
// a reader can check it without running anything.
#include "records/unit_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

constexpr int64_t kHour = 3600 * 1000;
// 2026-12-12T00:00:00Z: 20799 days after the epoch, 20799 * 86400000 ms.
constexpr int64_t kDec12 = 1797033600000;
constexpr int64_t kDec13 = kDec12 + 24 * kHour;

UnitRunSummary run(const char* sn, const char* sequence, const char* station, int64_t startedMs, UnitVerdict verdict,
                   const char* failedStep = "") {
  return {sn, station, sequence, startedMs, startedMs + 60000, verdict, failedStep};
}

// A day of a line with retests. Unit = (serial, sequence).
//   QB-A main : FAIL at 10:00, PASS at 11:00 (retested)       12-12, S1
//   QB-B main : PASS                                          12-12, S1
//   QB-C main : ERROR at 23:59:59.999 on 12-12, PASS at 00:00:00.000 on 12-13, S2
//   QB-D main : ABORTED only                                  12-12, S2
//   QB-E main : FAIL, FAIL                                    12-13, S1
//   QB-A short: PASS (the same serial, another sequence)      12-13, S2
//   QB-F main : ABORTED only                                  12-13, S1
std::vector<UnitRunSummary> lineDay() {
  return {
      run("QB-A", "main", "S1", kDec12 + 10 * kHour, UnitVerdict::Fail, "rssi A"),
      run("QB-A", "main", "S1", kDec12 + 11 * kHour, UnitVerdict::Pass),
      run("QB-B", "main", "S1", kDec12 + 12 * kHour, UnitVerdict::Pass),
      run("QB-C", "main", "S2", kDec13 - 1, UnitVerdict::Error, "version"),
      run("QB-C", "main", "S2", kDec13, UnitVerdict::Pass),
      run("QB-D", "main", "S2", kDec12 + 13 * kHour, UnitVerdict::Aborted, "tssi"),
      run("QB-E", "main", "S1", kDec13 + 1 * kHour, UnitVerdict::Fail, "rssi A"),
      run("QB-E", "main", "S1", kDec13 + 2 * kHour, UnitVerdict::Fail, "tssi"),
      run("QB-A", "short", "S2", kDec13 + 3 * kHour, UnitVerdict::Pass),
      run("QB-F", "main", "S1", kDec13 + 4 * kHour, UnitVerdict::Aborted),
  };
}

struct YieldCase {
  const char* name;
  YieldGroup group;
  std::vector<YieldRow> rows;
};

void expectRows(const std::vector<YieldRow>& got, const std::vector<YieldRow>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << name << " row " << i;
    EXPECT_EQ(got[i].units, want[i].units) << name << " " << want[i].key;
    EXPECT_EQ(got[i].firstPass, want[i].firstPass) << name << " " << want[i].key;
    EXPECT_EQ(got[i].finalPass, want[i].finalPass) << name << " " << want[i].key;
  }
}

TEST(UnitYield, RetestsAbortsAndErrorsByGroup) {
  TimeZone utc("UTC");
  const YieldCase cases[] = {
      // Units A-main (F then P), B (P), C (E then P), E (F, F), A-short (P);
      // D and F only aborted, so not units: 5 units, first pass B and
      // A-short = 2, final A, B, C, A-short = 4.
      {"all", YieldGroup::All, {{"all", 5, 2, 4}}},
      // 12-12: A (F, P), B (P), C (E at 23:59:59.999): 3 units, first 1, final 2.
      // 12-13: C (P at 00:00), E (F, F), A-short (P): 3 units, first 2, final 2;
      // C's first run of the day passed, so it is a first pass there.
      {"day", YieldGroup::Day, {{"2026-12-12", 3, 1, 2}, {"2026-12-13", 3, 2, 2}}},
      // S1: A (F, P), B (P), E (F, F): 3 units, first 1, final 2.
      // S2: C (E, P), A-short (P): 2 units, first 1, final 2.
      {"station", YieldGroup::Station, {{"S1", 3, 1, 2}, {"S2", 2, 1, 2}}},
      // main: A (F, P), B, C (E, P), E (F, F): 4 units, first 1, final 3.
      // short: A (P): 1, 1, 1.
      {"sequence", YieldGroup::Sequence, {{"main", 4, 1, 3}, {"short", 1, 1, 1}}},
  };
  std::vector<UnitRunSummary> runs = lineDay();
  for (const YieldCase& c : cases) expectRows(unitYield(runs, c.group), c.rows, c.name);
}

TEST(UnitYield, EarliestAndLatestRunByStartThenByOrderGiven) {
  // Given out of time order: the PASS at t=5 is the earliest, the FAIL at
  // t=9 the latest. Equal starts keep the order given: the first listed is
  // the first run, the last listed the latest.
  const std::vector<UnitRunSummary> outOfOrder = {
      run("QB-1", "main", "S1", 9, UnitVerdict::Fail, "tssi"),
      run("QB-1", "main", "S1", 5, UnitVerdict::Pass),
      run("QB-1", "main", "S1", 7, UnitVerdict::Error, "tssi"),
  };
  const std::vector<UnitRunSummary> tiedFailFirst = {
      run("QB-2", "main", "S1", 5, UnitVerdict::Fail, "tssi"),
      run("QB-2", "main", "S1", 5, UnitVerdict::Pass),
  };
  const std::vector<UnitRunSummary> tiedPassFirst = {
      run("QB-3", "main", "S1", 5, UnitVerdict::Pass),
      run("QB-3", "main", "S1", 5, UnitVerdict::Fail, "tssi"),
  };
  expectRows(unitYield(outOfOrder, YieldGroup::All), {{"all", 1, 1, 0}}, "out of order");
  expectRows(unitYield(tiedFailFirst, YieldGroup::All), {{"all", 1, 0, 1}}, "tie, FAIL listed first");
  expectRows(unitYield(tiedPassFirst, YieldGroup::All), {{"all", 1, 1, 0}}, "tie, PASS listed first");
}

TEST(UnitYield, NothingCounted) {
  const std::vector<UnitRunSummary> onlyAborted = {run("QB-1", "main", "S1", 5, UnitVerdict::Aborted)};
  for (const auto& runs : {std::vector<UnitRunSummary>{}, onlyAborted}) {
    expectRows(unitYield(runs, YieldGroup::All), {{"all", 0, 0, 0}}, "all");
    EXPECT_TRUE(unitYield(runs, YieldGroup::Station).empty());
    EXPECT_TRUE(unitYield(runs, YieldGroup::Day).empty());
  }
}

TEST(UnitYield, PercentText) {
  const struct {
    long long part, whole;
    const char* text;
  } cases[] = {
      {3, 4, "75.0% (3/4)"},
      {2, 3, "66.7% (2/3)"},   // 66.666.. rounds up
      {1, 3, "33.3% (1/3)"},   // 33.333.. rounds down
      {1, 16, "6.3% (1/16)"},  // 6.25 exactly: half rounds up
      {0, 5, "0.0% (0/5)"},
      {5, 5, "100.0% (5/5)"},
      {1999, 2000, "99.9% (1999/2000)"},  // 99.95 would round to 100.0
      {1, 3000, "0.1% (1/3000)"},         // 0.033.. would round to 0.0
      {0, 0, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentText(c.part, c.whole), c.text) << c.part << "/" << c.whole;
}

TEST(FailurePareto, MostFirstTiesByName) {
  std::vector<UnitRunSummary> runs = lineDay();
  // Not counted: a FAIL without a failing step, a PASS, and (in lineDay)
  // QB-D's ABORTED run at "tssi".
  runs.push_back(run("QB-G", "main", "S1", kDec13, UnitVerdict::Fail, ""));
  runs.push_back(run("QB-H", "main", "S1", kDec13, UnitVerdict::Pass, "rssi A"));
  // FAIL or ERROR first at: rssi A (QB-A, QB-E) = 2, version (QB-C) = 1,
  // tssi (QB-E's retest) = 1; the tie goes by name, tssi before version,
  // although version came first in the runs.
  std::vector<ParetoRow> rows = failurePareto(runs);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].step, "rssi A");
  EXPECT_EQ(rows[0].failures, 2);
  EXPECT_EQ(rows[1].step, "tssi");
  EXPECT_EQ(rows[1].failures, 1);
  EXPECT_EQ(rows[2].step, "version");
  EXPECT_EQ(rows[2].failures, 1);
  EXPECT_TRUE(failurePareto({}).empty());
}

TEST(UnitVerdictText, BothWays) {
  const struct {
    UnitVerdict verdict;
    const char* text;
  } cases[] = {{UnitVerdict::Pass, "PASS"},
               {UnitVerdict::Fail, "FAIL"},
               {UnitVerdict::Error, "ERROR"},
               {UnitVerdict::Aborted, "ABORTED"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(unitVerdictText(c.verdict), c.text);
    UnitVerdict back = UnitVerdict::Aborted;
    EXPECT_TRUE(parseUnitVerdict(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.verdict) << c.text;
  }
  for (const char* bad : {"", "pass", "PASSED", "PASS ", "SKIPPED"}) {
    UnitVerdict v = UnitVerdict::Fail;
    EXPECT_FALSE(parseUnitVerdict(bad, &v)) << bad;
    EXPECT_EQ(v, UnitVerdict::Fail) << bad;
  }
}

// ---------------------------------------------------------------- I-MR

TEST(ImrChart, StatisticsAndCpk) {
  // x = 10 12 11 13 14: mean 60 / 5 = 12.
  // Moving ranges 2 1 2 1: mrBar 6 / 4 = 1.5; sigma 1.5 / 1.128; 3 sigma = 4.5 / 1.128 = 3.98936...
  // UCL 12 + 3.98936 = 15.98936, LCL 8.01064: no point beyond.
  // Cpk with low 9, high 20: min(20 - 12, 12 - 9) / 3 sigma = 3 * 1.128 / 4.5 = 0.752.
  // Only high 20: 8 * 1.128 / 4.5 = 2.00533...; only low 9: 0.752.
  const std::vector<double> x = {10, 12, 11, 13, 14};
  ImrChart both = imrChart(x, 9.0, 20.0);
  EXPECT_EQ(both.n, 5u);
  ASSERT_TRUE(both.mean && both.mrBar && both.sigma && both.ucl && both.lcl && both.cpk);
  EXPECT_DOUBLE_EQ(*both.mean, 12.0);
  EXPECT_DOUBLE_EQ(*both.mrBar, 1.5);
  EXPECT_DOUBLE_EQ(*both.sigma, 1.5 / 1.128);
  EXPECT_NEAR(*both.ucl, 15.98936, 1e-5);
  EXPECT_NEAR(*both.lcl, 8.01064, 1e-5);
  EXPECT_NEAR(*both.cpk, 0.752, 1e-12);
  EXPECT_EQ(both.low, 9.0);
  EXPECT_EQ(both.high, 20.0);
  EXPECT_EQ(both.flags, std::vector<ImrFlag>(5, ImrFlag::None));

  ImrChart highOnly = imrChart(x, std::nullopt, 20.0);
  ASSERT_TRUE(highOnly.cpk);
  EXPECT_NEAR(*highOnly.cpk, 8 * 1.128 / 4.5, 1e-12);
  ImrChart lowOnly = imrChart(x, 9.0, std::nullopt);
  ASSERT_TRUE(lowOnly.cpk);
  EXPECT_NEAR(*lowOnly.cpk, 0.752, 1e-12);
  // A mean outside the limits gives a negative Cpk, not none: low 13 -> (12 - 13) * 1.128 / 4.5.
  ImrChart outside = imrChart(x, 13.0, std::nullopt);
  ASSERT_TRUE(outside.cpk);
  EXPECT_NEAR(*outside.cpk, -1.128 / 4.5, 1e-12);
}

TEST(ImrChart, StatisticsThatCannotBeComputed) {
  const struct {
    const char* name;
    std::vector<double> values;
    std::optional<double> low, high;
    bool mean, sigma, cpk;
  } cases[] = {
      {"no limits", {10, 12, 11, 13, 14}, std::nullopt, std::nullopt, true, true, false},
      {"sigma 0", {5, 5, 5}, 0.0, 10.0, true, true, false},
      {"one point", {7}, 0.0, 10.0, true, false, false},
      {"no points", {}, 0.0, 10.0, false, false, false},
      {"not a number", {1, NAN, 2}, 0.0, 10.0, false, false, false},
      {"infinite", {1, INFINITY, 2}, 0.0, 10.0, false, false, false},
  };
  for (const auto& c : cases) {
    ImrChart chart = imrChart(c.values, c.low, c.high);
    EXPECT_EQ(chart.n, c.values.size()) << c.name;
    EXPECT_EQ(chart.mean.has_value(), c.mean) << c.name;
    EXPECT_EQ(chart.sigma.has_value(), c.sigma) << c.name;
    EXPECT_EQ(chart.mrBar.has_value(), c.sigma) << c.name;
    EXPECT_EQ(chart.ucl.has_value(), c.sigma) << c.name;
    EXPECT_EQ(chart.lcl.has_value(), c.sigma) << c.name;
    EXPECT_EQ(chart.cpk.has_value(), c.cpk) << c.name;
    EXPECT_EQ(chart.flags, std::vector<ImrFlag>(c.values.size(), ImrFlag::None)) << c.name;
  }
  // sigma 0: the control limits sit on the mean and nothing is beyond them.
  ImrChart flat = imrChart({5, 5, 5}, std::nullopt, std::nullopt);
  EXPECT_EQ(flat.ucl, 5.0);
  EXPECT_EQ(flat.lcl, 5.0);
  EXPECT_EQ(imrChart({7}, std::nullopt, std::nullopt).mean, 7.0);
}

// Flags written as one character per point: '.' none, 'B' beyond, 'R' run.
std::string flagPattern(const ImrChart& chart) {
  std::string out;
  for (ImrFlag f : chart.flags) out += f == ImrFlag::Beyond ? 'B' : f == ImrFlag::Run ? 'R' : '.';
  return out;
}

std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<double> negated(std::vector<double> v) {
  for (double& x : v) x = -x;
  return v;
}

TEST(ImrChart, RunAndBeyondFlags) {
  // Every series is built around a known mean (0, 0.3 or as worked out below).
  const std::vector<double> seven = {2, 4, 2, 4, 2, 4, 2};
  const std::vector<double> eight = {2, 4, 2, 4, 2, 4, 2, 4};
  const std::vector<double> sevenHigh = {0.4, 0.5, 0.4, 0.5, 0.4, 0.5, 0.4};
  const std::vector<double> sevenLow = {0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2};
  const struct {
    const char* name;
    std::vector<double> values;
    const char* flags;
  } cases[] = {
      // 7 above, 7 below, mean 0. MRs 6 * 2 + 4 + 6 * 2 = 28, / 13 = 2.154;
      // 3 sigma = 5.73: no point beyond, no run reaches 8.
      {"runs of seven", concat({seven, negated(seven)}), ".............."},
      // 8 above, 8 below, mean 0. MRs 7 * 2 + 6 + 7 * 2 = 34, / 15 = 2.267;
      // 3 sigma = 6.03: none beyond; the 8th point of each run is flagged.
      {"runs of eight", concat({eight, negated(eight)}), ".......R.......R"},
      // 10 above, 10 below, mean 0. MRs 9 * 2 + 6 + 9 * 2 = 42, / 19 = 2.21;
      // 3 sigma = 5.88: the 8th and every later point of a run are flagged.
      {"runs of ten", concat({eight, {2, 4}, negated(eight), {-2, -4}}), ".......RRR.......RRR"},
      // 7 above, 0, 7 above, then the mirror: mean 0. MRs 4 * 12 + 2 + 2 + 4 + 2 + 2
      // = 60, / 29 = 2.069; 3 sigma = 5.50. The points on the line break both
      // 15-point stretches into runs of 7: nothing flagged.
      {"on the line", concat({seven, {0}, seven, negated(seven), {0}, negated(seven)}),
       ".............................."},
      // The same in decimal readings around 0.3: 0.3 + 3.1 + 0.3 + 3.1 + 1.1 + 0.3 + 1.1
      // = 9.3, / 31 = 0.3. The readings 0.3 equal the mean in decimal, so they
      // are on the line although the mean computed in binary comes out a last
      // digit above 0.3 (0.30000000000000004).
      {"on the line in decimals", concat({{0.3}, sevenHigh, {0.3}, sevenHigh, sevenLow, {0.3}, sevenLow}),
       "..............................."},
      // 2 4 2 4 2 4 2 14 and the mirror, mean 0. MRs 6 * 2 + 12 + 16 + 6 * 2 + 12 = 64,
      // / 15 = 4.267; sigma 3.783; 3 sigma = 11.35. 14 and -14 are both beyond and
      // both the 8th of a run: beyond wins.
      {"beyond wins", concat({{2, 4, 2, 4, 2, 4, 2, 14}, {-2, -4, -2, -4, -2, -4, -2, -14}}), ".......B.......B"},
      // 10 11 10 11 10 11 10 11 10 30: mean 124 / 10 = 12.4. MRs 8 * 1 + 20 = 28,
      // / 9 = 3.111; sigma 2.758; 3 sigma = 8.27; UCL 20.67. The first 9 lie below
      // the centre (8th and 9th flagged run), 30 is beyond.
      {"beyond alone", {10, 11, 10, 11, 10, 11, 10, 11, 10, 30}, ".......RRB"},
  };
  for (const auto& c : cases) EXPECT_EQ(flagPattern(imrChart(c.values, std::nullopt, std::nullopt)), c.flags) << c.name;
  EXPECT_STREQ(imrFlagText(ImrFlag::None), "");
  EXPECT_STREQ(imrFlagText(ImrFlag::Beyond), "beyond");
  EXPECT_STREQ(imrFlagText(ImrFlag::Run), "run");
}

TEST(ImrChart, DriftInTheLatestPoints) {
  ImrChart chart;
  chart.flags.assign(12, ImrFlag::None);
  chart.flags[3] = ImrFlag::Run;
  // The latest 8 of 12 are points 4..11: the flag at 3 is older.
  EXPECT_FALSE(flaggedInLatest(chart));
  EXPECT_TRUE(flaggedInLatest(chart, 9));
  chart.flags[11] = ImrFlag::Beyond;
  EXPECT_TRUE(flaggedInLatest(chart));
  EXPECT_FALSE(flaggedInLatest(chart, 0));
  // Fewer points than asked for: all of them are the latest.
  ImrChart shortChart;
  shortChart.flags = {ImrFlag::Beyond, ImrFlag::None};
  EXPECT_TRUE(flaggedInLatest(shortChart));
  EXPECT_FALSE(flaggedInLatest(ImrChart{}));
}

// ---------------------------------------------------------------- time texts

TEST(TimeText, ParsesEpochAndLocalDates) {
  TimeZone utc("UTC");
  const struct {
    const char* text;
    int64_t ms;
  } good[] = {
      {"0", 0},
      {"1797033600000", kDec12},
      {"2026-12-12", kDec12},
      {"2026-12-12 08:30", kDec12 + 8 * kHour + 30 * 60000},
      {"2026-12-12T08:30:15", kDec12 + 8 * kHour + 30 * 60000 + 15000},
      {"2026-12-12 23:59:59", kDec13 - 1000},
      {"2024-02-29", 1709164800000},  // divisible by 4: a leap year
      {"2000-02-29", 951782400000},   // divisible by 400: a leap year
  };
  for (const auto& c : good) {
    int64_t ms = -1;
    EXPECT_TRUE(parseTimeText(c.text, &ms)) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  const char* bad[] = {
      "",
      "yesterday",
      "-5",
      "+2026-12-12",
      " 2026-12-12",
      "2026-1-05",
      "2026-12-12 ",
      "2026-12-12 8",
      "2026-12-12 8:30",
      "2026-12-12X08:30",
      "2026-13-01",
      "2026-00-10",
      "2026-04-31",
      "2026-02-29",
      "2100-02-29",
      "1969-12-31",
      "2026-12-12 24:00",
      "2026-12-12 23:60",
      "2026-12-12 08:30:60",
      "2026-12-12 08:30:15x",
      "2026-12-12 08:30:1",
      "1234567890123456789",  // 19 digits
      "12ab",
  };
  for (const char* b : bad) {
    int64_t ms = 42;
    EXPECT_FALSE(parseTimeText(b, &ms)) << b;
    EXPECT_EQ(ms, 42) << b;
  }
}

TEST(TimeText, LocalDatesFollowTheZone) {
  {
    TimeZone utc("UTC");
    EXPECT_EQ(localDateKey(kDec12), "2026-12-12");
    EXPECT_EQ(localDateKey(kDec13 - 1), "2026-12-12");
    EXPECT_EQ(localDateKey(kDec13), "2026-12-13");
    EXPECT_EQ(localDateKey(-1), "1969-12-31");  // the millisecond before the epoch
  }
  {
    // Eight hours east of UTC (a POSIX zone text, no zone database needed):
    // local midnight of 12-12 is 16:00 UTC on 12-11.
    TimeZone east("CST-8");
    EXPECT_EQ(localDateKey(kDec12 - 8 * kHour), "2026-12-12");
    EXPECT_EQ(localDateKey(kDec12 - 8 * kHour - 1), "2026-12-11");
    int64_t ms = 0;
    ASSERT_TRUE(parseTimeText("2026-12-12", &ms));
    EXPECT_EQ(ms, kDec12 - 8 * kHour);
    // Days group by the local date: 23:00 UTC on 12-11 and 01:00 UTC on 12-12
    // are 07:00 and 09:00 local on 12-12, one day here.
    std::vector<UnitRunSummary> runs = {run("QB-1", "main", "S1", kDec12 - 1 * kHour, UnitVerdict::Fail, "tssi"),
                                        run("QB-1", "main", "S1", kDec12 + 1 * kHour, UnitVerdict::Pass)};
    expectRows(unitYield(runs, YieldGroup::Day), {{"2026-12-12", 1, 0, 1}}, "east");
  }
}

}  // namespace
