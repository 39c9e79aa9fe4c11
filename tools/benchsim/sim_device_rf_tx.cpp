// The simulated devices' transmit-power calibration: the TSSI operations
// ("test_run_tssi ctrl=open&...", "test_run_tssi ctrl=close&...",
// "test_get_tssi", and "test_stop" while such a transmission is on) and the
// RF model that couples what a device transmits to the analyzer's
// adjacent-channel and channel-power readings, so a calibration converges
// the way it does on a real bench, and repeats (seeded noise).
//
// The model, per device (all optional, under "txModel"):
//   "openDbm"        output in open loop at max_rf 20 (default 14.3)
//   "maxRfStepDb"    output lost per max_rf index above 20 (default 0.75)
//   "gainStepDb"     output per gain step of a_gain or b_gain away from the
//                    device's own gain 11; a gain of -1 keeps 11 (default 0.9)
//   "codeAt20"       detector code at 20 dBm with the gains at 11 (400)
//   "codePerDb"      detector codes per dB (default 20)
//   "closedOffsetDb" output error of the regulated loop (default -1.6): with
//                    a reference code the device transmits
//                    20 + (ref - codeAt20) / codePerDb + closedOffsetDb + gains
//   "firstSarBias"   codes the detector reads low before the loop regulates
//                    (ref_code 0: the loop runs at init_gain, default 32)
//   "acpUpperDbc"    upper adjacent channel at 20 dBm (default -45); it
//                    rises "acpSlope" dB per dB of output (default 1.5), and
//                    the lower one sits 0.7 dB below it
//   "cableLossDb"    the bench's true TX cable loss (default 2.5); the
//                    analyzer reads output - cable loss - its external gain
//   "noiseDb"        uniform noise on every reading (default 0.05)
//   "frozenDbm"      the device ignores every control and transmits this
//                    (a unit that can never be calibrated)
// Faults, per device:
//   "tssiSilent"     operation prefixes the device never answers, e.g.
//                    "test_run_tssi ctrl=close", "test_get_tssi", "test_stop"
//   "tssiAnswers"    answer texts by operation prefix (the longest prefix
//                    wins), e.g. {"test_get_tssi": "VALUE:{\"sar10\":1}"};
//                    an answer other than "OK..."/"VALUE:..." changes nothing
//   "signalRecord"   file that gets one line per operation received
// An operation named in the device's plain "testAnswers" (other than by
// "*") is answered from there instead, as before the model existed.
//
// Off-frequency readings (more than 20 MHz from the carrier and its
// neighbours) and readings while nothing transmits show the analyzer floor.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "device/ump_codec.h"
#include "sim_device.h"
#include "sim_instruments.h"
#include "sim_loop.h"

namespace {

constexpr int kOperationCapacity = 1024;
constexpr double kFloorDbm = -95.0;
constexpr int kNeighbourMHz = 40;

struct TxModel {
  double openDbm;
  double maxRfStepDb;
  double gainStepDb;
  double codeAt20;
  double codePerDb;
  double closedOffsetDb;
  double firstSarBias;
  double acpUpperDbc;
  double acpSlope;
  double cableLossDb;
  double noiseDb;
  bool frozen;
  double frozenDbm;
};

struct TxState {
  TxModel model;
  const cJSON* silent;   // points into the device's json
  const cJSON* answers;  // likewise
  FILE* record;
};

// What the bench transmits now: the device that changed its TSSI
// transmission last is the one the analyzer sees.
struct TssiTransmission {
  bool on;
  int device;
  int freqMHz;
  bool open;
  int maxRf;
  int initGain;
  int refCode;
  int gainA;
  int gainB;
};

TxState gStates[kSimMaxDevices];
TssiTransmission gTx;

double noise(double spread) { return spread * (2.0 * rand() / RAND_MAX - 1.0); }

bool setupTx(SimDevice* device, const cJSON* json) {
  if (device->index < 0 || device->index >= kSimMaxDevices) return false;
  TxState* state = &gStates[device->index];
  memset(state, 0, sizeof(*state));
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(json, "txModel");
  TxModel* model = &state->model;
  model->openDbm = numberOr(m, "openDbm", 14.3);
  model->maxRfStepDb = numberOr(m, "maxRfStepDb", 0.75);
  model->gainStepDb = numberOr(m, "gainStepDb", 0.9);
  model->codeAt20 = numberOr(m, "codeAt20", 400);
  model->codePerDb = numberOr(m, "codePerDb", 20);
  model->closedOffsetDb = numberOr(m, "closedOffsetDb", -1.6);
  model->firstSarBias = numberOr(m, "firstSarBias", 32);
  model->acpUpperDbc = numberOr(m, "acpUpperDbc", -45);
  model->acpSlope = numberOr(m, "acpSlope", 1.5);
  model->cableLossDb = numberOr(m, "cableLossDb", 2.5);
  model->noiseDb = numberOr(m, "noiseDb", 0.05);
  model->frozen = cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(m, "frozenDbm"));
  model->frozenDbm = numberOr(m, "frozenDbm", 0);
  state->silent = cJSON_GetObjectItemCaseSensitive(json, "tssiSilent");
  state->answers = cJSON_GetObjectItemCaseSensitive(json, "tssiAnswers");
  return openSimRecord(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(json, "signalRecord")), "signal",
                       &state->record);
}

