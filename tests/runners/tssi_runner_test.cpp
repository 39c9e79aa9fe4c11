// The TSSI calibration's steps with literal inputs and outputs (open-loop
// bracketing and stepping, closed-loop steps A and B, the control-change
// comparison, the output check, the averaging, the statistics parser, the
// stability test on an injected clock), and the task driven tick by tick
// against the simulated analyzer: the change limit, the observation limit,
// and the channel-power variant's set-up and neighbour rules.
#include "runners/tssi_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runners/runner_link.h"
#include "runners/signal_analyzer_fixture.h"
#include "runners/tssi_chp_runner.h"

namespace {

// A runner record set up for the pure steps: 20 dBm expected, minimum DBC
// -31, ranges 1.0/1.0 (A) and 1.5/1.5 (B), windows 5 (open), 10 (closed),
// 8 (average).
struct StepRunner {
  // The runner is heap-allocated and initialised with no analyzer, because the step functions read
  // only its fields. The fields set below replace what initTssiRunner took from the configuration.
  StepRunner() : runner(std::make_unique<TssiRunner>()) {
    initFabConfig(&config);
    // closeMaxGain becomes the max_rf of a proposal that switches to closed loop. codeAmend is
    // added to the first code taken from the statistics: 406 + 3 = 409.
    config.tssi.closeMaxGain = 2;
    config.tssi.codeAmend = 3;
    initTssiRunner(runner.get(), nullptr, &config);
    TssiRunner* r = runner.get();
    r->expect = 20;
    r->minDbc = -31;
    r->openObserveCount = 5;
    r->observeWindow = 10;
    r->averageWindow = 8;
    r->rangeA[0] = r->rangeA[1] = 1.0f;
    r->rangeB[0] = r->rangeB[1] = 1.5f;
  }
  // count observations of the given carrier and upper channel (lower 1 dB
  // below), each with the neighbours unless told otherwise.
  void observe(int count, float carrier, float upper = -45, int code = 0, bool neighbours = true) {
    // Appends at observeCount, so calls accumulate into one history. The lower value is always one
    // below the upper.
    for (int i = 0; i < count; ++i) {
      runner->observations[runner->observeCount++] = {carrier, upper - 1, upper, code, neighbours};
    }
  }
  TssiRunner* operator->() { return runner.get(); }

