// Spectrum analyzer driver over LXI. Commands and their order are what the
// station's analyzer expects; each failure prints one console line and
// returns its own code so the calling task can tell which step broke.
#include "instruments/analyzer.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/fab_config.h"
#include "config/text_utils.h"

namespace {

constexpr int32_t kNotOpen = -1;
constexpr int32_t kTooFewValues = -99991;
constexpr int32_t kBadValue = -99992;
constexpr int32_t kBadTrace = -1;        // parseFloatList's answer to a value that does not parse
constexpr int kNeighbourOffsetMHz = 40;  // the integration bandwidth set up for channel power

// One fixed command of a set-up sequence and what its failure reports.
struct Step {
  const char* command;
  const char* failure;
  int32_t code;
};

bool notOpen(const Analyzer* analyzer) {
  if (isAnalyzerOpen(analyzer)) return false;
  consoleLine("analyzer is not open\n");
  return true;
}

// Sends one formatted command. On failure prints the message, closes the
// session when asked, and returns code; 0 on success.
int32_t sendOrFail(Analyzer* analyzer, const char* failure, int32_t code, bool closes, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int32_t sendOrFail(Analyzer* analyzer, const char* failure, int32_t code, bool closes, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatTextV(analyzer->txBuffer, sizeof(analyzer->txBuffer), format, ap);
  va_end(ap);
  if (sendInstrumentText(analyzer->handle, analyzer->txBuffer) >= 0) return 0;
  consoleLine("%s\n", failure);
  if (closes) closeAnalyzer(analyzer);
  return code;
}

// Reads one reply into rxBuffer; a failed read always closes the session.
int32_t receiveOrFail(Analyzer* analyzer, int timeoutMs, const char* failure, int32_t code) {
  if (receiveInstrumentReply(analyzer->handle, analyzer->rxBuffer, sizeof(analyzer->rxBuffer),
                             sizeof(analyzer->rxBuffer), timeoutMs) >= 0) {
    return 0;
  }
  consoleLine("%s\n", failure);
  closeAnalyzer(analyzer);
  return code;
}

int32_t runSteps(Analyzer* analyzer, const Step* steps, size_t count, bool closes) {
  for (size_t i = 0; i < count; ++i) {
    int32_t rc = sendOrFail(analyzer, steps[i].failure, steps[i].code, closes, "%s", steps[i].command);
    if (rc != 0) return rc;
  }
  return 0;
}

// An analyzer with nothing to report answers 9.91E37, SCPI's "not a
// number"; anything of that magnitude or more (and any infinity or NaN) is
// no reading at all, however well it parses.
constexpr double kNoResultMagnitude = 9.9e37;

bool isReading(double value) { return std::isfinite(value) && std::fabs(value) < kNoResultMagnitude; }

// Reads one power value like "%lE" would. A value that is no reading is as
// unusable as no number at all: averaging it or narrowing it to a float
// would hand the task a meaningless power.
bool scanPower(const char* text, double* value) {
  double v = 0;
  if (!scanDouble(text, &v) || !isReading(v)) return false;
  *value = v;
  return true;
}

}  // namespace

void initAnalyzer(Analyzer* analyzer) {
  *analyzer = Analyzer{};
  analyzer->handle = kInstrumentClosed;
}

bool isAnalyzerOpen(const Analyzer* analyzer) { return analyzer->handle != kInstrumentClosed; }

int32_t openAnalyzer(Analyzer* analyzer, const char* address) {
  consoleLine("  open analyzer at %s ...\n", address);
  int32_t handle = connectInstrument(address);
  if (handle < 0) {
    consoleLine("Can not open a session to the device at %s\n", address);
    closeAnalyzer(analyzer);
    return kNotOpen;
  }
  analyzer->handle = handle;
  return handle;
}

int32_t checkOpenAnalyzer(Analyzer* analyzer, const char* address) {
  return isAnalyzerOpen(analyzer) ? 0 : openAnalyzer(analyzer, address);
}

void closeAnalyzer(Analyzer* analyzer) {
  if (isAnalyzerOpen(analyzer)) disconnectInstrument(analyzer->handle);
  initAnalyzer(analyzer);
}

bool queryAnalyzerName(Analyzer* analyzer) {
  return !notOpen(analyzer) && queryIdentification(analyzer, closeAnalyzer);
}

int32_t setSpectrumAnalysis(Analyzer* analyzer, int32_t centerFreqMHz, float lossDb) {
  if (notOpen(analyzer)) return kNotOpen;
  consoleLine("  DBG: set analyzer mode to spectrum analysis\n");
  int32_t rc = sendOrFail(analyzer, "Fail to set spectrum analysis mode", -10, false, "INST:SEL SA");
  if (rc == 0) rc = sendOrFail(analyzer, "Fail to set frequency", -11, false, "FREQ:CENT %dMHz", centerFreqMHz);
  if (rc == 0) rc = sendOrFail(analyzer, "Fail to set external gain", -12, false, "CORR:SA:GAIN -%f", lossDb);
  if (rc != 0) return rc;
  consoleLine("  DBG: set analyzer CORR:SA:GAIN -%f\n", lossDb);
  analyzer->centerFreq = centerFreqMHz;
  analyzer->extGain = lossDb;
  return 0;
}

int32_t setPhaseNoiseAnalysis(Analyzer* analyzer) {
  consoleLine("  DBG: set analyzer mode to phase noise\n");
  if (notOpen(analyzer)) return kNotOpen;
  static const Step kSteps[] = {{"INST:SEL PNOISE", "Fail to set phase noise mode", -10}};
  return runSteps(analyzer, kSteps, 1, false);
}

int32_t requestAutoTune(Analyzer* analyzer) {
  if (notOpen(analyzer)) return kNotOpen;
  static const Step kSteps[] = {{":INIT:CONT ON", "Fail to set phase noise mode", -10}};
  return runSteps(analyzer, kSteps, 1, false);
}

int32_t setACPowerInterface(Analyzer* analyzer) {
  consoleLine("  DBG: set analyzer mode to ACPowerInterface\n");
  if (notOpen(analyzer)) return kNotOpen;
  // The measurement query selects the ACP view; its answer is not wanted.
  static const Step kSteps[] = {
      {"MEASure:ACPower?", "Fail to set ACPowerInterface", -14},
      {"ACP:CARR1:LIST:WIDT 40MHz", "Fail to set CarrierSpacing", -10},
      {"ACP:CARR1:LIST:BAND 40MHz", "Fail to set NoiseBandwidth", -11},
      {"ACP:OFFS1:LIST:BAND 40MHz", "Fail to set Integ BW", -12},
      {"ACP:OFFS1:LIST:40,0,0,0,0,0", "Fail to set Integ BW", -13},
  };
  return runSteps(analyzer, kSteps, sizeof(kSteps) / sizeof(kSteps[0]), false);
}

int32_t setPeakSearchInterface(Analyzer* analyzer) {
  consoleLine("  DBG: set analyzer mode to peak search\n");
  if (notOpen(analyzer)) return kNotOpen;
  static const Step kSteps[] = {
      {"INST:SEL SA", "Fail to set spectrum mode", -10},
      {"CALC:MARK:PEAK:SEAR:MODE MAX", "Fail to set peak search", -11},
  };
  return runSteps(analyzer, kSteps, sizeof(kSteps) / sizeof(kSteps[0]), false);
}

int32_t setCHPowerInterface(Analyzer* analyzer) {
  if (notOpen(analyzer)) return kNotOpen;
  static const Step kSteps[] = {
      {"MEASure:CHPower:CHPower?", "Fail to set MEASure CHPower", -23},
      {":CHPower:BANDwidth:RESolution 300kHz", "Fail to set res BW", -24},
      {":CHPower:BANDwidth:INTegration 40MHz", "Fail to set ibw", -26},
      {":CHPower:FREQuency:SPAN 200MHz", "Fail to set span", -25},
  };
  return runSteps(analyzer, kSteps, sizeof(kSteps) / sizeof(kSteps[0]), true);
}

int32_t parseAcpReply(const char* text, AcpResult* result) {
  const char* first = strchr(text, ',');
  const char* second = first != nullptr ? strchr(first + 1, ',') : nullptr;
  if (second == nullptr) {
    consoleLine("un-expected output: %s\n", text);
    return kTooFewValues;
  }
  double carrier = 0;
  double lower = 0;
  double upper = 0;
  if (!scanPower(text, &carrier) || !scanPower(first + 1, &lower) || !scanPower(second + 1, &upper)) {
    consoleLine("un-expected output: %s", text);
    return kBadValue;
  }
  result->carrier = static_cast<float>(carrier);
  result->lower = static_cast<float>(lower);
  result->upper = static_cast<float>(upper);
  return 0;
}

int32_t queryAnalyzerACPower(Analyzer* analyzer, AcpResult* result) {
  if (notOpen(analyzer)) return kNotOpen;
  int32_t rc = sendOrFail(analyzer, "Fail to send request of ACPower", -21, true, "FETC:ACPower?");
  if (rc == 0) rc = receiveOrFail(analyzer, kInstrumentTimeoutMs, "Fail to read ACPower", -22);
  return rc != 0 ? rc : parseAcpReply(analyzer->rxBuffer, result);
}

int32_t queryLogPlot(Analyzer* analyzer, int32_t trace, double* values, int32_t capacity) {
  if (notOpen(analyzer)) return kNotOpen;
  int32_t rc = sendOrFail(analyzer, "Fail to send request of log-plot", -21, true, ":FETCH:LPLot%d?", trace);
  if (rc == 0) rc = receiveOrFail(analyzer, kInstrumentLongTimeoutMs, "Fail to read log-plot", -22);
  if (rc != 0) return rc;
  consoleLine("  DBG: got %d log-plot - '%s'\n", trace, analyzer->rxBuffer);
  int32_t count = parseFloatList(analyzer->rxBuffer, ',', values, capacity);
  for (int32_t i = 0; i < count; ++i) {
    if (!isReading(values[i])) return kBadTrace;
  }
  return count;
}

int32_t readPeakData(Analyzer* analyzer) {
  if (notOpen(analyzer)) return kNotOpen;
  int32_t rc = sendOrFail(analyzer, "Fail to send request of log-plot", -21, true, ":CALCulate:MARKer:PEAK:EXCursion?");
  if (rc == 0) rc = receiveOrFail(analyzer, kInstrumentLongTimeoutMs, "Fail to read peak data", -22);
  if (rc != 0) return rc;
  consoleLine("  DBG: got peak data : %s\n", analyzer->rxBuffer);
  return 0;
}

int32_t queryCHPower(Analyzer* analyzer, int32_t centerFreqMHz) {
  if (notOpen(analyzer)) return kNotOpen;
  int32_t rc =
      sendOrFail(analyzer, "Fail to set center frequency", -24, true, ":FREQuency:CENTer %d MHz", centerFreqMHz);
  if (rc == 0) rc = sendOrFail(analyzer, "Fail to send request of CHPower", -27, true, ":FETCH:CHPower?");
  if (rc != 0) return rc;
  // The analyzer needs a moment after the fetch before its answer is ready.
  usleep(10 * 1000);
  clearText(analyzer->rxBuffer);
  return receiveOrFail(analyzer, kInstrumentTimeoutMs, "Fail to read CHPower", -28);
}

namespace {

// Neighbour frequencies saturate instead of wrapping at the ends of the range.
int32_t offsetFrequency(int32_t centerFreqMHz, int32_t offsetMHz) {
  int64_t f = static_cast<int64_t>(centerFreqMHz) + offsetMHz;
  return static_cast<int32_t>(f < INT32_MIN ? INT32_MIN : (f > INT32_MAX ? INT32_MAX : f));
}

// One channel-power exchange and its value.
int32_t channelPowerAt(Analyzer* analyzer, int32_t centerFreqMHz, double* power) {
  int32_t rc = queryCHPower(analyzer, centerFreqMHz);
  if (rc != 0) return rc;
  return scanPower(analyzer->rxBuffer, power) ? 0 : kBadValue;
}

}  // namespace

int32_t queryAnalyzerCHPower(Analyzer* analyzer, AcpResult* result, int32_t centerFreqMHz, int32_t withNeighbours) {
  double carrier = 0;
  int32_t rc = channelPowerAt(analyzer, centerFreqMHz, &carrier);
  if (rc != 0) return rc;
  consoleLine("  DBG: got CHPower data: %f\n", carrier);
  result->carrier = static_cast<float>(carrier);
  if (withNeighbours != 1) return 0;
  double below = 0;
  double above = 0;
  rc = channelPowerAt(analyzer, offsetFrequency(centerFreqMHz, -kNeighbourOffsetMHz), &below);
  if (rc == 0) rc = channelPowerAt(analyzer, offsetFrequency(centerFreqMHz, kNeighbourOffsetMHz), &above);
  if (rc != 0) return rc;
  result->upper = static_cast<float>(above - carrier);
  result->lower = static_cast<float>(below - carrier);
  return 0;
}
