// The unit runner's rules driven through a scripted transport: what each
// attempt is judged, which steps run, are retried or skipped, when
// "interrupt" is sent, and the unit's verdict.
#include "unit_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console_printer.h"

namespace {

using station::StepOutcome;
using station::Verdict;
using uiclient::Outcome;

// answered is set when the engine acknowledged or a final line came, so answer(NoFinalLine, "",
// false) stands for a silent engine, while answer(Err, "t ERR ...", false) is a refusal that was
// answered but never acknowledged.
uiclient::Result answer(Outcome outcome, const std::string& finalLine, bool acknowledged = true) {
  uiclient::Result r;
  r.outcome = outcome;
  r.finalLine = finalLine;
  r.acknowledged = acknowledged;
  r.answered = acknowledged || !finalLine.empty();
  return r;
}

// Plays the engine: each request gets the next scripted answer, whose text
// "TAG" is replaced by the request's tag. Every request line is kept.
class ScriptedTransport : public station::Transport {
 public:
  struct Entry {
    uiclient::Result result;
    std::function<void()> during;  // runs while the request waits
  };
  std::deque<Entry> script;
  std::vector<std::string> sent;   // "TAG word word..."
  bool quietWhileWaiting = false;  // each request's wait runs out once

  // Every request is recorded as "tag word..." before anything else, so sent shows each line the
  // runner tried, including ones that got no scripted answer.
  uiclient::Result exchange(const uiclient::Request& request, uiclient::Listener* listener) override {
    std::string line = request.tag;
    for (const std::string& w : request.words) line += " " + w;
    sent.push_back(line);
    // Once the script runs out, each further request is treated as an engine that never answered.
    if (script.empty()) return answer(Outcome::NoFinalLine, "", false);
    Entry entry = script.front();
    script.pop_front();
    // The order matters: onQuiet, then the entry's hook, then the stop check, so a hook that asks
    // for a stop makes this same request end as Stopped and the scripted result is dropped.
    if (quietWhileWaiting && listener != nullptr) listener->onQuiet();
    if (entry.during) entry.during();
    if (listener != nullptr && listener->stopRequested()) return answer(Outcome::Stopped, "", true);
    uiclient::Result r = entry.result;
    size_t at = r.finalLine.find("TAG");
    // Only the first "TAG" is replaced; e.g. "TAG OK 1 40" sent under tag qs7-u1-2 becomes
    // "qs7-u1-2 OK 1 40".
    if (at != std::string::npos) r.finalLine.replace(at, 3, request.tag);
    return r;
  }
};

// Flattens the attempts of all steps into one list in the order steps ended; unit keeps the result
// of the last unitEnded.
class Recorder : public station::RunObserver {
 public:
  std::vector<station::AttemptResult> attempts;
  station::UnitResult unit;
  void stepEnded(const station::Step&, const std::vector<station::AttemptResult>& a) override {
    attempts.insert(attempts.end(), a.begin(), a.end());
  }
  void unitEnded(const station::UnitResult& r) override { unit = r; }
};

station::Step step(const std::string& name, const std::string& command) {
  station::Step s;
  s.name = name;
  s.command = command;
  return s;
}

// Two values read from the reply's fields in order: rssiOffset must lie in [-6, 6] dB and snr has
// only a low bound of 30 dB, printed as [30, inf] in failure reasons.
station::Step rssiStep() {
  station::Step s = step("rssi A", "measure rssiA 5180");
  s.values = {"rssiOffset", "snr"};
  station::Limit offset;
  offset.value = "rssiOffset";
  offset.hasLow = offset.hasHigh = true;
  offset.low = -6;
  offset.high = 6;
  offset.hasUnit = true;
  offset.unit = "dB";
  station::Limit snr;
  snr.value = "snr";
  snr.hasLow = true;
  snr.low = 30;
  snr.hasUnit = true;
  snr.unit = "dB";
  s.limits = {offset, snr};
  return s;
}

// reply is what the attempt should keep: the final line without the tag and its space, empty when
// only an acknowledgement came.
struct JudgeCase {
  const char* name;
  station::Step step;
  uiclient::Result result;
  StepOutcome outcome;
  std::string reason;
  std::string reply;
};

TEST(UnitRunnerTest, AttemptsAreJudgedByOutcomeTextAndLimits) {
  station::Step expectErr = step("refused", "register board x");
  expectErr.expectErr = true;
  station::Step withReply = step("version", "version");
  withReply.hasReply = true;
  withReply.reply = "9.du63175";
  station::Step ackOnly = step("page 6", "getprop 6");
  ackOnly.ackOnly = true;
  // Worked case: "t OK 9 40" loses the tag "t " and becomes reply "OK 9 40"; field 1 (9) is
  // rssiOffset, above 6, so the attempt fails with that limit as the reason.
  const JudgeCase cases[] = {
      {"inside limits", rssiStep(), answer(Outcome::Ok, "t OK 2 40"), StepOutcome::Pass, "", "OK 2 40"},
      {"outside a limit", rssiStep(), answer(Outcome::Ok, "t OK 9 40"), StepOutcome::Fail,
       "rssiOffset = 9 dB outside [-6, 6]", "OK 9 40"},
      {"below a one-sided limit", rssiStep(), answer(Outcome::Ok, "t OK 0 12.5"), StepOutcome::Fail,
       "snr = 12.5 dB outside [30, inf]", "OK 0 12.5"},
      {"limits are inclusive", rssiStep(), answer(Outcome::Ok, "t OK -6 30"), StepOutcome::Pass, "", "OK -6 30"},
      {"a field that is not a number", rssiStep(), answer(Outcome::Ok, "t OK 2 high"), StepOutcome::Error,
       "snr \"high\" is not a number", "OK 2 high"},
      {"hexadecimal is not a reading", rssiStep(), answer(Outcome::Ok, "t OK 0x10 40"), StepOutcome::Error,
       "rssiOffset \"0x10\" is not a number", "OK 0x10 40"},
      {"fields after the values are not read", rssiStep(), answer(Outcome::Ok, "t OK 2 40 high\t0x10 -"),
       StepOutcome::Pass, "", "OK 2 40 high\t0x10 -"},
      {"too few fields", rssiStep(), answer(Outcome::Ok, "t OK 2"), StepOutcome::Error,
       "reply \"OK 2\" has 1 fields, 2 values expected", "OK 2"},
      {"ERR where OK is expected", rssiStep(), answer(Outcome::Err, "t ERR 设备未连接"), StepOutcome::Fail,
       "reply \"ERR 设备未连接\", expected OK", "ERR 设备未连接"},
      {"busy refusal cannot be judged", rssiStep(), answer(Outcome::Err, "t ERR 指令 s1 尚未结束", false),
       StepOutcome::Error, "engine busy: 指令 s1 尚未结束", "ERR 指令 s1 尚未结束"},
      {"expected refusal", expectErr, answer(Outcome::Err, "t ERR 非法序列号"), StepOutcome::Pass, "",
       "ERR 非法序列号"},
      {"refusal expected, OK came", expectErr, answer(Outcome::Ok, "t OK"), StepOutcome::Fail,
       "reply \"OK\", expected ERR", "OK"},
      {"reply text matches", withReply, answer(Outcome::Ok, "t OK 9.du63175"), StepOutcome::Pass, "", "OK 9.du63175"},
      {"reply text differs", withReply, answer(Outcome::Ok, "t OK 9.0"), StepOutcome::Fail,
       "reply \"OK 9.0\", expected \"9.du63175\"", "OK 9.0"},
      {"unknown command", withReply, answer(Outcome::Nak, "t NAK unknown command 'verson'", false), StepOutcome::Error,
       "unknown command: NAK unknown command 'verson'", "NAK unknown command 'verson'"},
      {"no final line in time", rssiStep(), answer(Outcome::NoFinalLine, ""), StepOutcome::Error,
       "no final line within 30 s", ""},
      {"engine not answering", rssiStep(), answer(Outcome::NoFinalLine, "", false), StepOutcome::Error,
       "engine not answering", ""},
      {"acknowledge is enough", ackOnly, answer(Outcome::Ok, ""), StepOutcome::Pass, "", ""},
  };
  for (const JudgeCase& c : cases) {
    station::AttemptResult a;
    // The tag "t" matches the start of every scripted final line, which is what lets it be
    // stripped from the reply.
    station::judgeAttempt(c.step, "t", c.result, &a);
    // Outcomes are compared by name so that a failure prints readable text instead of an enum
    // value.
    EXPECT_EQ(station::outcomeName(a.outcome), std::string(station::outcomeName(c.outcome))) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.reply, c.reply) << c.name;
    EXPECT_EQ(a.hasReply, !c.reply.empty()) << c.name;
  }
}