bool silentFor(const TxState* state, const char* operation) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, state->silent) {
    if (cJSON_IsString(item) && strncmp(operation, item->valuestring, strlen(item->valuestring)) == 0) return true;
  }
  return false;
}

const char* answerFor(const TxState* state, const char* operation) {
  const char* best = nullptr;
  size_t bestLength = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, state->answers) {
    if (!cJSON_IsString(item) || item->string == nullptr) continue;  // a list has no keys
    size_t length = strlen(item->string);
    if (strncmp(operation, item->string, length) == 0 && (best == nullptr || length > bestLength)) {
      best = item->valuestring;
      bestLength = length;
    }
  }
  return best;
}

constexpr double kOwnGain = 11.0;

double effectiveGain(int gain) { return gain == -1 ? kOwnGain : gain; }

double gainTerm(const TxModel* m, const TssiTransmission* tx) {
  return m->gainStepDb * (effectiveGain(tx->gainA) - kOwnGain) + m->gainStepDb * (effectiveGain(tx->gainB) - kOwnGain);
}

double openOutput(const TxModel* m, const TssiTransmission* tx, int maxRf) {
  return m->openDbm - m->maxRfStepDb * (maxRf - 20) + gainTerm(m, tx);
}

// The device's output power (dBm at its port), noise-free.
double outputDbm(const TxModel* m, const TssiTransmission* tx) {
  if (m->frozen) return m->frozenDbm;
  if (tx->open) return openOutput(m, tx, tx->maxRf);
  if (tx->refCode == 0) return openOutput(m, tx, tx->initGain);
  return 20.0 + (tx->refCode - m->codeAt20) / m->codePerDb + m->closedOffsetDb + gainTerm(m, tx);
}

// The detector code the device reads for an output.
double detectorCode(const TxModel* m, const TssiTransmission* tx, double output) {
  return m->codeAt20 + m->codePerDb * (output - gainTerm(m, tx) - m->closedOffsetDb - 20.0);
}

bool isTssiOperation(const char* operation) {
  if (strncmp(operation, "test_run_tssi ctrl=open&", 24) == 0) return strstr(operation, "duty_ratio=") == nullptr;
  return strncmp(operation, "test_run_tssi ctrl=close&", 25) == 0 || strcmp(operation, "test_get_tssi") == 0;
}

// A scenario that names the operation in its plain "testAnswers" (not just
// through "*") answers it that way, without the model.
bool namedInTestAnswers(const SimDevice* device, const char* operation) {
  return simMatchRule(cJSON_GetObjectItemCaseSensitive(device->json, "testAnswers"), operation) != nullptr;
}

bool owns(const SimDevice* device, const TxState* state, const char* operation) {
  if (isTssiOperation(operation)) return !namedInTestAnswers(device, operation);
  if (strcmp(operation, "test_stop") != 0) return false;
  bool mine = gTx.on && gTx.device == device->index;
  return mine || silentFor(state, operation) || answerFor(state, operation) != nullptr;
}

void applyOperation(const SimDevice* device, const char* operation) {
  if (strncmp(operation, "test_run_tssi ", 14) != 0) return;
  TssiTransmission tx{};
  tx.on = true;
  tx.device = device->index;
  tx.freqMHz = simOperationArgument(operation, "freq", 0);
  tx.open = strncmp(operation, "test_run_tssi ctrl=open&", 24) == 0;
  tx.maxRf = simOperationArgument(operation, "max_rf", 0);
  tx.initGain = simOperationArgument(operation, "init_gain", 0);
  tx.refCode = simOperationArgument(operation, "ref_code", 0);
  tx.gainA = simOperationArgument(operation, "a_gain", -1);
  tx.gainB = simOperationArgument(operation, "b_gain", -1);
  gTx = tx;
}

