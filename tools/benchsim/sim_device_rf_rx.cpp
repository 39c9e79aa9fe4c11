// The simulated devices' receive side for the RSSI calibration and the
// sensitivity check: "test_run_rssi freq=<MHz>" starts the receiver's
// statistics, "test_get_rssi" reports them, "test_stop" ends them.
//
// The RF model closes the loop through the simulated generator: the level at
// the device is the generator's power minus the RX cable's loss when the
// generator's output is on and tuned to the receiver's frequency. The
// cabled path reads that level plus its own reading error; the other path
// hears it through the isolation between the ports. The packet error ratio
// rises steeply as the level nears the path's sensitivity threshold, and
// the wrong-packet count carries seeded noise, so runs repeat exactly.
//
// Scenario keys under each device (all optional):
//   "rxCableLoss"    true RX cable loss in dB (default: the loss table of
//                    config/fab.cfg: 28 below 3000 MHz, 30 up to 5330,
//                    31 up to 5495, 32 up to 5660, 33 above)
//   "rssiErrorA"     what path A reads above the true level, dB (default -2)
//   "rssiErrorB"     the same for path B (default 1)
//   "rxIsolationDb"  how much lower the path without the cable hears the
//                    signal (default 25)
//   "cable"          the path the generator's cable is on: "A" (default) or
//                    "B". A cable on the other path fails the cable check.
//   "sensitivityA"   the level (dBm) at which half the packets of path A are
//                    wrong (default -96); a level that never clears it
//                    makes the sensitivity check fail with bad readings
//   "sensitivityB"   the same for path B (default -95)
//   "rxPackets"      packets counted per statistics answer (default 1000;
//                    0 plays a dead receiver that counts nothing)
//   "rxInvalid"      number of statistics answers with "fch" 0 before valid
//                    ones (default 0; a large number: never valid)
//   "rxOmit"         keys left out of every statistics answer (["total"])
//   "rxSilent"       operation words ("test_run_rssi", "test_get_rssi",
//                    "test_stop") or whole operation texts
//                    ("test_run_rssi freq=5200") the device never answers
//   "rxAnswers"      answer texts by operation, as "testAnswers" (exact text
//                    or the longest key the operation starts with, followed
//                    by a blank); replaces the model's answer ("ERROR:...",
//                    or text that is no answer at all); a "test_run_rssi"
//                    answer other than "OK..." starts nothing
//   "rxRuns"         array of objects with any of the keys above: the n-th
//                    "test_run_rssi" received (refused or not) takes the
//                    n-th entry, whose keys replace the device's for that
//                    run (the fixture's RF switch moving the cable between
//                    tasks, or one fault per task); runs past the end use
//                    the device's own keys
//   "rxSeed"         seed of this device's packet noise (default 1 + index)
//   "rxRecord"       file that gets one line per RX operation received
//
// A device whose "testAnswers" name an RX operation (other than by "*")
// answers that operation from there, as before the model existed.
// "test_stop" belongs to this file after a "test_run_rssi" (answered or not)
// until the next stop, or when "rxSilent"/"rxAnswers" name it; otherwise it
// goes on to the other rules.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "device/ump_codec.h"
#include "sim_device.h"
#include "sim_instruments.h"
#include "sim_loop.h"