  FabConfig config;
  std::unique_ptr<TssiRunner> runner;
};

// ---- open loop -------------------------------------------------------------

struct OpenCase {
  const char* name;
  // A candidate is {max_rf at the time, deltaP}. An empty candidate is all zero.
  TssiCandidate raise, lower;  // before the step
  float carrier;               // of the five observations
  int32_t maxRf;               // after the step
  TssiCandidate raiseAfter, lowerAfter;
  bool closes;  // proposal switched to closed loop with init_gain = maxRf
  const char* logLine;
};

// deltaP is 20 minus the carrier. The log prints max_rf in hex: 17 shows as 11, 21 as 15, 22 as
// 16, 13 as 0d and 20 as 14. A positive deltaP lowers max_rf, which the log calls raising power;
// 2.6 gives 20 to 17. A deltaP of 0 or below raises max_rf by one. When a raise and a lower
// candidate both exist, the nearer |deltaP| is chosen, with a tie going to the raise. Choosing
// closes the loop at that candidate's max_rf, but the pair 0.9/-1.0 does not close.
TEST(TssiOpenLoop, BracketsAndSteps) {
  const OpenCase cases[] = {
      {"deltaP 2.6 lowers max_rf by 3",
       {},
       {},
       17.4f,
       17,
       {20, 2.6f},
       {},
       false,
       "raise power in open loop, maxGain=11"},
      {"deltaP -0.4 raises max_rf by 1",
       {},
       {},
       20.4f,
       21,
       {},
       {20, -0.4f},
       false,
       "lower power in open loop, maxGain=15"},
      {"deltaP 0 raises max_rf by 1 and is a lower candidate",
       {},
       {},
       20.0f,
       21,
       {},
       {20, 0.0f},
       false,
       "deltaP=0.000000 lower power in open loop, maxGain=15"},
      {"a smaller positive deltaP replaces the raise candidate",
       {14, 1.2f},
       {},
       19.5f,
       19,
       {20, 0.5f},
       {},
       false,
       "raise power in open loop"},
      {"a larger positive deltaP keeps it", {14, 0.4f}, {}, 19.5f, 19, {14, 0.4f}, {}, false, "raise power"},
      {"a higher non-positive deltaP replaces the lower candidate",
       {},
       {12, -0.8f},
       20.3f,
       21,
       {},
       {20, -0.3f},
       false,
       "lower power"},
      {"equal distance 0.6/-0.6 chooses the raise candidate",
       {13, 0.6f},
       {},
       20.6f,
       13,
       {13, 0.6f},
       {20, -0.6f},
       true,
       "among (0d 0.60) (14 -0.60) choose 0d"},
      {"the nearer lower candidate is chosen",
       {13, 0.45f},
       {},
       20.3f,
       20,
       {13, 0.45f},
       {20, -0.3f},
       true,
       "among (0d 0.45) (14 -0.30) choose 14"},
      {"0.9 and -1.0 do not close the loop",
       {13, 0.9f},
       {},
       21.0f,
       22,
       {13, 0.9f},
       {20, -1.0f},
       false,
       "lower power in open loop, maxGain=16"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunner r;
    r->path = 'A';
    // TxControl fields are {open, max_rf, init_gain, ref_code, a_gain, b_gain}. This one is open
    // loop with max_rf 20.
    r->control = {1, 20, 0, 0, 11, 11};
    r->raiseCandidate = c.raise;
    r->lowerCandidate = c.lower;
    r.observe(5, c.carrier);
    TxControl proposal = r->control;
    ConsoleCapture console;
    adjustOpenPathA(r.runner.get(), &proposal);
    std::string out = console.text();
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
    EXPECT_EQ(r->raiseCandidate.max_rf, c.raiseAfter.max_rf);
    EXPECT_NEAR(r->raiseCandidate.deltaP, c.raiseAfter.deltaP, 1e-5);
    EXPECT_EQ(r->lowerCandidate.max_rf, c.lowerAfter.max_rf);
    EXPECT_NEAR(r->lowerCandidate.deltaP, c.lowerAfter.deltaP, 1e-5);
    // On closing, the proposal keeps the chosen max_rf as init_gain, takes closeMaxGain as max_rf
    // and clears ref_code.
    if (c.closes) {
      EXPECT_EQ(proposal.open, 0);
      EXPECT_EQ(proposal.init_gain, c.maxRf);
      EXPECT_EQ(proposal.max_rf, 2);  // closeMaxGain
      EXPECT_EQ(proposal.ref_code, 0);
      EXPECT_TRUE(r->closedLoop);
      EXPECT_NE(out.find("change to close loop, maxGain=5 initGain="), std::string::npos);
    } else {
      EXPECT_EQ(proposal.open, 1);
      EXPECT_EQ(proposal.max_rf, c.maxRf);
      EXPECT_FALSE(r->closedLoop);
    }
  }
}

TEST(TssiOpenLoop, WaitsForItsObservationsAndRefusesPathB) {
  StepRunner r;
  r->path = 'A';
  r->control = {1, 20, 0, 0, 11, 11};
  r.observe(4, 10.0f);
  TxControl proposal = r->control;
  adjustOpenPathA(r.runner.get(), &proposal);
  // With fewer than openObserveCount (5) observations, the proposal is left untouched.
  EXPECT_EQ(proposal.max_rf, 20);  // four of five: no step
  r.observe(1, 10.0f);
  r->path = 'B';
  ConsoleCapture console;
  adjustOpenPathA(r.runner.get(), &proposal);
  // The open-loop step is for path A only. On path B it logs FATAL and leaves the proposal as it
  // was.
  EXPECT_NE(console.text().find("  FATAL: adjust close path with open method"), std::string::npos);
  EXPECT_EQ(proposal.max_rf, 20);
}

// ---- the control change ----------------------------------------------------

TEST(TssiControl, ChangedComparesWhatTheLoopUses) {
  // In open loop, init_gain and ref_code are not compared, so changing only those is no change. In
  // closed loop every field counts, and flipping the open flag always counts.
  const TxControl open = {1, 20, 0, 0, 11, 11};
  const TxControl closed = {0, 2, 12, 400, 11, 11};
  const struct {
    const char* name;
    TxControl current, proposal;
    bool changed;
  } cases[] = {
      {"same open", open, open, false},
      {"open: init_gain only", open, {1, 20, 7, 0, 11, 11}, false},
      {"open: ref_code only", open, {1, 20, 0, 99, 11, 11}, false},
      {"open: max_rf", open, {1, 19, 0, 0, 11, 11}, true},
      {"open: a_gain", open, {1, 20, 0, 0, 12, 11}, true},
      {"open: b_gain", open, {1, 20, 0, 0, 11, 10}, true},
      {"open to closed", open, {0, 20, 0, 0, 11, 11}, true},
      {"same closed", closed, closed, false},
      {"closed: init_gain", closed, {0, 2, 13, 400, 11, 11}, true},
      {"closed: ref_code", closed, {0, 2, 12, 405, 11, 11}, true},
      {"closed: b_gain", closed, {0, 2, 12, 400, 11, 12}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isControlChanged(&c.current, &c.proposal), c.changed) << c.name;
  }
}

// ---- closed loop A ---------------------------------------------------------

struct CloseACase {
  const char* name;
  float carrier;
  float upper;
  int32_t refCode;  // after (before: 400)
  int32_t drift;    // after (before: 0)
  const char* logLine;
};

// Rules are tried in order, and a code step is 5. An upper above the -31 limit (deltaC < 0) lowers
// the code first: 395 logs as 018b. A small margin of 0.2 holds. Beyond that, a deltaP past rangeA
// 1.0 steps the code and moves drift by one: -1.5 lowers, and 1.5 raises to 405 (0195). A deltaP
// of exactly 1.0 is inside the range.
TEST(TssiClosedLoopA, OneRuleInOrder) {
  // deltaP = 20 - carrier, deltaC = -31 - upper.
  const CloseACase cases[] = {
      {"upper over its limit lowers the code", 18.0f, -30.5f, 395, 0, "lower power to repair dbc, code=018b"},
      {"deltaC 0.2 holds", 18.0f, -31.2f, 400, 0, "no action due to deltaC"},
      {"too high with margin lowers", 21.5f, -40.0f, 395, -1, "lower power with good dbc, code=018b"},
      {"too low with margin raises", 18.5f, -40.0f, 405, 1, "raise power within dbc margin, code=0195"},
      {"in range holds", 19.2f, -40.0f, 400, 0, "no action due to deltaP"},
      {"exactly the low limit holds", 19.0f, -40.0f, 400, 0, "no action due to deltaP"},
  };
  for (const CloseACase& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunner r;
    r->path = 'A';
    r->control = {0, 2, 12, 400, 11, 11};
    r.observe(10, c.carrier, c.upper, 400);
    TxControl proposal = r->control;
    ConsoleCapture console;
    // The last argument is not taken as the code here: with ref_code already 400, the result
    // follows the rules only.
    adjustClosePathA(r.runner.get(), &proposal, 400);
    std::string out = console.text();
    EXPECT_EQ(proposal.ref_code, c.refCode);
    EXPECT_EQ(r->drift, c.drift);
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
  }
}

// With ref_code 0 the code is seeded from the observations. The first positive code is at index 2
// (406), so the later 999 at index 5 is neither taken nor averaged in.
TEST(TssiClosedLoopA, FirstCodeComesFromTheFirstPositiveSar) {
  StepRunner r;
  r->path = 'A';
  r->control = {0, 2, 12, 0, 11, 11};
  r.observe(2, 20.3f, -45, 0);
  r.observe(8, 20.3f, -45, 406);
  r->observations[5].code = 999;
  TxControl proposal = r->control;
  ConsoleCapture console;
  adjustClosePathA(r.runner.get(), &proposal, 410);
  std::string out = console.text();
  EXPECT_EQ(proposal.ref_code, 409);  // 406 + codeAmend 3
  EXPECT_NE(out.find("  calculate init code = 406\n"), std::string::npos) << out;
  EXPECT_NE(out.find("       first observe: apply sar to code: amend=3 final=409\n"), std::string::npos);
}

// A code at the end of 32 bits (an absurd sar_avg and its amendment) stays
// there when the next step would carry it past.
TEST(TssiClosedLoopA, CodeStepsSaturateAt32Bits) {
  // A raise of 5 from INT32_MAX - 2 and a lowering of 5 from INT32_MIN + 3 both clamp at the
  // 32-bit limits instead of wrapping.
  struct Case {
    const char* name;
    int32_t before;
    float carrier;
    float upper;
    int32_t after;
  } cases[] = {
      {"raise at the top", INT32_MAX, 18.5f, -40.0f, INT32_MAX},
      {"raise just below the top", INT32_MAX - 2, 18.5f, -40.0f, INT32_MAX},
      {"lower for margin at the bottom", INT32_MIN, 18.0f, -30.5f, INT32_MIN},
      {"lower with margin at the bottom", INT32_MIN + 3, 21.5f, -40.0f, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunner r;
    r->path = 'A';
    r->control = {0, 2, 12, c.before, 11, 11};
    r.observe(10, c.carrier, c.upper, 400);
    TxControl proposal = r->control;
    ConsoleCapture console;
    adjustClosePathA(r.runner.get(), &proposal, 400);
    console.text();
    EXPECT_EQ(proposal.ref_code, c.after);
  }
}

TEST(TssiClosedLoopA, DriftBeyondFourWarnsOnly) {
  StepRunner r;
  r->path = 'A';
  r->control = {0, 2, 12, 400, 11, 11};
  // With drift already 4, one more raise (deltaP 2, deltaC 9) takes it to 5. That only logs the
  // non-convergence error; the code still steps to 405.
  r->drift = 4;
  r.observe(10, 18.0f, -40.0f, 400);
  TxControl proposal = r->control;
  ConsoleCapture console;
  adjustClosePathA(r.runner.get(), &proposal, 400);
  EXPECT_EQ(proposal.ref_code, 405);
  EXPECT_EQ(r->drift, 5);
  EXPECT_NE(console.text().find("  ERR: code control is NOT convergent!!! - deltaP=2.000000 deltaC=9.000000\n"),
            std::string::npos);
}

// ---- closed loop B ---------------------------------------------------------

struct CloseBCase {
  const char* name;
  int32_t gainB;  // before
  float carrier;
  float upper;
  bool repairDbc;
  int32_t gainAfter;
  const char* logLine;
};

TEST(TssiClosedLoopB, GainMovesByOneWithinThreeToThirteen) {
  const CloseBCase cases[] = {
      {"upper over its limit lowers", 8, 18.0f, -30.0f, true, 7, "lower power to repair dbc, gainA=0b"},
      {"at the bottom it cannot", 3, 18.0f, -30.0f, true, 3, "lower power to repair dbc, reach bottom, gainA=0b"},
      {"without the repair rule an over-limit upper is not weighed", 8, 18.0f, -30.0f, false, 8,
       "no action due to insufficient deltaC"},
      {"too high lowers", 8, 21.6f, -40.0f, true, 7, "lower power with good dbc, gainA=07"},
      {"too high at the bottom", 3, 21.6f, -40.0f, true, 3, "lower power with good dbc, reach bottom, gainA=03"},
      {"deltaC exactly 3.0 raises", 8, 18.0f, -34.0f, true, 9, "raise power within dbc margin, gainA=09"},
      {"deltaC under 3.0 holds", 8, 18.0f, -33.9f, true, 8, "no action due to insufficient deltaC"},
      {"at the top it cannot raise", 13, 18.0f, -40.0f, true, 13, "raise power within dbc margin, reach top, gainA=0d"},
      {"in range holds", 8, 19.0f, -40.0f, true, 8, "no action due to deltaP"},
  };
  for (const CloseBCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunner r;
    r->path = 'B';
    r->control = {0, 2, 12, 400, 11, c.gainB};
    // Path B averages over a window of 8 here, so eight observations are a full window.
    r->observeWindow = 8;
    r.observe(8, c.carrier, c.upper);
    TxControl proposal = r->control;
    ConsoleCapture console;
    adjustClosePathB(r.runner.get(), &proposal, c.repairDbc);
    std::string out = console.text();
    EXPECT_EQ(proposal.b_gain, c.gainAfter);
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
  }
}

// The raise weighs the margin, so an average without neighbours asks for
// them instead of deciding; a lowering does not need them.
TEST(TssiClosedLoopB, RaiseWithoutNeighboursAsksForThem) {
  StepRunner r;
  r->path = 'B';
  r->control = {0, 2, 12, 400, 11, 8};
  r->observeWindow = 8;
  // Eight observations without neighbours and a carrier of 18 (deltaP 2) want a raise. The raise
  // cannot weigh deltaC, so the gain stays and wantNeighbours is set.
  r.observe(8, 18.0f, 0, 0, false);
  TxControl proposal = r->control;
  adjustClosePathB(r.runner.get(), &proposal, false);
  EXPECT_EQ(proposal.b_gain, 8);
  EXPECT_TRUE(r->wantNeighbours);

  r->wantNeighbours = false;
  // The neighbour average is taken only from this one observation. Its deltaC of 9 allows the
  // raise to 9, and wantNeighbours is not set again.
  r.observe(1, 18.0f, -40.0f);  // newest with neighbours: deltaC 9
  adjustClosePathB(r.runner.get(), &proposal, false);
  EXPECT_EQ(proposal.b_gain, 9);
  EXPECT_FALSE(r->wantNeighbours);

  StepRunner high;
  high->path = 'B';
  high->control = {0, 2, 12, 400, 11, 8};
  high->observeWindow = 8;
  // A carrier of 22 (deltaP -2) lowers the gain to 7 with no neighbours, because a lowering does
  // not weigh the margin.
  high.observe(8, 22.0f, 0, 0, false);
  proposal = high->control;
  adjustClosePathB(high.runner.get(), &proposal, false);
  EXPECT_EQ(proposal.b_gain, 7);
  EXPECT_FALSE(high->wantNeighbours);
}

// ---- averaging, output check, statistics, stability -----------------------

TEST(TssiAveraging, OnlyObservationsOfThisWindow) {
  // The second argument is a minimum count: 4 fails with three present and 3 passes. The average
  // then covers at most averageWindow (8) of the newest observations.
  StepRunner r;
  // A slot from an earlier setting beyond observeCount must never count.
  r->observations[3] = {99.0f, 99.0f, 99.0f, 0, true};
  r.observe(3, 10.0f, -40.0f);
  TssiAverage a{};
  EXPECT_FALSE(getEffectObserve(r.runner.get(), 4, &a));
  ASSERT_TRUE(getEffectObserve(r.runner.get(), 3, &a));  // window 8 over 3 present
  EXPECT_FLOAT_EQ(a.carrier, 10.0f);
  EXPECT_FLOAT_EQ(a.upper, -40.0f);
  EXPECT_FLOAT_EQ(a.lower, -41.0f);
  // With more than the window, the latest eight.
  r.observe(8, 12.0f, -44.0f);
  ASSERT_TRUE(getEffectObserve(r.runner.get(), 10, &a));
  EXPECT_FLOAT_EQ(a.carrier, 12.0f);
  // Neighbour values come only from the observations that measured them.
  r.observe(2, 14.0f, 0, 0, false);
  ASSERT_TRUE(getEffectObserve(r.runner.get(), 10, &a));
  // Of the newest eight, six carry neighbours at -44. The carrier averages all eight, but the
  // upper averages only those six.
  EXPECT_FLOAT_EQ(a.carrier, (6 * 12.0f + 2 * 14.0f) / 8);
  EXPECT_TRUE(a.hasNeighbours);
  EXPECT_FLOAT_EQ(a.upper, -44.0f);
  r.observe(8, 14.0f, 0, 0, false);
  ASSERT_TRUE(getEffectObserve(r.runner.get(), 10, &a));
  EXPECT_FALSE(a.hasNeighbours);
}

// The range is {allowed shortfall, allowed excess} against deltaP = 20 - carrier. A carrier of
// 18.5 gives 1.5 and passes, and 18.4 gives 1.6 and fails. A carrier of 20.5 gives -0.5 and
// passes, and 20.6 fails.
TEST(TssiOutputCheck, RangeIsShortfallThenExcess) {
  const struct {
    float carrier;
    bool passes;
    const char* logLine;
  } cases[] = {
      {18.5f, true, "deltaP=1.500000 is in range [1.500000, 0.500000]"},
      {18.4f, false, "is out of range [1.500000, 0.500000]"},
      {20.5f, true, "deltaP=-0.500000 is in range"},
      {20.6f, false, "is out of range"},
  };
  for (const auto& c : cases) {
    StepRunner r;
    r->path = 'B';
    r.observe(10, c.carrier);
    const float range[2] = {1.5f, 0.5f};
    ConsoleCapture console;
    EXPECT_EQ(checkPathOutput(r.runner.get(), range), c.passes) << c.carrier;
    EXPECT_NE(console.text().find(c.logLine), std::string::npos) << c.carrier;
  }
  StepRunner none;  // no average: passes
  const float range[2] = {0, 0};
  EXPECT_TRUE(checkPathOutput(none.runner.get(), range));
}

// sar10, sar_avg, bb_ag and rf_ag must all be present as numbers, and extra keys are allowed.
// Without rf_ag the parse fails but sar_avg already holds 406. A quoted sar_avg fails and leaves
// -99999. A literal -99999 is refused as well.
TEST(TssiStatistics, ParsesAllFourKeys) {
  const struct {
    const char* json;
    bool ok;
    int32_t sar;
  } cases[] = {
      {"{\"sar10\":1,\"sar_avg\":406,\"bb_ag\":3,\"rf_ag\":4}", true, 406},
      {"{\"sar10\":1,\"sar_avg\":-5,\"bb_ag\":3,\"rf_ag\":4,\"x\":9}", true, -5},
      {"{\"sar10\":1,\"sar_avg\":406,\"bb_ag\":3}", false, 406},
      {"{\"sar10\":1,\"sar_avg\":\"406\",\"bb_ag\":3,\"rf_ag\":4}", false, -99999},
      {"{\"sar10\":1,\"sar_avg\":-99999,\"bb_ag\":3,\"rf_ag\":4}", false, -99999},
      {"sar=1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    TxObserve observe{};
    EXPECT_EQ(parseTxObserve(c.json, &observe), c.ok) << c.json;
    // sar_avg is compared only when the parse succeeded or the case gives a nonzero value. For the
    // non-JSON and empty texts it is not checked.
    if (c.ok || c.sar != 0) {
      EXPECT_EQ(observe.sar_avg, c.sar) << c.json;
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The injected clock returns gNow. Tests move time by changing gNow instead of waiting.
int64_t gNow = 0;
int64_t testClock() { return gNow; }

// Stability needs more than observeWindow (10) observations, a closed loop, and at least 5000 ms
// since measureStart. At 1004999 the time is short by 1 ms.
TEST(TssiStability, HeldLongerThanTheWindowAndFiveSeconds) {
  StepRunner r;
  r->path = 'A';
  r->freq = 5180;
  r->closedLoop = true;
  r->measureStart = 1000000;
  r.observe(10, 19.5f, -46.0f);
  EXPECT_FALSE(isTssiStable(r.runner.get(), 1005000));  // 10 observations, not more
  r.observe(1, 19.5f, -46.0f);
  EXPECT_FALSE(isTssiStable(r.runner.get(), 1004999));
  ASSERT_TRUE(isTssiStable(r.runner.get(), 1005000));
  EXPECT_FLOAT_EQ(r->snapshot.carrier, 19.5f);
  EXPECT_FLOAT_EQ(r->snapshot.upper, -46.0f);
  EXPECT_FLOAT_EQ(r->snapshot.lower, -47.0f);
  // The snapshot keeps the averaged values and which path they belong to for the reply.
  EXPECT_TRUE(r->snapshot.pathA);
  r->closedLoop = false;
  EXPECT_FALSE(isTssiStable(r.runner.get(), 1005000));
}

// ---- the task, tick by tick ------------------------------------------------

class TssiRunnerTest : public SignalAnalyzerTest {
 protected:
  void SetUp() override {
    SignalAnalyzerTest::SetUp();
    if (HasFatalFailure()) return;
    config_.tssi.rangeA[0] = config_.tssi.rangeA[1] = 1.0f;
    config_.tssi.rangeB[0] = config_.tssi.rangeB[1] = 1.5f;
    // The task log goes into the bench directory so tests can read it back.
    copyText(config_.logDir, bench_.dir().c_str());
    runner_ = std::make_unique<TssiRunner>();
    // The clock is fixed before any task starts, so log timestamps and stability times are
    // predictable.
    gNow = 1700000000000;
    setClockSource(testClock);
  }
  void TearDown() override {
    // The log is closed while the injected clock is still installed.
    if (runner_ != nullptr) closeRunnerLog(head());
    setClockSource(nullptr);
    SignalAnalyzerTest::TearDown();
  }
  RunnerHead* head() { return &runner_->head; }
  void startB(bool channelPower, int gainB = 11) {
    if (channelPower) {
      initTssiChPRunner(runner_.get(), &analyzer_, &config_);
      // The arguments are freq 5180, expect 20, max_rf 2, the 2.5 analyzer gain (sent as
      // CORR:SA:GAIN -2.5), minimum DBC -31, init_gain 12, ref_code 400, a_gain 11 and gainB. The
      // first TX request carries the same values.
      startTssiChPBRunner(runner_.get(), "t1", device_->target(), 5180, 20, 2, 2.5f, -31, 12, 400, 11, gainB);
    } else {
      initTssiRunner(runner_.get(), &analyzer_, &config_);
      startTssiBRunner(runner_.get(), "t1", device_->target(), 5180, 20, 2, 2.5f, -31, 12, 400, 11, gainB);
    }
  }
  // One closed-loop round: the settling ticks, the query, the statistics.
  void observeOnce(int sar = 400) {
    // After the closed-loop request is acknowledged, each observation waits 10 ticks and queries
    // the statistics on the 11th.
    tick(head(), 11);
    ASSERT_EQ(head()->status, TSSI_QUERY_SENT);
    std::string stats = "VALUE:{\"sar10\":1,\"sar_avg\":" + std::to_string(sar) + ",\"bb_ag\":3,\"rf_ag\":4}";
    answer(head(), stats.c_str());
  }

  std::unique_ptr<TssiRunner> runner_;
};

// A device whose output never moves: the 61st control change ends the task
// with -17 after "test_stop", 61 TX requests in all.
TEST_F(TssiRunnerTest, SixtyChangesAtMost) {
  // A carrier of -10 never comes near 20, so the open loop keeps stepping. Each round acknowledges
  // the TX request and lets up to five measurements of 11 ticks run until a new request goes out.
  startAnalyzer("\"acp\": \"-10.00,-50.00,-51.00\"");
  initTssiRunner(runner_.get(), &analyzer_, &config_);
  startTssiARunner(runner_.get(), "t1", device_->target(), 5180, 20, 2.5f, -31);
  tick(head());
  int requests = 0;
  for (int round = 0; round < 70 && head()->status != TSSI_STOP_SENT; ++round) {
    ASSERT_EQ(head()->status, TSSI_OPEN_SENT);
    answer(head(), "OK");
    for (int i = 0; i < 5 && head()->status == TSSI_OPEN_MEASURE; ++i) tick(head(), 11);
  }
  for (const std::string& op : device_->sent()) {
    if (op.rfind("test_run_tssi ctrl=open&", 0) == 0) ++requests;
    // The open loop never asks for the device statistics; only closed-loop rounds send
    // test_get_tssi.
    EXPECT_NE(op, "test_get_tssi");
  }
  EXPECT_EQ(requests, 61);
  ASSERT_EQ(head()->status, TSSI_STOP_SENT);
  EXPECT_EQ(runner_->txRequests, 61);
  // Waits in status 6 for the stop's answer (or its 300 ticks).
  EXPECT_EQ(tick(head(), 300), 0);
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), -17);
  EXPECT_STREQ(head()->reply, "t1 ERR 设备操作次数过多！配置错误导致不收敛？");
}

TEST_F(TssiRunnerTest, ObservationLimitStopsTheTask) {
  startAnalyzer("\"acp\": \"19.00,-50.00,-51.00\"");
  startB(false);
  tick(head());
  EXPECT_EQ(
      device_->sent(),
      Texts{"test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=400&init_gain=12&a_gain=11&b_gain=11"});
  answer(head(), "OK");
  // Setting the count to the limit makes the next reading the last allowed. Its query still goes
  // out, and then the stop follows instead of another round.
  runner_->observeCount = kTssiMaxObservations;
  observeOnce();
  EXPECT_EQ(head()->status, TSSI_STOP_SENT);
  EXPECT_EQ(device_->sent(), (Texts{"test_get_tssi", "test_stop"}));
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), -16);
  EXPECT_STREQ(head()->reply, "t1 ERR 测量时间过长！");
}

// An analyzer with no result answers 9.91E37: the first such reading of the
// open loop is a failed read, so no control is stepped from it, and the task
// ends with the stop like any other failed read.
TEST_F(TssiRunnerTest, NoResultFromTheAnalyzerIsAFailedRead) {
  startAnalyzer("\"acp\": \"9.91E37,-50.00,-51.00\"");
  initTssiRunner(runner_.get(), &analyzer_, &config_);
  startTssiARunner(runner_.get(), "t1", device_->target(), 5180, 20, 2.5f, -31);
  tick(head());
  answer(head(), "OK");
  tick(head(), 11);
  ASSERT_EQ(head()->status, TSSI_STOP_SENT);
  // The failed read added no observation.
  EXPECT_EQ(runner_->observeCount, 0);
  EXPECT_EQ(device_->sent(), (Texts{"test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=11&b_gain=11", "test_stop"}));
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), -14);
  EXPECT_STREQ(head()->reply, "t1 ERR query AC Power failed");
}

// Path B held in range for its window and 5 s on the injected clock; the
// reply is the eight fields with the trailing blank, and the numbers are
// recorded for the station's results.
TEST_F(TssiRunnerTest, PathBSucceedsOnTheInjectedClock) {
  // The carrier of 19.25 is a deltaP of 0.75, inside rangeB 1.5, and the neighbours are well under
  // -31, so no control change follows.
  startAnalyzer("\"acp\": \"19.25,-47.50,-46.50\"");
  startB(false);
  tick(head());
  answer(head(), "OK");
  for (int i = 0; i < 9; ++i) observeOnce();
  // Nine observations already exceed the window of 8, but no time has passed on the injected
  // clock, so the task keeps settling.
  EXPECT_EQ(head()->status, TSSI_SETTLING);  // 9 > 8 observations, but 0 s
  gNow += 5000;
  observeOnce();
  ASSERT_EQ(head()->status, TSSI_STOP_SENT);
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), 1);
  // The first six fields are expect, max_rf, init_gain, ref_code, a_gain and b_gain, followed by
  // the two neighbour values.
  EXPECT_STREQ(head()->reply, "t1 OK 20 2 12 400 11 11 -47.500000 -46.500000 ");
  ASSERT_EQ(head()->measurementCount, 9);
  EXPECT_STREQ(head()->measurements[3].name, "refCode");
  EXPECT_DOUBLE_EQ(head()->measurements[3].value, 400);
  closeRunnerLog(head());
  std::string log = readFile(bench_.path("t1.log"));
  EXPECT_NE(log.find(": signal analyzer is stablized at 11, stop test!\n"), std::string::npos) << log;
}

