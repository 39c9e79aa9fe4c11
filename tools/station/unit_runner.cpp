// The unit runner and the judging of one attempt (see unit_runner.h).
#include "unit_runner.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/clock.h"
#include "results_format.h"

namespace station {

namespace {

// How long "interrupt" is given; the engine answers it at once.
constexpr double kInterruptTimeoutSeconds = 2.0;

// The first `most` blank-separated fields of text (fewer when it has fewer):
// a reply is judged by its leading fields only, and may be long.
std::vector<std::string> fieldsOf(const std::string& text, size_t most) {
  // Collects at most `most` fields, skipping runs of blanks and tabs. Example: "1.5  2 3" with
  // most 2 gives "1.5" and "2", and the scan stops before reading "3".
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < text.size() && fields.size() < most) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  return fields;
}

// A whole field that is a finite decimal number.
bool readNumber(const std::string& field, double* value) {
  if (field.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(field.c_str(), &end);
  // The whole field must be consumed and finite: "12abc" stops early, an out-of-range exponent
  // sets ERANGE, and "inf" or "nan" fail isfinite.
  if (end != field.c_str() + field.size() || errno == ERANGE || !std::isfinite(v)) return false;
  // strtod also reads "inf", "nan" and hexadecimal; a reading is decimal.
  for (char c : field) {
    // Catches what strtod accepts whole but a reading must not be, such as hexadecimal "0x10" (the
    // 'x' fails here).
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!ok) return false;
  }
  *value = v;
  return true;
}

std::string bound(bool has, double value, const char* none) { return has ? numberText(value) : none; }

std::string withUnit(const ValueResult& v) {
  return numberText(v.value) + (v.hasUnit && !v.unit.empty() ? " " + v.unit : "");
}

// "指令 %s 尚未结束": the engine runs another client's task.
bool isBusyRefusal(const uiclient::Result& result, const std::string& text) {
  // A refusal counts only when it is not acknowledged and the text has something between head and
  // tail.
  static const std::string head = "指令 ";
  static const std::string tail = " 尚未结束";
  return !result.acknowledged && text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

char phaseLetter(Phase phase) { return phase == Phase::Setup ? 's' : phase == Phase::Unit ? 'u' : 'c'; }

// Holds references to the step and the tag, so it must not outlive the runAttempt call that builds
// both.
class AttemptListener : public uiclient::Listener {
 public:
  AttemptListener(RunObserver* observer, Phase phase, int index, const Step& step, const std::string& tag,
                  const std::atomic<bool>* abort)
      : observer_(observer), phase_(phase), index_(index), step_(step), tag_(tag), abort_(abort) {}
  void onProgress(const std::string& line) override {
    // Progress lines lose their leading "tag " so the observer sees only the engine's words.
    std::string text = line.compare(0, tag_.size() + 1, tag_ + " ") == 0 ? line.substr(tag_.size() + 1) : line;
    observer_->stepProgress(phase_, index_, step_, text);
  }
  // A null abort, as cleanup passes, means the exchange is never stopped early.
  bool stopRequested() override { return abort_ != nullptr && abort_->load(); }
  void onQuiet() override { observer_->engineQuiet(); }

 private:
  RunObserver* observer_;
  Phase phase_;
  int index_;
  const Step& step_;
  const std::string& tag_;
  const std::atomic<bool>* abort_;
};

}  // namespace

std::string numberText(double value) { return plainNumber(value); }

// Skipped, and any value not listed, maps to "SKIPPED".
const char* outcomeName(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::Pass:
      return "PASS";
    case StepOutcome::Fail:
      return "FAIL";
    case StepOutcome::Error:
      return "ERROR";
    default:
      return "SKIPPED";
  }
}

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass:
      return "PASS";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Error:
      return "ERROR";
    default:
      return "ABORTED";
  }
}

std::string serialNumberFault(const std::string& sn) {
  if (sn.empty()) return "the serial number is empty";
  // kEngineTagLength bounds the serial number because it becomes part of the request tag.
  if (sn.size() > uiclient::kEngineTagLength) return "the serial number is longer than 63 bytes";
  for (unsigned char c : sn) {
    if (c == ' ' || c < 0x20 || c == 0x7F) return "the serial number holds a blank or a control byte";
  }
  // An empty string means the serial number is acceptable.
  return "";
}

