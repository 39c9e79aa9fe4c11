// The simulated spectrum analyzer and signal generator behind their VXI-11
// endpoints. Each keeps the state the engine's commands set, answers the
// identification and state queries, and answers the analyzer's measuring
// queries from the scenario's texts or, where it gives none, from the RF
// models of the devices' transmissions. Every
// command line received is appended to the scenario's "record" file, so a
// test can check the exact sequence an operation sent; faults from the
// scenario make chosen exchanges fail.
//
// Scenario, key "instruments":
//   "analyzer" / "generator": {
//     "address": "127.0.0.10",        required; its own loopback address
//     "corePort": 0,                  core channel port (0: any free port)
//     "idn": "...",                   answer to "*IDN?"
//     "terminator": "\n",             appended to every answer
//     "record": "/path/file",         command log, one line per command
//     "connect": "normal",            or "refuse", "silent"
//     "faults": [{"match": "FETC:ACPower?", "stage": "write" | "read",
//                 "action": "silent" | "close" | "error" | "garbage" | "empty"
//                           | "timeout" | "hang" (this call and every later
//                           one on the core channel go unanswered) | "cut"
//                           (reads only, refused on a write: half the
//                           reply, then the connection drops),
//                 "times": 1}],       times absent: every time
//     analyzer only: "acp", "chpower", "lplot", "peak": answer text, or an
//       object keyed by centre MHz (chpower) or trace (lplot) with "default";
//       null means the analyzer never answers that query. Without "lplot"
//       the log-plot traces follow the tone a device transmits
//       (sim_instruments_traces.cpp); without "acp" / "chpower" those
//       readings follow the TSSI transmission (sim_device_rf_tx.cpp).
//     generator only: "frequency" (MHz), "power" (dBm), "output" (bool).
//   }
#include "sim_instruments.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "sim_loop.h"
#include "sim_vxi11.h"