class RunnerFixture : public ::testing::Test {
 protected:
  // Each call builds a fresh runner over the fixture's sequence, transport and recorder; with
  // prefix qs7 the tags come out as qs7-u1-1 (unit step 1, attempt 1), qs7-c1-1 for cleanup and
  // qs7-u1-1-int for an interrupt.
  station::UnitResult runUnit() {
    station::UnitRunner runner(sequence_, &engine_, &recorder_);
    station::UnitRun run;
    run.sn = "QB-1";
    run.tagPrefix = "qs7";
    run.abort = &abort_;
    return runner.run(run);
  }
  void script(const uiclient::Result& r, std::function<void()> during = nullptr) {
    engine_.script.push_back({r, std::move(during)});
  }
  // One entry per attempt in the form "phase name attempt OUTCOME", e.g. "unit rssi A 2 PASS".
  std::vector<std::string> outcomes() const {
    std::vector<std::string> list;
    for (const auto& a : recorder_.attempts) {
      list.push_back(std::string(station::phaseName(a.phase)) + " " + a.name + " " + std::to_string(a.attempt) + " " +
                     station::outcomeName(a.outcome));
    }
    return list;
  }

  station::Sequence sequence_;
  ScriptedTransport engine_;
  Recorder recorder_;
  // The run gets this flag by pointer, so a transport hook can set it while a request waits.
  std::atomic<bool> abort_{false};
};