// Channel power, path B starting 1.6 dB short: the readings carry no
// neighbours until the raise needs the margin, the next reading measures
// them, and the gain rises.
TEST_F(TssiRunnerTest, ChannelPowerPathBMeasuresNeighboursWhenTheRaiseNeedsThem) {
  // A carrier of 18.40 is a deltaP of 1.6, past rangeB 1.5, so a raise is wanted. Neighbours are
  // fetched 40 MHz either side only once the raise asks for them.
  startAnalyzer("\"chpower\": {\"5180\": \"18.40\", \"5140\": \"-27.0\", \"5220\": \"-26.0\"}");
  startB(true);
  EXPECT_EQ(CHPOWER_INT, 0);
  tick(head());
  answer(head(), "OK");
  for (int i = 0; i < 8; ++i) observeOnce();
  EXPECT_TRUE(runner_->wantNeighbours);
  EXPECT_EQ(runner_->control.b_gain, 11);
  EXPECT_EQ(CHPOWER_INT, 1);
  bench_.clearRecords();
  observeOnce();
  EXPECT_EQ(analyzerCommands(), (Lines{":FREQuency:CENTer 5180 MHz", ":FETCH:CHPower?", ":FREQuency:CENTer 5140 MHz",
                                       ":FETCH:CHPower?", ":FREQuency:CENTer 5220 MHz", ":FETCH:CHPower?"}));
  // The upper figure is the 5220 reading minus the carrier: -26.0 - 18.4 = -44.4.
  EXPECT_EQ(runner_->control.b_gain, 12);  // deltaC = -31 - (-44.4) = 13.4
  // The gain change produces a new closed-loop TX request, so the task is back waiting for its
  // acknowledgement.
  EXPECT_EQ(head()->status, TSSI_CLOSE_SENT);
  EXPECT_EQ(IS_STABLE, 0);
}