// "test_get_tssi": the loop's statistics. Regulating, the detector holds
// the reference code; before that it reads the output, low by firstSarBias.
void statistics(const SimDevice* device, char* out, size_t capacity) {
  const TxModel* m = &gStates[device->index].model;
  int sar = 0;
  if (gTx.on && gTx.device == device->index && !gTx.open) {
    double code = detectorCode(m, &gTx, outputDbm(m, &gTx));
    if (gTx.refCode == 0 || m->frozen) code -= m->firstSarBias;
    sar = static_cast<int>(lround(code + noise(1.0)));
  }
  formatText(out, capacity, "VALUE:{\"sar10\":%d,\"sar_avg\":%d,\"bb_ag\":%d,\"rf_ag\":%d}", sar + 1, sar, 12, 34);
}

void sendAnswer(SimDevice* device, const uint8_t* number, const char* answer) {
  static uint8_t reply[4 + kOperationCapacity];
  size_t length = strnlen(answer, kOperationCapacity);
  copyBytes(reply, 4, number, 4);
  copyBytes(reply + 4, kOperationCapacity, reinterpret_cast<const uint8_t*>(answer), length);
  simDeviceSendClear(device, TSP_TEST_OPER_ACK, reply, static_cast<int>(4 + length));
}

bool onTxTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  if (type != TSP_TEST_OPER || length < 4 || device->index < 0 || device->index >= kSimMaxDevices) return false;
  TxState* state = &gStates[device->index];
  char text[kOperationCapacity];
  copyTextN(text, sizeof(text), reinterpret_cast<const char*>(body + 4), static_cast<size_t>(length - 4));
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  if (!owns(device, state, text)) return false;
  if (state->record != nullptr) {
    fprintf(state->record, "%s\n", text);
    fflush(state->record);
  }
  if (silentFor(state, text)) {
    printf("simdev %s: tssi '%s' -> (no answer)\n", device->address, text);
    return true;
  }
  static char made[256];
  const char* answer = answerFor(state, text);
  if (answer == nullptr) {
    if (strcmp(text, "test_get_tssi") == 0) {
      statistics(device, made, sizeof(made));
      answer = made;
    } else {
      answer = "OK";
    }
  }
  bool accepted = strncmp(answer, "OK", 2) == 0 || strncmp(answer, "VALUE:", 6) == 0;
  if (accepted) applyOperation(device, text);
  sendAnswer(device, body, answer);
  printf("simdev %s: tssi '%s' -> '%s'\n", device->address, text, answer);
  if (accepted && strcmp(text, "test_stop") == 0) simDeviceTestStopped(device);
  return true;
}

// Any accepted stop ends this device's TSSI transmission.
void onTxStopped(SimDevice* device) {
  if (gTx.device == device->index) gTx = TssiTransmission{};
}

// ---- the analyzer's view ---------------------------------------------------

// Output as the analyzer reads it: through the cable, corrected by the
// external gain the engine set (a loss is set as a negative gain).
double readAtAnalyzer(const TxModel* m, double output, const SimAnalyzerState* state) {
  return output - m->cableLossDb - state->extGainDb;
}

double upperDbc(const TxModel* m, double output) { return m->acpUpperDbc + m->acpSlope * (output - 20.0); }

bool powerAnswer(const SimAnalyzerState* state, SimAnalyzerQuery query, char* out, size_t capacity) {
  if (!gTx.on) return false;
  const TxModel* m = &gStates[gTx.device].model;
  double output = outputDbm(m, &gTx) + noise(m->noiseDb);
  double carrier = readAtAnalyzer(m, output, state);
  double upper = upperDbc(m, output) + noise(m->noiseDb);
  double lower = upper - 0.7 + noise(m->noiseDb);
  double offset = state->centerMHz - gTx.freqMHz;
  if (query == SimAnalyzerQuery::kAcPower) {
    if (fabs(offset) > 20) {
      formatText(out, capacity, "%.2f,%.2f,%.2f", kFloorDbm + noise(0.5), 0.0, 0.0);
    } else {
      formatText(out, capacity, "%.2f,%.2f,%.2f", carrier, lower, upper);
    }
    return true;
  }
  double level = kFloorDbm + noise(0.5);
  if (fabs(offset) <= 20) {
    level = carrier;
  } else if (fabs(offset - kNeighbourMHz) <= 20) {
    level = carrier + upper;
  } else if (fabs(offset + kNeighbourMHz) <= 20) {
    level = carrier + lower;
  }
  formatText(out, capacity, "%.2f", level);
  return true;
}

const SimDeviceHooks kTxHooks = {"rf-tx", setupTx, onTxTsp, nullptr, nullptr, onTxStopped};
const bool kTxRegistered = simAddDeviceHooks(&kTxHooks);
const bool kPowerSourceSet = (setSimAnalyzerPowerSource(powerAnswer), true);

}  // namespace