namespace {

constexpr int kOperationCapacity = 1024;
constexpr double kNoSignalDbm = -200.0;
constexpr double kNoiseFloorDbm = -95.0;  // SNR is measured against it
constexpr int kRssiFloor = -100;          // the lowest RSSI a path reports
constexpr double kErrorSteepness = 2.0;   // per dB: 1 % errors about 2.3 dB above the threshold

// The knobs in force for one receiver run: the device's own keys, each
// replaced by the same key of the run's entry in "rxRuns" when it has one.
struct RxKnobs {
  double cableLoss;  // < 0: the default table
  int errorA;
  int errorB;
  int isolation;
  char cable;  // the path the cable is on
  double thresholdA;
  double thresholdB;
  int packets;
  int invalid;
  const cJSON* omit;  // these point into the device's json
  const cJSON* silent;
  const cJSON* answers;  // object, or null
};

struct RxState {
  const cJSON* device;  // the device's json
  const cJSON* runs;    // "rxRuns", or null
  int runCount;         // "test_run_rssi" received
  RxKnobs knobs;
  int invalidLeft;
  uint64_t noise;
  FILE* record;
  bool receiving;
  bool runOpen;  // a "test_run_rssi" came (answered or not) and no stop since
  int freqMHz;
};

RxState gStates[kSimMaxDevices];

RxState* stateOf(SimDevice* device) {
  if (device->index < 0 || device->index >= kSimMaxDevices) return nullptr;
  return &gStates[device->index];
}

bool containsText(const cJSON* array, const char* text) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsString(item) && strcmp(item->valuestring, text) == 0) return true;
  }
  return false;
}

// The run's own key when it has one, else the device's.
const cJSON* knob(const cJSON* run, const cJSON* device, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(run, key);
  return item != nullptr ? item : cJSON_GetObjectItem(device, key);
}

double numberKnob(const cJSON* run, const cJSON* device, const char* key, double fallback) {
  const cJSON* item = knob(run, device, key);
  return cJSON_IsNumber(item) ? cJSON_GetNumberValue(item) : fallback;
}

bool readKnobs(RxKnobs* knobs, const cJSON* run, const cJSON* device) {
  knobs->cableLoss = numberKnob(run, device, "rxCableLoss", -1);
  knobs->errorA = static_cast<int>(numberKnob(run, device, "rssiErrorA", -2));
  knobs->errorB = static_cast<int>(numberKnob(run, device, "rssiErrorB", 1));
  knobs->isolation = static_cast<int>(numberKnob(run, device, "rxIsolationDb", 25));
  knobs->thresholdA = numberKnob(run, device, "sensitivityA", -96);
  knobs->thresholdB = numberKnob(run, device, "sensitivityB", -95);
  knobs->packets = static_cast<int>(numberKnob(run, device, "rxPackets", 1000));
  knobs->invalid = static_cast<int>(numberKnob(run, device, "rxInvalid", 0));
  knobs->omit = knob(run, device, "rxOmit");
  knobs->silent = knob(run, device, "rxSilent");
  const cJSON* answers = knob(run, device, "rxAnswers");
  knobs->answers = cJSON_IsObject(answers) ? answers : nullptr;
  const char* cable = cJSON_GetStringValue(knob(run, device, "cable"));
  knobs->cable = cable == nullptr ? 'A' : cable[0];
  return cable == nullptr || strcmp(cable, "A") == 0 || strcmp(cable, "B") == 0;
}

bool setupRx(SimDevice* device, const cJSON* json) {
  RxState* state = stateOf(device);
  if (state == nullptr) return false;
  memset(state, 0, sizeof(*state));
  state->device = json;
  state->runs = cJSON_GetObjectItem(json, "rxRuns");
  if (state->runs != nullptr && !cJSON_IsArray(state->runs)) {
    printf("simdev %s: \"rxRuns\" must be an array of objects\n", device->address);
    return false;
  }
  const cJSON* run = nullptr;
  bool usable = readKnobs(&state->knobs, nullptr, json);
  cJSON_ArrayForEach(run, state->runs) {
    RxKnobs probe;
    usable = usable && cJSON_IsObject(run) && readKnobs(&probe, run, json);
  }
  if (!usable) {
    printf("simdev %s: unusable rx knobs (\"cable\" must be \"A\" or \"B\")\n", device->address);
    return false;
  }
  state->noise = static_cast<uint64_t>(numberKnob(nullptr, json, "rxSeed", 1 + device->index));
  return openSimRecord(cJSON_GetStringValue(cJSON_GetObjectItem(json, "rxRecord")), "rx", &state->record);
}

