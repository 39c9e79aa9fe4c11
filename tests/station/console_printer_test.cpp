// The console's step lines, as an operator reads them: the lines below are
// written by hand from the layout (phase, index, name padded to line up the
// outcomes, seconds, values with unit and limits, the reason), never taken
// from the printer's own output.
#include "console_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using station::AttemptResult;
using station::Phase;
using station::StepOutcome;
using station::ValueResult;

AttemptResult attempt(Phase phase, int index, const std::string& name, StepOutcome outcome, int number,
                      int64_t milliseconds, const std::string& reason) {
  AttemptResult a;
  a.phase = phase;
  a.index = index;
  a.name = name;
  a.outcome = outcome;
  a.attempt = number;
  a.startedMs = 1700000000000;
  a.endedMs = a.startedMs + milliseconds;
  a.reason = reason;
  return a;
}

ValueResult value(const std::string& name, double v, const char* unit, const double* low, const double* high,
                  bool pass) {
  ValueResult r;
  r.name = name;
  r.value = v;
  r.hasUnit = unit != nullptr;
  r.unit = unit != nullptr ? unit : "";
  r.hasLow = low != nullptr;
  r.low = low != nullptr ? *low : 0;
  r.hasHigh = high != nullptr;
  r.high = high != nullptr ? *high : 0;
  r.pass = pass;
  return r;
}

struct StepCase {
  int retries;
  std::vector<AttemptResult> attempts;
  const char* lines;
};

TEST(ConsolePrinter, OneLinePerAttemptInTheOperatorsLayout) {
  const double minus6 = -6, plus6 = 6, max45 = 45;
  AttemptResult failed =
      attempt(Phase::Unit, 3, "rssi A", StepOutcome::Fail, 1, 5000, "rssiOffset = 9 dB outside [-6, 6]");
  failed.values.push_back(value("rssiOffset", 9, "dB", &minus6, &plus6, false));
  AttemptResult retried = attempt(Phase::Unit, 3, "rssi A", StepOutcome::Pass, 2, 1200, "");
  retried.values.push_back(value("rssiOffset", 2, "dB", &minus6, &plus6, true));
  AttemptResult onlyHigh = attempt(Phase::Cleanup, 1, "radio off", StepOutcome::Error, 1, 300, "");
  onlyHigh.values.push_back(value("snr", 40, nullptr, nullptr, &max45, true));
  onlyHigh.values.push_back(value("gain", 1.5, "", nullptr, nullptr, true));

  const StepCase cases[] = {
      {1,
       {failed, retried},
       "unit      3 rssi A (attempt 1)    FAIL  5.0 s  rssiOffset = 9 dB [-6, 6] FAIL  (rssiOffset = 9 dB outside "
       "[-6, 6])\n"
       "unit      3 rssi A (attempt 2)    PASS  1.2 s  rssiOffset = 2 dB [-6, 6]\n"},
      {2,
       {attempt(Phase::Setup, 12, "a very long step name here", StepOutcome::Skipped, 1, 0, "an earlier step failed")},
       "setup    12 a very long step name here  SKIPPED  (an earlier step failed)\n"},
      {0, {onlyHigh}, "cleanup   1 radio off             ERROR  0.3 s  snr = 40 [-inf, 45]  gain = 1.5\n"},
  };
  // One printer for all: each step's lines follow the longer ones before
  // them with nothing left over from those.
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  station::ConsolePrinter printer(out);
  std::string expected;
  for (const StepCase& c : cases) {
    station::Step step;
    step.retries = c.retries;
    printer.stepEnded(step, c.attempts);
    expected += c.lines;
  }
  std::string written(4096, '\0');
  rewind(out);
  written.resize(fread(written.data(), 1, written.size(), out));
  fclose(out);
  EXPECT_EQ(written, expected);
}

}  // namespace