// The channel-power interface is set up once per process, not again after
// the analyzer session was closed; a failed set-up in the open loop fails
// the task at once with the stop sent.
TEST_F(TssiRunnerTest, ChannelPowerSetUpOnceAndItsFailureEndsTheOpenLoop) {
  startAnalyzer("\"chpower\": \"14.00\"");
  initTssiChPRunner(runner_.get(), &analyzer_, &config_);
  startTssiChPARunner(runner_.get(), "t1", device_->target(), 5180, 20, 2.5f, -31);
  tick(head());
  answer(head(), "OK");
  tick(head(), 11);
  // The first channel-power measurement did the set-up and marked it done.
  EXPECT_EQ(CHPOWER_INT, 1);
  closeAnalyzer(&analyzer_);
  bench_.clearRecords();
  startTssiChPARunner(runner_.get(), "t2", device_->target(), 5180, 20, 2.5f, -31);
  tick(head());
  answer(head(), "OK");
  tick(head(), 11);
  // After reopening, the session's own set-up commands are sent again. The MEASure:CHPower set-up,
  // which the third scenario shows to be a separate command, is not repeated.
  EXPECT_EQ(analyzerCommands(), (Lines{"INST:SEL SA", "FREQ:CENT 5180MHz", "CORR:SA:GAIN -2.500000",
                                       ":FREQuency:CENTer 5180 MHz", ":FETCH:CHPower?"}));

  closeAnalyzer(&analyzer_);
  startAnalyzer(faultOn("MEASure:CHPower:CHPower?", "write", "garbage"));
  // Initialising again clears the done mark, so this task attempts the set-up and meets the
  // injected fault.
  initTssiChPRunner(runner_.get(), &analyzer_, &config_);  // a fresh process
  startTssiChPARunner(runner_.get(), "t3", device_->target(), 5180, 20, 2.5f, -31);
  device_->sent();
  tick(head());
  answer(head(), "OK");
  tick(head(), 11);
  EXPECT_EQ(head()->status, TSSI_STOP_SENT);
  EXPECT_EQ(device_->sent(), (Texts{"test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=11&b_gain=11", "test_stop"}));
  // The failed set-up leaves the mark cleared, so a later task would try the set-up again.
  EXPECT_EQ(CHPOWER_INT, 0);
  answer(head(), "OK");
  EXPECT_EQ(tick(head()), -14);
  EXPECT_STREQ(head()->reply, "t3 ERR query AC Power failed");
}

}  // namespace