// Uniform in [0, 1) from the device's own generator (64-bit LCG), so the
// packet noise does not depend on what else the bench draws.
double nextUniform(RxState* state) {
  state->noise = state->noise * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state->noise >> 11) / 9007199254740992.0;
}

// The station's RX cables as the example configuration's table has them.
double defaultCableLoss(int freqMHz) {
  if (freqMHz < 3000) return 28;
  if (freqMHz <= 5330) return 30;
  if (freqMHz <= 5495) return 31;
  if (freqMHz <= 5660) return 32;
  return 33;
}

// The level the generator puts at the device's connector, dBm.
double levelAtDevice(const RxState* state) {
  const SimGeneratorState* generator = simGeneratorState();
  if (!generator->output || fabs(generator->freqMHz - state->freqMHz) > 0.5) return kNoSignalDbm;
  double loss = state->knobs.cableLoss >= 0 ? state->knobs.cableLoss : defaultCableLoss(state->freqMHz);
  return generator->powerDbm - loss;
}

int pathReading(int level, int error) { return level + error < kRssiFloor ? kRssiFloor : level + error; }

// The statistics answer: "VALUE:{...}" with the model's numbers.
void formatStatistics(RxState* state, char* out, size_t capacity) {
  const RxKnobs* k = &state->knobs;
  double level = levelAtDevice(state);
  bool signal = level > kRssiFloor;
  int rounded = static_cast<int>(lround(level));
  bool onA = k->cable == 'A';
  int cabled = signal ? pathReading(rounded, onA ? k->errorA : k->errorB) : kRssiFloor;
  int other = signal ? pathReading(rounded - k->isolation, onA ? k->errorB : k->errorA) : kRssiFloor;
  double snr = fmin(fmax(level - kNoiseFloorDbm, 0), 40);
  int total = signal ? k->packets : 0;
  double threshold = onA ? k->thresholdA : k->thresholdB;
  double errorRatio = 1.0 / (1.0 + exp(kErrorSteepness * (level - threshold)));
  int wrong = static_cast<int>(floor(errorRatio * total + nextUniform(state)));
  if (wrong > total) wrong = total;
  int fch = 1;
  if (state->invalidLeft > 0) {
    --state->invalidLeft;
    fch = 0;
  }
  const struct {
    const char* key;
    int value;
  } members[] = {{"fch", fch},
                 {"snr", static_cast<int>(lround(snr))},
                 {"rssi_a", onA ? cabled : other},
                 {"rssi_b", onA ? other : cabled},
                 {"wrong", wrong},
                 {"total", total}};
  formatText(out, capacity, "VALUE:{");
  bool first = true;
  for (const auto& m : members) {
    if (containsText(k->omit, m.key)) continue;
    appendFormat(out, capacity, "%s\"%s\":%d", first ? "" : ",", m.key, m.value);
    first = false;
  }
  appendText(out, capacity, "}");
}

// The answer rule for an operation: its own rule, else "*"; null when none.
const char* ruledAnswer(const cJSON* answers, const char* text) {
  const cJSON* rule = simMatchRule(answers, text);
  if (rule == nullptr && cJSON_IsObject(answers)) rule = cJSON_GetObjectItem(answers, "*");
  return cJSON_IsString(rule) ? rule->valuestring : nullptr;
}

enum class RxOperation { kNone, kRun, kGet, kStop };

// Silent for an operation word, or for the whole operation text.
bool isSilent(const RxKnobs* knobs, const char* text) {
  char word[32];
  copyTextN(word, sizeof(word), text, strcspn(text, " "));
  return containsText(knobs->silent, word) || containsText(knobs->silent, text);
}

// True when the device's generic "testAnswers" name the operation itself
// (exact text or a key it starts with, not "*"): such a scenario answers it
// the generic way, without the model.
bool namedInTestAnswers(const RxState* state, const char* text) {
  return simMatchRule(cJSON_GetObjectItem(state->device, "testAnswers"), text) != nullptr;
}