void judgeAttempt(const Step& step, const std::string& tag, const uiclient::Result& result, AttemptResult* a) {
  a->values.clear();
  // The reply drops the echoed "tag " prefix, or else one leading blank.
  a->hasReply = !result.finalLine.empty();
  if (a->hasReply) {
    const std::string& line = result.finalLine;
    if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
      a->reply = line.substr(tag.size() + 1);
    } else {
      a->reply = line.compare(0, 1, " ") == 0 ? line.substr(1) : line;
    }
  }
  auto set = [&](StepOutcome outcome, const std::string& reason) {
    a->outcome = outcome;
    a->reason = reason;
  };
  // Transport failures are Errors before any reply check, whatever the step expects.
  switch (result.outcome) {
    case uiclient::Outcome::Stopped:
      return set(StepOutcome::Error, "aborted");
    case uiclient::Outcome::NoFinalLine:
      if (!result.answered) return set(StepOutcome::Error, "engine not answering");
      return set(StepOutcome::Error, "no final line within " + numberText(step.timeoutSeconds) + " s");
    case uiclient::Outcome::Nak:
      return set(StepOutcome::Error, "unknown command: " + a->reply);
    default:
      break;
  }
  bool isErr = result.outcome == uiclient::Outcome::Err;
  std::string text;
  if (a->hasReply) {
    size_t word = a->reply.find(' ');
    // text is the reply after its first word. Example: final line "T-u3-1 OK 12.5 3" with tag
    // "T-u3-1" gives reply "OK 12.5 3" and text "12.5 3".
    text = word == std::string::npos ? "" : a->reply.substr(word + 1);
  }
  // A busy engine is an Error, not a Fail, even for a step that expects ERR.
  if (isErr && isBusyRefusal(result, text)) return set(StepOutcome::Error, "engine busy: " + text);
  if (isErr != step.expectErr) {
    std::string got = a->hasReply ? "\"" + a->reply + "\"" : "the acknowledge";
    return set(StepOutcome::Fail, "reply " + got + ", expected " + (step.expectErr ? "ERR" : "OK"));
  }
  // An expected reply must match text exactly, so value parsing runs only on replies that passed
  // this.
  if (step.hasReply && text != step.reply) {
    return set(StepOutcome::Fail, "reply \"" + a->reply + "\", expected \"" + step.reply + "\"");
  }
  std::vector<std::string> fields = fieldsOf(text, step.values.size());
  // Fewer fields than values is an Error; extra trailing fields are ignored by fieldsOf.
  if (fields.size() < step.values.size()) {
    return set(StepOutcome::Error, "reply \"" + a->reply + "\" has " + std::to_string(fields.size()) + " fields, " +
                                       std::to_string(step.values.size()) + " values expected");
  }
  std::string firstViolation;
  for (size_t i = 0; i < step.values.size(); ++i) {
    ValueResult v;
    v.name = step.values[i];
    if (!readNumber(fields[i], &v.value)) {
      // A value that is not a number discards the values read so far, so the attempt records none.
      a->values.clear();
      return set(StepOutcome::Error, v.name + " \"" + fields[i] + "\" is not a number");
    }
    if (const Limit* limit = step.limitFor(v.name)) {
      v.hasUnit = limit->hasUnit;
      v.unit = limit->unit;
      v.hasLow = limit->hasLow;
      v.low = limit->low;
      v.hasHigh = limit->hasHigh;
      v.high = limit->high;
      // Bounds are inclusive: with low 4.5 a reading of 4.5 passes. Values without a limit keep
      // ValueResult's default pass.
      v.pass = (!v.hasLow || v.value >= v.low) && (!v.hasHigh || v.value <= v.high);
    }
    // Every value is still read and kept, but only the first out-of-limit one names the failure.
    if (!v.pass && firstViolation.empty()) {
      firstViolation = v.name + " = " + withUnit(v) + " outside [" + bound(v.hasLow, v.low, "-inf") + ", " +
                       bound(v.hasHigh, v.high, "inf") + "]";
    }
    a->values.push_back(v);
  }
  if (!firstViolation.empty()) return set(StepOutcome::Fail, firstViolation);
  set(StepOutcome::Pass, "");
}

void UnitRunner::interrupt(const std::string& tag) {
  // The reply is ignored: this is a best-effort stop for a task left running.
  uiclient::Request request = uiclient::makeRequest(tag, {"interrupt"}, kInterruptTimeoutSeconds);
  transport_->exchange(request, nullptr);
}