// The first reply (offset 9) fails and the second (offset 1) passes, so only two of the three
// allowed attempts run and both are recorded.
TEST_F(RunnerFixture, RetryThatPassesKeepsBothAttempts) {
  station::Step rssi = rssiStep();
  rssi.retries = 2;
  sequence_.unit = {rssi};
  script(answer(Outcome::Ok, "TAG OK 9 40"));
  script(answer(Outcome::Ok, "TAG OK 1 40"));
  station::UnitResult unit = runUnit();
  EXPECT_EQ(unit.verdict, Verdict::Pass);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"unit rssi A 1 FAIL", "unit rssi A 2 PASS"}));
  EXPECT_EQ(engine_.sent, (std::vector<std::string>{"qs7-u1-1 measure rssiA 5180", "qs7-u1-2 measure rssiA 5180"}))
      << "each attempt has its own tag";
  EXPECT_EQ(station::verdictLine(unit), "PASS QB-1");
}

// Setup passes; led fails but may continue; rssi A fails on offset 9 and ends the unit steps, so
// cpu id is skipped and only the cleanup uses the fourth answer.
TEST_F(RunnerFixture, FailureStopsTheUnitStepsButNotTheCleanup) {
  station::Step soft = step("led", "led 1");
  soft.continueOnFail = true;
  sequence_.setup = {step("analyzer", "check analyzer")};
  sequence_.unit = {soft, rssiStep(), step("cpu id", "cpuid")};
  sequence_.cleanup = {step("radio off", "stop radioOff")};
  script(answer(Outcome::Ok, "TAG OK"));
  script(answer(Outcome::Err, "TAG ERR led failed"));  // continues
  script(answer(Outcome::Ok, "TAG OK 9 40"));          // stops
  script(answer(Outcome::Ok, "TAG OK"));               // the cleanup
  station::UnitResult unit = runUnit();
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"setup analyzer 1 PASS", "unit led 1 FAIL", "unit rssi A 1 FAIL",
                                                  "unit cpu id 1 SKIPPED", "cleanup radio off 1 PASS"}));
  EXPECT_EQ(unit.verdict, Verdict::Fail);
  // led and rssi A both failed, yet the verdict line names led, the first step to fail.
  EXPECT_EQ(station::verdictLine(unit), "FAIL QB-1 at \"led\": reply \"ERR led failed\", expected OK")
      << "the first step that failed names the unit's failure";
  EXPECT_EQ(engine_.sent.back(), "qs7-c1-1 stop radioOff");
}