namespace {

constexpr int kMaxFaultRules = 16;
constexpr size_t kTextCapacity = 64 * 1024;

struct FaultRule {
  char match[256];
  bool onRead;
  SimVxiFault action;
  int remaining;  // -1: every time
};

enum class Kind { kAnalyzer, kGenerator };

struct SimInstrument {
  Kind kind;
  const char* name;
  char idn[4096];
  char terminator[8];
  FILE* record;
  FaultRule faults[kMaxFaultRules];
  int faultCount;
  cJSON* settings;  // the instrument's scenario object, kept for its answers
  SimVxiEndpoint* endpoint;
};

SimInstrument gAnalyzer{Kind::kAnalyzer, "analyzer", {}, {}, nullptr, {}, 0, nullptr, nullptr};
SimInstrument gGenerator{Kind::kGenerator, "generator", {}, {}, nullptr, {}, 0, nullptr, nullptr};
SimAnalyzerState gAnalyzerState;
SimGeneratorState gGeneratorState;
SimAnalyzerTraceSource gTraceSource = nullptr;
SimAnalyzerPowerSource gPowerSource = nullptr;
char gLine[kTextCapacity];
char gAnswer[kTextCapacity];

// ---- answers from the scenario ---------------------------------------------

// Scenario key of each measuring query, and the answer when the key is absent.
struct AnswerKey {
  const char* key;
  const char* fallback;
};
AnswerKey answerKey(SimAnalyzerQuery query) {
  switch (query) {
    case SimAnalyzerQuery::kAcPower:
      return {"acp", "-10.00,-50.00,-51.00"};
    case SimAnalyzerQuery::kChannelPower:
      return {"chpower", "-10.00"};
    case SimAnalyzerQuery::kLogPlot:
      return {"lplot", "-100.00,-101.00,-102.00"};
    default:
      return {"peak", "-10.00"};
  }
}

bool scenarioAnswer(const SimAnalyzerState* state, SimAnalyzerQuery query, int trace, char* out, size_t capacity) {
  AnswerKey key = answerKey(query);
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(gAnalyzer.settings, key.key);
  if (item == nullptr) {
    copyText(out, capacity, key.fallback);
    return true;
  }
  if (cJSON_IsObject(item)) {
    char member[32];
    int selector = query == SimAnalyzerQuery::kChannelPower ? static_cast<int>(lround(state->centerMHz)) : trace;
    formatText(member, sizeof(member), "%d", selector);
    const cJSON* chosen = cJSON_GetObjectItemCaseSensitive(item, member);
    item = chosen != nullptr ? chosen : cJSON_GetObjectItemCaseSensitive(item, "default");
  }
  if (cJSON_IsString(item)) {
    copyText(out, capacity, cJSON_GetStringValue(item));
    return true;
  }
  if (cJSON_IsNumber(item)) {
    formatText(out, capacity, "%.6f", cJSON_GetNumberValue(item));
    return true;
  }
  return false;
}

bool measuredAnswer(SimAnalyzerQuery query, int trace, char* out, size_t capacity) {
  if (query == SimAnalyzerQuery::kLogPlot && gTraceSource != nullptr &&
      cJSON_GetObjectItemCaseSensitive(gAnalyzer.settings, "lplot") == nullptr) {
    return gTraceSource(&gAnalyzerState, trace, out, capacity);
  }
  bool power = query == SimAnalyzerQuery::kAcPower || query == SimAnalyzerQuery::kChannelPower;
  if (power && gPowerSource != nullptr &&
      cJSON_GetObjectItemCaseSensitive(gAnalyzer.settings, answerKey(query).key) == nullptr &&
      gPowerSource(&gAnalyzerState, query, out, capacity)) {
    return true;
  }
  return scenarioAnswer(&gAnalyzerState, query, trace, out, capacity);
}

// ---- analyzer --------------------------------------------------------------

void resetAnalyzerState() {
  gAnalyzerState = SimAnalyzerState{};
  copyText(gAnalyzerState.mode, "SA");
  gAnalyzerState.centerMHz = 5200;
  gAnalyzerState.continuous = true;
}

void copyUpper(char* dst, size_t capacity, const char* src) {
  size_t n = copyText(dst, capacity, src);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(toupper(static_cast<unsigned char>(dst[i])));
}

bool matchAny(const char* header, const char* first, const char* second) {
  return matchScpiHeader(first, header, nullptr) || matchScpiHeader(second, header, nullptr);
}

// Settings: change the state, answer nothing.
void analyzerSetting(const char* header, const char* arg) {
  SimAnalyzerState* s = &gAnalyzerState;
  double value = 0;
  bool flag = false;
  if (matchAny(header, "INSTrument:SELect", "INSTrument")) {
    copyUpper(s->mode, sizeof(s->mode), arg);
    s->tuned = false;
  } else if (matchAny(header, "FREQuency:CENTer", "SENSe:FREQuency:CENTer")) {
    if (parseScpiFrequencyMHz(arg, &value)) s->centerMHz = value;
  } else if (matchScpiHeader("CORRection:SA:GAIN", header, nullptr)) {
    if (parseScpiNumber(arg, &value)) s->extGainDb = value;
  } else if (matchScpiHeader("CALCulate:MARKer:PEAK:SEARch:MODE", header, nullptr)) {
    copyUpper(s->peakSearch, sizeof(s->peakSearch), arg);
  } else if (matchScpiHeader("INITiate:CONTinuous", header, nullptr)) {
    if (parseScpiBool(arg, &flag)) s->continuous = flag;
    s->tuned = s->continuous;
  } else if (matchScpiHeader("*RST", header, nullptr)) {
    resetAnalyzerState();
  }
  // Anything else (the ACP and channel-power set-up) is taken as it is.
}

bool analyzerQuery(const char* header, char* answer, size_t capacity) {
  SimAnalyzerState* s = &gAnalyzerState;
  int trace = 1;
  if (matchScpiHeader("*IDN?", header, nullptr)) {
    copyText(answer, capacity, gAnalyzer.idn);
    return true;
  }
  if (matchScpiHeader("*OPC?", header, nullptr)) {
    copyText(answer, capacity, "1");
    return true;
  }
  if (matchAny(header, "INSTrument:SELect?", "INSTrument?")) {
    copyText(answer, capacity, s->mode);
    return true;
  }
  if (matchAny(header, "FREQuency:CENTer?", "SENSe:FREQuency:CENTer?")) {
    formatText(answer, capacity, "%.9E", s->centerMHz * 1e6);
    return true;
  }
  if (matchScpiHeader("CORRection:SA:GAIN?", header, nullptr)) {
    formatText(answer, capacity, "%.6f", s->extGainDb);
    return true;
  }
  if (matchScpiHeader("MEASure:ACPower?", header, nullptr)) {
    copyText(s->measurement, "ACP");
    return measuredAnswer(SimAnalyzerQuery::kAcPower, 0, answer, capacity);
  }
  if (matchAny(header, "FETCh:ACPower?", "READ:ACPower?")) {
    return measuredAnswer(SimAnalyzerQuery::kAcPower, 0, answer, capacity);
  }
  if (matchAny(header, "MEASure:CHPower:CHPower?", "MEASure:CHPower?")) {
    copyText(s->measurement, "CHP");
    return measuredAnswer(SimAnalyzerQuery::kChannelPower, 0, answer, capacity);
  }
  if (matchAny(header, "FETCh:CHPower?", "FETCh:CHPower:CHPower?")) {
    return measuredAnswer(SimAnalyzerQuery::kChannelPower, 0, answer, capacity);
  }
  if (matchScpiHeader("FETCh:LPLot#?", header, &trace)) {
    return measuredAnswer(SimAnalyzerQuery::kLogPlot, trace, answer, capacity);
  }
  if (matchScpiHeader("CALCulate:MARKer:PEAK:EXCursion?", header, nullptr)) {
    return measuredAnswer(SimAnalyzerQuery::kPeak, 0, answer, capacity);
  }
  return false;  // an unknown query is never answered: the read times out
}

// ---- generator -------------------------------------------------------------

void generatorSetting(const char* header, const char* arg) {
  SimGeneratorState* s = &gGeneratorState;
  double value = 0;
  bool flag = false;
  if (matchAny(header, "FREQuency:FIXed", "FREQuency") || matchScpiHeader("FREQuency:CW", header, nullptr)) {
    if (parseScpiFrequencyMHz(arg, &value)) s->freqMHz = value;
  } else if (matchAny(header, "POWer:LEVel", "POWer")) {
    if (parseScpiNumber(arg, &value)) s->powerDbm = value;
  } else if (matchAny(header, "OUTPut:STATe", "OUTPut")) {
    if (parseScpiBool(arg, &flag)) s->output = flag;
  }
}

bool generatorQuery(const char* header, char* answer, size_t capacity) {
  const SimGeneratorState* s = &gGeneratorState;
  if (matchScpiHeader("*IDN?", header, nullptr)) {
    copyText(answer, capacity, gGenerator.idn);
  } else if (matchScpiHeader("*OPC?", header, nullptr)) {
    copyText(answer, capacity, "1");
  } else if (matchAny(header, "FREQuency:FIXed?", "FREQuency?") || matchScpiHeader("FREQuency:CW?", header, nullptr)) {
    formatText(answer, capacity, "%.3f", s->freqMHz * 1e6);
  } else if (matchAny(header, "POWer:LEVel?", "POWer?")) {
    formatText(answer, capacity, "%.2f", s->powerDbm);
  } else if (matchAny(header, "OUTPut:STATe?", "OUTPut?")) {
    copyText(answer, capacity, s->output ? "1" : "0");
  } else {
    return false;
  }
  return true;
}

// ---- messages, records and faults ------------------------------------------

void recordLine(SimInstrument* inst, const char* line) {
  if (inst->record == nullptr) return;
  fprintf(inst->record, "%s\n", line);
  fflush(inst->record);
}

SimVxiFault takeFault(SimInstrument* inst, const char* line, bool onRead) {
  for (int i = 0; i < inst->faultCount; ++i) {
    FaultRule* rule = &inst->faults[i];
    if (rule->onRead != onRead || rule->remaining == 0) continue;
    if (strncmp(line, rule->match, strlen(rule->match)) != 0) continue;
    if (rule->remaining > 0) --rule->remaining;
    return rule->action;
  }
  return SimVxiFault::kNone;
}

SimVxiFault handleLine(SimInstrument* inst, SimVxiEndpoint* endpoint, const char* line) {
  recordLine(inst, line);
  SimVxiFault writeFault = takeFault(inst, line, false);
  // Header up to the first blank; the argument is the rest, trimmed.
  const char* arg = line;
  while (*arg != '\0' && *arg != ' ' && *arg != '\t') ++arg;
  char header[256];
  copyTextN(header, sizeof(header), line, static_cast<size_t>(arg - line));
  while (*arg == ' ' || *arg == '\t') ++arg;
  bool isQuery = strchr(header, '?') != nullptr;
  bool answered = false;
  if (inst->kind == Kind::kAnalyzer) {
    if (isQuery) {
      answered = analyzerQuery(header, gAnswer, sizeof(gAnswer));
    } else {
      analyzerSetting(header, arg);
    }
  } else if (isQuery) {
    answered = generatorQuery(header, gAnswer, sizeof(gAnswer));
  } else {
    generatorSetting(header, arg);
  }
  if (answered) {
    SimVxiFault readFault = takeFault(inst, line, true);
    appendText(gAnswer, sizeof(gAnswer), inst->terminator);
    setSimVxiAnswer(endpoint, gAnswer, strlen(gAnswer), readFault);
  }
  return writeFault;
}

SimVxiFault onInstrumentMessage(void* context, SimVxiEndpoint* endpoint, const char* text, size_t length) {
  auto* inst = static_cast<SimInstrument*>(context);
  SimVxiFault fault = SimVxiFault::kNone;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != '\n') continue;
    size_t end = i;
    while (end > start && (text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
    if (end > start) {
      copyTextN(gLine, sizeof(gLine), text + start, end - start);
      SimVxiFault lineFault = handleLine(inst, endpoint, gLine);
      if (fault == SimVxiFault::kNone) fault = lineFault;
    }
    start = i + 1;
  }
  return fault;
}

void onInstrumentLinkEvent(void* context, const char* event) {
  recordLine(static_cast<SimInstrument*>(context), event);
}

// ---- scenario --------------------------------------------------------------

bool parseAction(const char* text, SimVxiFault* action) {
  static const struct {
    const char* name;
    SimVxiFault action;
  } kActions[] = {{"silent", SimVxiFault::kSilent}, {"close", SimVxiFault::kClose},
                  {"error", SimVxiFault::kError},   {"garbage", SimVxiFault::kGarbage},
                  {"empty", SimVxiFault::kEmpty},   {"timeout", SimVxiFault::kTimeout},
                  {"hang", SimVxiFault::kHang},     {"cut", SimVxiFault::kCut}};
  for (const auto& entry : kActions) {
    if (text != nullptr && strcmp(text, entry.name) == 0) {
      *action = entry.action;
      return true;
    }
  }
  return false;
}

bool parseConnect(const char* text, SimVxiConnect* connect) {
  static const struct {
    const char* name;
    SimVxiConnect connect;
  } kModes[] = {
      {"normal", SimVxiConnect::kNormal}, {"refuse", SimVxiConnect::kRefuse}, {"silent", SimVxiConnect::kSilent}};
  if (text == nullptr) {
    *connect = SimVxiConnect::kNormal;
    return true;
  }
  for (const auto& entry : kModes) {
    if (strcmp(text, entry.name) == 0) {
      *connect = entry.connect;
      return true;
    }
  }
  return false;
}

bool parseFaults(SimInstrument* inst, const cJSON* faults) {
  if (faults == nullptr) return true;
  if (!cJSON_IsArray(faults)) return false;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, faults) {
    if (inst->faultCount == kMaxFaultRules) return false;
    FaultRule* rule = &inst->faults[inst->faultCount++];
    const char* match = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "match"));
    const char* stage = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "stage"));
    const cJSON* times = cJSON_GetObjectItemCaseSensitive(item, "times");
    if (match == nullptr) return false;
    if (!parseAction(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "action")), &rule->action)) {
      return false;
    }
    copyText(rule->match, match);
    rule->onRead = stage != nullptr && strcmp(stage, "read") == 0;
    // A write has no reply to cut: such a rule would silently do nothing.
    if (rule->action == SimVxiFault::kCut && !rule->onRead) return false;
    // cJSON's integer view holds the number cut to the int range.
    rule->remaining = cJSON_IsNumber(times) ? times->valueint : -1;
  }
  return true;
}