AttemptResult UnitRunner::runAttempt(const UnitRun& run, Phase phase, int index, const Step& step, int attempt,
                                     bool mayAbort) {
  AttemptResult a;
  a.phase = phase;
  a.index = index;
  a.name = step.name;
  a.request = step.command;
  a.attempt = attempt;
  // Example: tagPrefix "P", Unit phase, index 3, attempt 2 gives "P-u3-2"; it is cut to
  // kEngineTagLength.
  std::string tag = run.tagPrefix + "-" + phaseLetter(phase) + std::to_string(index) + "-" + std::to_string(attempt);
  if (tag.size() > uiclient::kEngineTagLength) tag.resize(uiclient::kEngineTagLength);
  a.session = tag;
  observer_->stepStarted(phase, index, step, attempt);
  uiclient::Request request = uiclient::makeRequest(tag, uiclient::splitWords(step.command), step.timeoutSeconds);
  // An ack-only step waits for no final line.
  if (step.ackOnly) request.noFinalLine = true;
  // The abort flag reaches the listener only when mayAbort; cleanup passes false, so it runs to
  // its end.
  AttemptListener listener(observer_, phase, index, step, tag, mayAbort ? run.abort : nullptr);
  a.startedMs = currentMSecsSinceEpoch();
  uiclient::Result result = transport_->exchange(request, &listener);
  // A task of ours that is still running must not keep the engine busy for
  // the next step (or for the next unit).
  bool leftRunning = result.outcome == uiclient::Outcome::NoFinalLine || result.outcome == uiclient::Outcome::Stopped;
  // Only an acknowledged task can still be running, so a refused or unanswered request is not
  // interrupted.
  if (leftRunning && result.acknowledged) interrupt(tag + "-int");
  // Taken after the interrupt, so the attempt's time includes it.
  a.endedMs = currentMSecsSinceEpoch();
  judgeAttempt(step, tag, result, &a);
  return a;
}

std::vector<AttemptResult> UnitRunner::runStep(const UnitRun& run, Phase phase, int index, const Step& step,
                                               bool mayAbort) {
  std::vector<AttemptResult> attempts;
  // Up to retries + 1 attempts; a pass or an abort ends the loop early.
  for (int attempt = 1; attempt <= step.retries + 1; ++attempt) {
    attempts.push_back(runAttempt(run, phase, index, step, attempt, mayAbort));
    if (attempts.back().outcome == StepOutcome::Pass) break;
    if (mayAbort && run.abort != nullptr && run.abort->load()) break;
  }
  // The observer gets each step once, with all of its attempts, after the last one.
  observer_->stepEnded(step, attempts);
  return attempts;
}

UnitResult UnitRunner::run(const UnitRun& run) {
  UnitResult unit;
  unit.sn = run.sn;
  unit.startedMs = currentMSecsSinceEpoch();
  auto aborted = [&] { return run.abort != nullptr && run.abort->load(); };
  bool skipping = false;
  bool firstFailureIsError = false;
  auto note = [&](const AttemptResult& last) {
    // Only the first step whose last attempt did not pass is kept as the unit's failure.
    if (last.outcome == StepOutcome::Pass || unit.hasFailedStep) return;
    unit.hasFailedStep = true;
    unit.failedStep = last.name;
    unit.reason = last.reason;
    firstFailureIsError = last.outcome == StepOutcome::Error;
  };
  for (Phase phase : {Phase::Setup, Phase::Unit}) {
    const std::vector<Step>& steps = sequence_.steps(phase);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      int index = static_cast<int>(i) + 1;
      // After a stopping failure or an abort, the remaining steps are still reported, as Skipped
      // with no duration and no attempt number set.
      if (skipping || aborted()) {
        AttemptResult skipped;
        skipped.phase = phase;
        skipped.index = index;
        skipped.name = step.name;
        skipped.request = step.command;
        skipped.outcome = StepOutcome::Skipped;
        skipped.startedMs = skipped.endedMs = currentMSecsSinceEpoch();
        observer_->stepEnded(step, {skipped});
        continue;
      }
      std::vector<AttemptResult> attempts = runStep(run, phase, index, step, true);
      const AttemptResult& last = attempts.back();
      note(last);
      // An Error always stops the phases; a Fail stops them unless the step continues on fail.
      if (last.outcome == StepOutcome::Error || (last.outcome == StepOutcome::Fail && !step.continueOnFail)) {
        skipping = true;
      }
    }
  }
  // The cleanup runs whatever happened, an abort included: it is what puts
  // the unit and the bench back into a safe state.
  const std::vector<Step>& cleanup = sequence_.steps(Phase::Cleanup);
  for (size_t i = 0; i < cleanup.size(); ++i) {
    // Cleanup is never aborted and never skipped, and its failures count only when nothing failed
    // before.
    note(runStep(run, Phase::Cleanup, static_cast<int>(i) + 1, cleanup[i], false).back());
  }
  // An abort decides the verdict over any failure; otherwise the first failure's outcome chooses
  // Error or Fail.
  if (aborted()) {
    unit.verdict = Verdict::Aborted;
  } else if (unit.hasFailedStep) {
    unit.verdict = firstFailureIsError ? Verdict::Error : Verdict::Fail;
  }
  unit.endedMs = currentMSecsSinceEpoch();
  // Called last, after every step's stepEnded, so an observer sees the verdict after all steps.
  observer_->unitEnded(unit);
  return unit;
}

}  // namespace station
