// The station's console lines (see console_printer.h).
#include "console_printer.h"

#include <cstring>

namespace station {

namespace {

constexpr size_t kNameColumns = 20;
// The longest a finished step's line waits in the buffer while the engine
// keeps answering.
constexpr std::chrono::milliseconds kMostHeld{100};

void appendLimits(std::string* line, const ValueResult& v) {
  if (!v.hasLow && !v.hasHigh) return;
  *line += " [";
  *line += v.hasLow ? numberText(v.low) : std::string("-inf");
  *line += ", ";
  *line += v.hasHigh ? numberText(v.high) : std::string("inf");
  *line += ']';
}

}  // namespace

std::string verdictLine(const UnitResult& result) {
  std::string line = std::string(verdictName(result.verdict)) + " " + result.sn;
  if (result.verdict != Verdict::Pass && result.hasFailedStep) {
    line += " at \"" + result.failedStep + "\": " + result.reason;
  }
  return line;
}

void appendAttemptLine(std::string* line, const AttemptResult& a, bool showAttempt) {
  size_t start = line->size();
  char head[96];
  snprintf(head, sizeof(head), "%-7s %3d ", phaseName(a.phase), a.index);
  *line += head;
  *line += a.name;
  if (showAttempt) {
    *line += " (attempt ";
    *line += std::to_string(a.attempt);
    *line += ')';
  }
  // Names are padded so the outcomes line up for the usual short names.
  size_t named = line->size() - start - strlen(head);
  if (named < kNameColumns) line->append(kNameColumns - named, ' ');
  *line += "  ";
  *line += outcomeName(a.outcome);
  if (a.outcome != StepOutcome::Skipped) {
    char seconds[32];
    snprintf(seconds, sizeof(seconds), "  %.1f s", static_cast<double>(a.endedMs - a.startedMs) / 1000.0);
    *line += seconds;
  }
  for (const ValueResult& v : a.values) {
    *line += "  ";
    *line += v.name;
    *line += " = ";
    *line += numberText(v.value);
    if (v.hasUnit && !v.unit.empty()) {
      *line += ' ';
      *line += v.unit;
    }
    appendLimits(line, v);
    if (!v.pass) *line += " FAIL";
  }
  if (!a.reason.empty()) {
    *line += "  (";
    *line += a.reason;
    *line += ')';
  }
}

std::string attemptLine(const AttemptResult& a, bool showAttempt) {
  std::string line;
  appendAttemptLine(&line, a, showAttempt);
  return line;
}

void ConsolePrinter::stepProgress(Phase phase, int index, const Step& step, const std::string& text) {
  (void)step;
  // Progress texts may end in a line break of their own.
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  fprintf(out_, "%-7s %3d   %s\n", phaseName(phase), index, line.c_str());
  flush();
}

void ConsolePrinter::stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) {
  bool showAttempt = step.retries > 0 && attempts.front().outcome != StepOutcome::Skipped;
  // The step's lines are built in one buffer kept from step to step and
  // handed to stdio at once: no allocation once the buffer has grown.
  lines_.clear();
  for (const AttemptResult& a : attempts) {
    appendAttemptLine(&lines_, a, showAttempt);
    lines_ += '\n';
  }
  fwrite(lines_.data(), 1, lines_.size(), out_);
  // A step's lines may wait in stdio's buffer while the engine keeps
  // answering at once: a run of quick steps then costs a write now and then
  // instead of one per step. They go out as soon as the engine is quiet
  // (a slow step, within 100 ms), when they are 100 ms old in any case,
  // and with the verdict. (A terminal gets each line at once from stdio.)
  pending_ = true;
  if (std::chrono::steady_clock::now() - lastFlush_ >= kMostHeld) flush();
}

void ConsolePrinter::engineQuiet() {
  if (pending_) flush();
}

void ConsolePrinter::flush() {
  fflush(out_);
  pending_ = false;
  lastFlush_ = std::chrono::steady_clock::now();
}

void ConsolePrinter::unitEnded(const UnitResult& result) {
  fprintf(out_, "%s\n", verdictLine(result).c_str());
  flush();
}

}  // namespace station
