// Instrument replies through the drivers' parsers. The input's first byte
// says how many operation bytes follow; each picks an operation from the
// table below. Everything after them is the instrument's side (see
// setInstrumentScript in fuzz_edge.h): whether each connect and send
// succeeds and what each read returns. Both sessions are opened first
// (connect, "*IDN?" sent, its reply read), and reopened by the operations
// that need them after a failure closed them.
#include <cstddef>
#include <cstdint>

#include "fuzz_edge.h"
#include "fuzz_reader.h"
#include "instruments/analyzer.h"
#include "instruments/generator.h"

namespace {

Analyzer gAnalyzer;
Generator gGenerator;
double gTrace[1024];
constexpr const char* kAnalyzerAddress = "fuzz-analyzer";
constexpr const char* kGeneratorAddress = "fuzz-generator";

void openAnalyzerSession() {
  if (checkOpenAnalyzer(&gAnalyzer, kAnalyzerAddress) >= 0 && !gAnalyzer.instrumentName[0]) {
    queryAnalyzerName(&gAnalyzer);
  }
}

void openGeneratorSession() {
  if (checkOpenGenerator(&gGenerator, kGeneratorAddress) >= 0 && !gGenerator.instrumentName[0]) {
    queryGeneratorName(&gGenerator);
  }
}

// One entry per driver operation that reads or sends; a new parser of
// instrument replies is one more line here.
using Operation = void (*)(uint8_t argument);
const Operation kOperations[] = {
    [](uint8_t) { openAnalyzerSession(); },
    [](uint8_t) { openGeneratorSession(); },
    [](uint8_t a) { setSpectrumAnalysis(&gAnalyzer, 2400 + a * 15, static_cast<float>(a) / 8); },
    [](uint8_t) { setPhaseNoiseAnalysis(&gAnalyzer); },
    [](uint8_t) { requestAutoTune(&gAnalyzer); },
    [](uint8_t) { setACPowerInterface(&gAnalyzer); },
    [](uint8_t) { setPeakSearchInterface(&gAnalyzer); },
    [](uint8_t) { setCHPowerInterface(&gAnalyzer); },
    [](uint8_t) {
      AcpResult result;
      queryAnalyzerACPower(&gAnalyzer, &result);
    },
    [](uint8_t a) { queryLogPlot(&gAnalyzer, a % 4 + 1, gTrace, a < 128 ? 1024 : a); },
    [](uint8_t) { readPeakData(&gAnalyzer); },
    [](uint8_t a) { queryCHPower(&gAnalyzer, 5000 + a * 5); },
    [](uint8_t a) {
      AcpResult result;
      queryAnalyzerCHPower(&gAnalyzer, &result, 5000 + a * 5, a & 1);
    },
    [](uint8_t a) { setGeneratorPower(&gGenerator, -(a % 120)); },
    [](uint8_t a) { setGeneratorPowerFreq(&gGenerator, 2400 + a * 15, -(a % 120)); },
    [](uint8_t) { closeAnalyzer(&gAnalyzer); },
};
constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_edge::quietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  size_t count = in.u8() % 32;
  size_t taken = 0;
  const uint8_t* operations = in.bytes(count * 2, &taken);
  const uint8_t* script = in.rest(&count);
  fuzz_edge::setInstrumentScript(script, count);
  initAnalyzer(&gAnalyzer);
  initGenerator(&gGenerator);
  openAnalyzerSession();
  openGeneratorSession();
  for (size_t i = 0; i + 1 < taken; i += 2) kOperations[operations[i] % kOperationCount](operations[i + 1]);
  closeAnalyzer(&gAnalyzer);
  closeGenerator(&gGenerator);
  fuzz_edge::setInstrumentScript(nullptr, 0);
  return 0;
}