// "n/a" is not a number, which makes the attempt an ERROR, and an error skips the rest even though
// continueOnFail is set.
TEST_F(RunnerFixture, ErrorSkipsTheRestEvenWithContinue) {
  station::Step rssi = rssiStep();
  rssi.continueOnFail = true;
  sequence_.unit = {rssi, step("cpu id", "cpuid")};
  sequence_.cleanup = {step("radio off", "stop radioOff")};
  script(answer(Outcome::Ok, "TAG OK 2 n/a"));
  script(answer(Outcome::Ok, "TAG OK"));
  station::UnitResult unit = runUnit();
  EXPECT_EQ(unit.verdict, Verdict::Error);
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{"unit rssi A 1 ERROR", "unit cpu id 1 SKIPPED", "cleanup radio off 1 PASS"}));
  EXPECT_EQ(station::verdictLine(unit), "ERROR QB-1 at \"rssi A\": snr \"n/a\" is not a number");
}

// The step was acknowledged but no final line came, so an interrupt goes out under the step's tag
// with "-int" added; its answer is the second scripted entry.
TEST_F(RunnerFixture, StepWithoutFinalLineIsInterrupted) {
  sequence_.unit = {rssiStep()};
  script(answer(Outcome::NoFinalLine, "", true));
  script(answer(Outcome::Ok, "TAG OK 任务 qs7-u1-1 已被中断"));
  station::UnitResult unit = runUnit();
  EXPECT_EQ(unit.verdict, Verdict::Error);
  EXPECT_EQ(engine_.sent, (std::vector<std::string>{"qs7-u1-1 measure rssiA 5180", "qs7-u1-1-int interrupt"}));
}

TEST_F(RunnerFixture, EngineNotAnsweringIsNotInterrupted) {
  sequence_.unit = {step("cpu id", "cpuid")};
  sequence_.cleanup = {step("radio off", "stop radioOff")};
  // Every exchange gets the unacknowledged NoFinalLine answer, so no interrupt is sent, yet the
  // cleanup request still goes out.
  station::UnitResult unit = runUnit();  // nothing scripted: no answer at all
  EXPECT_EQ(unit.verdict, Verdict::Error);
  EXPECT_EQ(unit.reason, "engine not answering");
  EXPECT_EQ(engine_.sent, (std::vector<std::string>{"qs7-u1-1 cpuid", "qs7-c1-1 stop radioOff"}))
      << "only the requests themselves: nothing was acknowledged, so nothing runs";
}