const char* stringOr(const cJSON* object, const char* key, const char* fallback) {
  const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
  return text != nullptr ? text : fallback;
}

bool setupInstrument(SimInstrument* inst, const cJSON* settings, const char* defaultIdn) {
  if (settings == nullptr) return true;
  const char* address = stringOr(settings, "address", nullptr);
  SimVxiConnect connect = SimVxiConnect::kNormal;
  if (!cJSON_IsObject(settings) || address == nullptr) {
    printf("benchsim: instruments.%s needs an \"address\"\n", inst->name);
    return false;
  }
  if (!parseConnect(stringOr(settings, "connect", nullptr), &connect) ||
      !parseFaults(inst, cJSON_GetObjectItemCaseSensitive(settings, "faults"))) {
    printf("benchsim: instruments.%s has an unusable \"connect\" or \"faults\"\n", inst->name);
    return false;
  }
  inst->settings = cJSON_Duplicate(settings, true);
  copyText(inst->idn, stringOr(settings, "idn", defaultIdn));
  copyText(inst->terminator, stringOr(settings, "terminator", "\n"));
  if (!openSimRecord(stringOr(settings, "record", nullptr), inst->name, &inst->record)) return false;
  int corePort = static_cast<int>(numberOr(settings, "corePort", 0));
  inst->endpoint = openSimVxiEndpoint(address, corePort, connect, {inst, onInstrumentMessage, onInstrumentLinkEvent});
  if (inst->endpoint == nullptr) return false;
  printf("benchsim: %s at %s, core channel on port %u\n", inst->name, address, simVxiCorePort(inst->endpoint));
  return true;
}

}  // namespace

