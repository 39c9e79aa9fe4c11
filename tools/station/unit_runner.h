// The unit runner: one unit through a bound sequence, step by step, over
// the UI protocol. It owns no output of its own: everything it learns goes
// to a RunObserver (the console printer and the store writer for `run`; an
// event stream later), and it keeps no globals, so another thread can run
// it and stop it through the abort flag.
//
// Rules it applies, in order of the run:
//   - setup steps, then unit steps; a FAIL with onFail stop, or any ERROR,
//     records the remaining setup and unit steps as SKIPPED;
//   - a failed attempt (FAIL or ERROR) is tried again while retries last;
//   - an attempt that gets no final line in its time is followed by
//     "interrupt", so the engine is not left busy;
//   - the cleanup steps always run, also after an abort;
//   - the verdict: ABORTED when stopped, else the outcome of the first step
//     that did not pass (FAIL or ERROR), else PASS.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sequence.h"
#include "uiclient/ui_client.h"

namespace station {

enum class StepOutcome { Pass, Fail, Error, Skipped };
enum class Verdict { Pass, Fail, Error, Aborted };
const char* outcomeName(StepOutcome outcome);
const char* verdictName(Verdict verdict);
// A number as the console and the reasons show it: as short as it reads back.
std::string numberText(double value);

struct ValueResult {
  std::string name;
  double value = 0;
  bool hasUnit = false;
  std::string unit;
  bool hasLow = false;
  double low = 0;
  bool hasHigh = false;
  double high = 0;
  bool pass = true;
};

struct AttemptResult {
  Phase phase = Phase::Unit;
  int index = 0;  // 1-based within its phase
  std::string name;
  std::string request;  // without the tag
  bool hasReply = false;
  std::string reply;  // the final line without its tag ("OK 2 40", "ERR ...")
  StepOutcome outcome = StepOutcome::Error;
  std::string reason;  // why it did not pass
  int attempt = 1;
  int64_t startedMs = 0;
  int64_t endedMs = 0;
  std::string session;  // the tag it used; empty for a skipped step
  std::vector<ValueResult> values;
};

struct UnitResult {
  std::string sn;
  Verdict verdict = Verdict::Pass;
  bool hasFailedStep = false;
  std::string failedStep;  // the first step that did not pass
  std::string reason;      // and why
  int64_t startedMs = 0;
  int64_t endedMs = 0;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void stepStarted(Phase phase, int index, const Step& step, int attempt) {
    (void)phase, (void)index, (void)step, (void)attempt;
  }
  // A new progress line of the running step, without its tag.
  virtual void stepProgress(Phase phase, int index, const Step& step, const std::string& text) {
    (void)phase, (void)index, (void)step, (void)text;
  }
  // Every attempt of a finished (or skipped) step; the last one decides.
  virtual void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) { (void)step, (void)attempts; }
  virtual void unitEnded(const UnitResult& result) { (void)result; }
  // The engine has said nothing for a while (up to 100 ms) during a step:
  // what an observer held back may go out now.
  virtual void engineQuiet() {}
};

// Hands every event to each observer in turn (the console printer and the
// store writer in a run).
class ObserverList : public RunObserver {
 public:
  explicit ObserverList(std::vector<RunObserver*> observers) : observers_(std::move(observers)) {}
  void stepStarted(Phase phase, int index, const Step& step, int attempt) override {
    for (RunObserver* o : observers_) o->stepStarted(phase, index, step, attempt);
  }
  void stepProgress(Phase phase, int index, const Step& step, const std::string& text) override {
    for (RunObserver* o : observers_) o->stepProgress(phase, index, step, text);
  }
  void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) override {
    for (RunObserver* o : observers_) o->stepEnded(step, attempts);
  }
  void unitEnded(const UnitResult& result) override {
    for (RunObserver* o : observers_) o->unitEnded(result);
  }
  void engineQuiet() override {
    for (RunObserver* o : observers_) o->engineQuiet();
  }

 private:
  std::vector<RunObserver*> observers_;
};

// How the runner reaches the engine; the UDP session in a run, a script in
// tests.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual uiclient::Result exchange(const uiclient::Request& request, uiclient::Listener* listener) = 0;
};

class UdpTransport : public Transport {
 public:
  bool open(const sockaddr_in& engine, std::string* error) { return session_.open(engine, error); }
  uiclient::Result exchange(const uiclient::Request& request, uiclient::Listener* listener) override {
    return session_.exchange(request, listener);
  }

 private:
  uiclient::Session session_;
};

// Judges one attempt's exchange against the step's expectations: the
// outcome, reason, reply text and values of the attempt.
void judgeAttempt(const Step& step, const std::string& tag, const uiclient::Result& result, AttemptResult* attempt);

// Serial numbers the station accepts: 1 to 63 bytes, no blanks and no
// control bytes (the serial goes into request lines and records). Returns ""
// or why not.
std::string serialNumberFault(const std::string& sn);

struct UnitRun {
  std::string sn;
  // Each attempt's tag is "<prefix>-<phase letter><index>-<attempt>"; the
  // prefix makes them unique in the store (the unit's row id).
  std::string tagPrefix;
  // Set from a signal handler or another thread: the running step stops
  // waiting, the engine is told "interrupt", the cleanup runs.
  const std::atomic<bool>* abort = nullptr;
};

class UnitRunner {
 public:
  UnitRunner(const Sequence& bound, Transport* transport, RunObserver* observer)
      : sequence_(bound), transport_(transport), observer_(observer) {}
  UnitResult run(const UnitRun& run);

 private:
  std::vector<AttemptResult> runStep(const UnitRun& run, Phase phase, int index, const Step& step, bool mayAbort);
  AttemptResult runAttempt(const UnitRun& run, Phase phase, int index, const Step& step, int attempt, bool mayAbort);
  void interrupt(const std::string& tag);

  const Sequence& sequence_;
  Transport* transport_;
  RunObserver* observer_;
};

}  // namespace station
