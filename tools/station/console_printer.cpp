// The station's console lines (see console_printer.h).
#include "console_printer.h"

namespace station {

namespace {

constexpr size_t kNameColumns = 20;

std::string limitText(const ValueResult& v) {
  if (!v.hasLow && !v.hasHigh) return "";
  return " [" + (v.hasLow ? numberText(v.low) : std::string("-inf")) + ", " +
         (v.hasHigh ? numberText(v.high) : std::string("inf")) + "]";
}

}  // namespace

std::string verdictLine(const UnitResult& result) {
  std::string line = std::string(verdictName(result.verdict)) + " " + result.sn;
  if (result.verdict != Verdict::Pass && result.hasFailedStep) {
    line += " at \"" + result.failedStep + "\": " + result.reason;
  }
  return line;
}

std::string attemptLine(const AttemptResult& a, bool showAttempt) {
  char head[96];
  snprintf(head, sizeof(head), "%-7s %3d ", phaseName(a.phase), a.index);
  std::string name = a.name;
  if (showAttempt) name += " (attempt " + std::to_string(a.attempt) + ")";
  // Names are padded so the outcomes line up for the usual short names.
  if (name.size() < kNameColumns) name.resize(kNameColumns, ' ');
  std::string line = head + name + "  " + outcomeName(a.outcome);
  if (a.outcome != StepOutcome::Skipped) {
    char seconds[32];
    snprintf(seconds, sizeof(seconds), "  %.1f s", static_cast<double>(a.endedMs - a.startedMs) / 1000.0);
    line += seconds;
  }
  for (const ValueResult& v : a.values) {
    line += "  " + v.name + " = " + numberText(v.value);
    if (v.hasUnit && !v.unit.empty()) line += " " + v.unit;
    line += limitText(v);
    if (!v.pass) line += " FAIL";
  }
  if (!a.reason.empty()) line += "  (" + a.reason + ")";
  return line;
}

void ConsolePrinter::stepProgress(Phase phase, int index, const Step& step, const std::string& text) {
  (void)step;
  // Progress texts may end in a line break of their own.
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  fprintf(out_, "%-7s %3d   %s\n", phaseName(phase), index, line.c_str());
  fflush(out_);
}

void ConsolePrinter::stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) {
  bool showAttempt = step.retries > 0 && attempts.front().outcome != StepOutcome::Skipped;
  for (const AttemptResult& a : attempts) fprintf(out_, "%s\n", attemptLine(a, showAttempt).c_str());
  fflush(out_);
}

void ConsolePrinter::unitEnded(const UnitResult& result) {
  fprintf(out_, "%s\n", verdictLine(result).c_str());
  fflush(out_);
}

}  // namespace station