void setSimAnalyzerTraceSource(SimAnalyzerTraceSource source) { gTraceSource = source; }
void setSimAnalyzerPowerSource(SimAnalyzerPowerSource source) { gPowerSource = source; }
const SimAnalyzerState* simAnalyzerState() { return &gAnalyzerState; }
const SimGeneratorState* simGeneratorState() { return &gGeneratorState; }

bool setupSimInstruments(const cJSON* scenario) {
  const cJSON* instruments = cJSON_GetObjectItemCaseSensitive(scenario, "instruments");
  if (instruments == nullptr) return true;
  if (!cJSON_IsObject(instruments)) {
    printf("benchsim: \"instruments\" must be an object\n");
    return false;
  }
  resetAnalyzerState();
  const cJSON* generator = cJSON_GetObjectItemCaseSensitive(instruments, "generator");
  gGeneratorState.freqMHz = numberOr(generator, "frequency", 2412);
  gGeneratorState.powerDbm = numberOr(generator, "power", -60);
  // The engine never switches the output: a station's generator is left on.
  const cJSON* output = cJSON_GetObjectItemCaseSensitive(generator, "output");
  gGeneratorState.output = output == nullptr || cJSON_IsTrue(output);
  return setupInstrument(&gAnalyzer, cJSON_GetObjectItemCaseSensitive(instruments, "analyzer"),
                         "QUORIN-SIM,SA-9000,SIM00001,1.0") &&
         setupInstrument(&gGenerator, generator, "QUORIN-SIM,SG-6000,SIM00002,1.0");
}
