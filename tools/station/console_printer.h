// What `quorin-station run` prints: one line per finished step attempt
// (phase, index, name, outcome, seconds, each value with its unit and
// limits), the progress lines of a step as they come, and last the verdict
// line: "FAIL QB-0042 at "rssi A": rssiOffset = 9 dB outside [-6, 6]".
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "unit_runner.h"

namespace station {

// The one line that ends a run.
std::string verdictLine(const UnitResult& result);
// One finished attempt as the console shows it.
std::string attemptLine(const AttemptResult& attempt, bool showAttempt);
// The same line appended to *line, without its line break.
void appendAttemptLine(std::string* line, const AttemptResult& attempt, bool showAttempt);

class ConsolePrinter : public RunObserver {
 public:
  explicit ConsolePrinter(FILE* out) : out_(out) {}
  void stepProgress(Phase phase, int index, const Step& step, const std::string& text) override;
  void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) override;
  void unitEnded(const UnitResult& result) override;
  void engineQuiet() override;

 private:
  void flush();

  FILE* out_;
  std::string lines_;  // the finished step's lines, reused
  bool pending_ = false;
  std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

}  // namespace station
