// The simulated devices' RF signal test operations: test mode
// initialisation, single tone, spectrum and aging transmissions and their
// stop. A started transmission is published to the analyzer's traces
// (sim_signal.h); "test_stop" ends it.
//
// Scenario keys under each device (all optional):
//   "initBusy"       number of "test_dev_init" answers reporting
//                    {"status":"busy"} before {"status":"done"} (default 0)
//   "signalSilent"   operation words ("test_dev_init", "test_singletune",
//                    "test_run_tssi", "test_stop") the device never answers
//   "signalAnswers"  answer texts by operation, as "testAnswers" (exact text
//                    or the longest key the operation starts with, followed
//                    by a blank); an answer other than "OK..." starts nothing
//   "toneOffsetHz"   carrier frequency error of the tone (default 1250.5)
//   "toneNoiseDbc"   phase noise at 10 kHz offset, dBc/Hz (default -96)
//   "signalRecord"   file that gets one line per signal operation received
//
// Operations this file does not own (the TSSI calibration's closed- and
// open-loop texts, and "test_stop" while nothing of its own transmits and
// no signal knob names it) go on to the other rules.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "sim_device.h"
#include "sim_loop.h"
#include "sim_signal.h"

namespace {

constexpr int kOperationCapacity = 1024;

struct SignalState {
  int initBusy;
  int initAnswers;
  const cJSON* silent;  // points into the device's json
  bool hasAnswers;
  double offsetHz;
  double noiseDbc;
  FILE* record;
  bool transmitting;  // a transmission of this file's own is on
};

SignalState gStates[kSimMaxDevices];
SimTransmission gTransmission;

SignalState* stateOf(SimDevice* device) {
  if (device->index < 0 || device->index >= kSimMaxDevices) return nullptr;
  return &gStates[device->index];
}

bool setupSignal(SimDevice* device, const cJSON* json) {
  SignalState* state = stateOf(device);
  if (state == nullptr) return false;
  memset(state, 0, sizeof(*state));
  state->initBusy = static_cast<int>(numberOr(json, "initBusy", 0));
  state->silent = cJSON_GetObjectItem(json, "signalSilent");
  state->hasAnswers = cJSON_IsObject(cJSON_GetObjectItem(json, "signalAnswers"));
  state->offsetHz = numberOr(json, "toneOffsetHz", 1250.5);
  state->noiseDbc = numberOr(json, "toneNoiseDbc", -96);
  return openSimRecord(cJSON_GetStringValue(cJSON_GetObjectItem(json, "signalRecord")), "signal", &state->record);
}

bool isSilent(const SignalState* state, const char* word) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, state->silent) {
    if (cJSON_IsString(item) && strcmp(item->valuestring, word) == 0) return true;
  }
  return false;
}

bool hasArgument(const char* operation, const char* key) {
  return simOperationArgument(operation, key, -99999) != -99999;
}

enum class Operation { kNone, kInit, kTone, kSpectrum, kAging, kStop };

Operation classify(const SimDevice* device, const char* operation, const SignalState* state) {
  if (strcmp(operation, "test_dev_init") == 0) return Operation::kInit;
  if (strncmp(operation, "test_singletune ", 16) == 0) return Operation::kTone;
  if (strncmp(operation, "test_run_tssi freq=", 19) == 0 && hasArgument(operation, "output")) {
    return Operation::kSpectrum;
  }
  if (strncmp(operation, "test_run_tssi ctrl=open&", 24) == 0 && hasArgument(operation, "duty_ratio")) {
    return Operation::kAging;
  }
  if (strcmp(operation, "test_stop") == 0) {
    bool ruled = state->hasAnswers && simDeviceAnswerFor(device, "signalAnswers", operation, nullptr) != nullptr;
    if (state->transmitting || isSilent(state, "test_stop") || ruled) return Operation::kStop;
  }
  return Operation::kNone;
}

void startTransmission(SignalState* state, Operation operation, const char* text) {
  SimTransmission t{};
  t.freqMHz = simOperationArgument(text, "freq", 0);
  t.offsetHz = state->offsetHz;
  t.noiseAt10kDbc = state->noiseDbc;
  if (operation == Operation::kTone) {
    t.kind = SimTxKind::kTone;
    t.maxRf = simOperationArgument(text, "max_rf", 0);
    t.gainA = simOperationArgument(text, "a_gain", 0);
    t.gainB = simOperationArgument(text, "b_gain", 0);
  } else if (operation == Operation::kSpectrum) {
    t.kind = SimTxKind::kSpectrum;
    t.output = simOperationArgument(text, "output", 0);
    t.duty = simOperationArgument(text, "duty_ratio", 0);
  } else {
    t.kind = SimTxKind::kAging;
    t.maxRf = simOperationArgument(text, "max_rf", 0);
    t.duty = simOperationArgument(text, "duty_ratio", 0);
  }
  gTransmission = t;
  state->transmitting = true;
}

void sendAnswer(SimDevice* device, const uint8_t* number, const char* answer) {
  static uint8_t reply[4 + kOperationCapacity];
  size_t length = strnlen(answer, kOperationCapacity);
  copyBytes(reply, 4, number, 4);
  copyBytes(reply + 4, kOperationCapacity, reinterpret_cast<const uint8_t*>(answer), length);
  simDeviceSendClear(device, TSP_TEST_OPER_ACK, reply, static_cast<int>(4 + length));
}

bool onSignalTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  SignalState* state = stateOf(device);
  if (type != TSP_TEST_OPER || state == nullptr || length < 4) return false;
  char text[kOperationCapacity];
  copyTextN(text, sizeof(text), reinterpret_cast<const char*>(body + 4), static_cast<size_t>(length - 4));
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  Operation operation = classify(device, text, state);
  if (operation == Operation::kNone) return false;
  if (state->record != nullptr) {
    fprintf(state->record, "%s\n", text);
    fflush(state->record);
  }
  char word[32];
  copyTextN(word, sizeof(word), text, strcspn(text, " "));
  if (isSilent(state, word)) {
    printf("simdev %s: signal '%s' -> (no answer)\n", device->address, text);
    return true;
  }
  const char* answer = state->hasAnswers ? simDeviceAnswerFor(device, "signalAnswers", text, nullptr) : nullptr;
  static char made[64];
  if (answer == nullptr) {
    answer = "OK";
    if (operation == Operation::kInit) {
      bool busy = state->initAnswers < state->initBusy;
      formatText(made, sizeof(made), "VALUE:{\"status\":\"%s\"}", busy ? "busy" : "done");
      answer = made;
      ++state->initAnswers;
    }
  }
  bool accepted = strncmp(answer, "OK", 2) == 0 || strncmp(answer, "VALUE:", 6) == 0;
  if (accepted && operation != Operation::kInit && operation != Operation::kStop) {
    startTransmission(state, operation, text);
  }
  sendAnswer(device, body, answer);
  printf("simdev %s: signal '%s' -> '%s'\n", device->address, text, answer);
  if (accepted && operation == Operation::kStop) simDeviceTestStopped(device);
  return true;
}

// Any accepted stop ends the tone, spectrum or aging transmission this
// device started.
void onSignalStopped(SimDevice* device) {
  SignalState* state = stateOf(device);
  if (state == nullptr || !state->transmitting) return;
  gTransmission = SimTransmission{};
  state->transmitting = false;
}

const SimDeviceHooks kSignalHooks = {"signal", setupSignal, onSignalTsp, nullptr, nullptr, onSignalStopped};
const bool kSignalRegistered = simAddDeviceHooks(&kSignalHooks);

}  // namespace

const SimTransmission* simSignalTransmission() { return &gTransmission; }
