// quorin-station's sequence files: any bytes are read and validated; a file
// that passes is bound with variables and each of its steps judges a reply
// made from the input's own text, as a run would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sequence.h"
#include "unit_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  station::Sequence sequence;
  std::string error;
  if (!station::parseSequence(text, {"extra"}, &sequence, &error)) return 0;
  station::Sequence bound =
      station::bindSequence(sequence, {{"sn", "QB-1"}, {"station", "st"}, {"operator", "op"}, {"extra", "${sn}"}});
  // The replies a step may get: its own reply text, numbers, and the tail
  // of the input.
  const std::string tails[] = {"OK", "OK 1 2 3", "ERR x", "OK " + text.substr(size / 2)};
  for (const station::Phase phase : {station::Phase::Setup, station::Phase::Unit, station::Phase::Cleanup}) {
    for (const station::Step& step : bound.steps(phase)) {
      for (const std::string& tail : tails) {
        uiclient::Result result;
        result.acknowledged = true;
        result.answered = true;
        result.outcome = tail.compare(0, 3, "ERR") == 0 ? uiclient::Outcome::Err : uiclient::Outcome::Ok;
        result.finalLine = "t " + tail;
        station::AttemptResult attempt;
        station::judgeAttempt(step, "t", result, &attempt);
      }
      if (step.hasReply) {
        uiclient::Result result;
        result.outcome = uiclient::Outcome::Ok;
        result.finalLine = "t OK " + step.reply;
        station::AttemptResult attempt;
        station::judgeAttempt(step, "t", result, &attempt);
      }
    }
  }
  return 0;
}