RxOperation classify(const RxState* state, const char* text) {
  if (namedInTestAnswers(state, text)) return RxOperation::kNone;
  if (strncmp(text, "test_run_rssi ", 14) == 0) return RxOperation::kRun;
  if (strcmp(text, "test_get_rssi") == 0) return RxOperation::kGet;
  if (strcmp(text, "test_stop") == 0) {
    bool named = isSilent(&state->knobs, text) || cJSON_GetObjectItem(state->knobs.answers, "test_stop") != nullptr;
    if (state->runOpen || named) return RxOperation::kStop;
  }
  return RxOperation::kNone;
}

void sendAnswer(SimDevice* device, const uint8_t* number, const char* answer) {
  static uint8_t reply[4 + kOperationCapacity];
  size_t length = strnlen(answer, kOperationCapacity);
  copyBytes(reply, 4, number, 4);
  copyBytes(reply + 4, kOperationCapacity, reinterpret_cast<const uint8_t*>(answer), length);
  simDeviceSendClear(device, TSP_TEST_OPER_ACK, reply, static_cast<int>(4 + length));
}

// A new receiver run: its entry of "rxRuns" (if any) decides the knobs.
void beginRun(RxState* state) {
  const cJSON* run = cJSON_GetArrayItem(state->runs, state->runCount);
  readKnobs(&state->knobs, run, state->device);
  state->invalidLeft = state->knobs.invalid;
  ++state->runCount;
  state->runOpen = true;
}

bool onRxTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  RxState* state = stateOf(device);
  if (type != TSP_TEST_OPER || state == nullptr || length < 4) return false;
  char text[kOperationCapacity];
  copyTextN(text, sizeof(text), reinterpret_cast<const char*>(body + 4), static_cast<size_t>(length - 4));
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  RxOperation operation = classify(state, text);
  if (operation == RxOperation::kNone) return false;
  if (operation == RxOperation::kRun) beginRun(state);
  if (operation == RxOperation::kStop) state->runOpen = false;
  if (state->record != nullptr) {
    fprintf(state->record, "%s\n", text);
    fflush(state->record);
  }
  if (isSilent(&state->knobs, text)) {
    printf("simdev %s: rx '%s' -> (no answer)\n", device->address, text);
    return true;
  }
  const char* answer = ruledAnswer(state->knobs.answers, text);
  static char made[kOperationCapacity];
  if (answer == nullptr) {
    answer = "OK";
    if (operation == RxOperation::kGet) {
      if (state->receiving) {
        formatStatistics(state, made, sizeof(made));
      } else {
        formatText(made, sizeof(made),
                   "VALUE:{\"fch\":0,\"snr\":0,\"rssi_a\":%d,\"rssi_b\":%d,\"wrong\":0,\"total\":0}", kRssiFloor,
                   kRssiFloor);
      }
      answer = made;
    }
  }
  bool accepted = strncmp(answer, "OK", 2) == 0 || strncmp(answer, "VALUE:", 6) == 0;
  if (accepted && operation == RxOperation::kRun) {
    state->receiving = true;
    state->freqMHz = simOperationArgument(text, "freq", 0);
  }
  sendAnswer(device, body, answer);
  printf("simdev %s: rx '%s' -> '%s'\n", device->address, text, answer);
  if (accepted && operation == RxOperation::kStop) simDeviceTestStopped(device);
  return true;
}

// Any accepted stop ends the receiver run, whichever part answered it.
void onRxStopped(SimDevice* device) {
  RxState* state = stateOf(device);
  if (state == nullptr) return;
  state->receiving = false;
  state->runOpen = false;
}

const SimDeviceHooks kRxHooks = {"rf rx", setupRx, onRxTsp, nullptr, nullptr, onRxStopped};
const bool kRxRegistered = simAddDeviceHooks(&kRxHooks);

}  // namespace