TEST_F(RunnerFixture, AbortInterruptsRunsTheCleanupAndEndsAborted) {
  station::Step rssi = rssiStep();
  rssi.retries = 3;
  sequence_.unit = {rssi, step("cpu id", "cpuid")};
  sequence_.cleanup = {step("radio off", "stop radioOff")};
  // The hook sets the abort flag while the first attempt waits, so three retries remain and none
  // are used; the third answer is consumed by the cleanup.
  script(answer(Outcome::NoFinalLine, ""), [this] { abort_.store(true); });
  script(answer(Outcome::Ok, "TAG OK 任务 qs7-u1-1 已被中断"));
  script(answer(Outcome::Ok, "TAG OK"));
  station::UnitResult unit = runUnit();
  EXPECT_EQ(unit.verdict, Verdict::Aborted);
  EXPECT_EQ(engine_.sent, (std::vector<std::string>{"qs7-u1-1 measure rssiA 5180", "qs7-u1-1-int interrupt",
                                                    "qs7-c1-1 stop radioOff"}))
      << "no retry after an abort";
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{"unit rssi A 1 ERROR", "unit cpu id 1 SKIPPED", "cleanup radio off 1 PASS"}));
  EXPECT_EQ(station::verdictLine(unit), "ABORTED QB-1 at \"rssi A\": aborted");
}

// The console may hold a finished step's line back while the engine keeps
// answering at once, but no longer than the engine stays busy: the next
// step's wait hands it on, and the verdict ends the output.
TEST(ConsoleOutputTest, StepLinesGoOutWhileTheNextStepWaits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A non-blocking read end lets drain return once the pipe is empty instead of waiting for more.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // With full buffering of 4096 bytes, a short step line stays in the FILE buffer unless the
  // printer flushes it itself, so only what the printer flushed shows up in the pipe.
  setvbuf(out, nullptr, _IOFBF, 4096);  // as stdout into a file or a pipe
  auto drain = [&] {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  };
  station::Sequence sequence;
  sequence.unit = {step("version", "version"), step("cpu id", "cpuid")};
  ScriptedTransport engine;
  // onQuiet is called at each exchange before its answer, which is the moment the printer may let
  // a held line go.
  engine.quietWhileWaiting = true;
  std::string seenWhileSecondWaits;
  engine.script.push_back({answer(Outcome::Ok, "TAG OK"), nullptr});
  // The hook runs while the second step waits, capturing everything that reached the pipe by then.
  engine.script.push_back({answer(Outcome::Ok, "TAG OK 1"), [&] { seenWhileSecondWaits = drain(); }});
  station::ConsolePrinter printer(out);
  station::UnitRunner runner(sequence, &engine, &printer);
  station::UnitRun run;
  run.sn = "QB-1";
  run.tagPrefix = "qs7";
  runner.run(run);
  EXPECT_EQ(seenWhileSecondWaits.rfind("unit      1 version ", 0), 0u) << seenWhileSecondWaits;
  EXPECT_EQ(seenWhileSecondWaits.find("cpu id"), std::string::npos) << seenWhileSecondWaits;
  std::string rest = drain();
  EXPECT_EQ(rest.rfind("unit      2 cpu id ", 0), 0u) << rest;
  // rest is read before fclose, so the verdict line must already have been flushed by the run
  // itself.
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), "PASS QB-1\n");
  fclose(out);
  close(fds[0]);
}

TEST(SerialNumberTest, RefusesWhatCannotTravelInARequest) {
  const struct {
    std::string sn;
    bool ok;
  } cases[] = {
      {"QB-0042", true},  {std::string(63, 'a'), true}, {"", false},       {std::string(64, 'a'), false},
      {"QB 0042", false}, {"QB\t0042", false},          {"QB\n42", false}, {std::string("QB\x7f"), false},
      {"板-0042", true},
  };
  // An empty fault text means accepted: 63 characters pass and 64 do not; space, tab, newline and
  // DEL are refused, while non-ASCII characters are accepted.
  for (const auto& c : cases) EXPECT_EQ(station::serialNumberFault(c.sn).empty(), c.ok) << c.sn;
}

}  // namespace
