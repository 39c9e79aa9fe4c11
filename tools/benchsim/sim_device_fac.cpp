// The simulated devices' factory registration: the answer to TSP_FACREG.
// The device checks the record's registration key, stores the registered
// board serial number in its property page (so a later read returns it) and
// answers with TSP_FACREG_ACK, or behaves as the scenario says.
//
// Scenario keys under each device (all optional):
//   "register"          "accept" (default), "refuse", "silent" (no answer) or
//                       "apInfo" (no registration answer; the device reports
//                       itself with a device serial number instead, so the
//                       connection becomes an already registered device);
//                       or an array of these: the n-th registration request
//                       is treated as the n-th entry says, the last entry
//                       for every later one (["silent", "accept"]: the first
//                       answer is withheld, a retry is accepted)
//   "registerMessage"   message text of the answer (default "ok" / "refused")
//   "registerKey"       the 32 hexadecimal digits the device accepts
//                       (default: the station's built-in key)
//   "registerDeviceSn"  device serial number reported by "apInfo"
//   "holdLogin"         true: the device keeps its answer to the login's
//                       device serial number read until every device with
//                       this key has been asked, then all answer in the same
//                       moment, so several devices become ready together
//
// The record layout is read here from its own offsets, independently of the
// engine's writer.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "device/ump_codec.h"
#include "sim_device.h"

namespace {

constexpr int kRecordSize = 132;
constexpr int kKeyOffset = 114;
constexpr int kKeySize = 16;
// The built-in registration key of the station software, as a device knows it.
constexpr const char* kStationKey = "51756f72696e2d46616252656701a5c3";

enum RegisterMode { REGISTER_ACCEPT, REGISTER_REFUSE, REGISTER_SILENT, REGISTER_AP_INFO };
constexpr int kMaxRegisterModes = 8;

struct FacState {
  RegisterMode mode;  // of the registration being answered
  RegisterMode modes[kMaxRegisterModes];
  int modeCount;
  char message[128];
  uint8_t key[kKeySize];
  char deviceSn[32];
  int registrations;
  bool holdLogin;
  bool readPending;  // a held device serial number read waits for its answer
  uint32_t pendingSeq;
  SimDevice* device;
};

FacState gStates[kSimMaxDevices];
// The first device (in table order) that holds its login read: the one that
// releases the held reads of all. Set with the devices, since only their
// set-up changes who holds.
FacState* gFirstHolder = nullptr;

void findFirstHolder() {
  gFirstHolder = nullptr;
  for (FacState& state : gStates) {
    if (state.device != nullptr && state.holdLogin) {
      gFirstHolder = &state;
      return;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeKey(const char* hex, uint8_t* key) {
  if (hex == nullptr || strlen(hex) != 2 * kKeySize) return false;
  for (int i = 0; i < kKeySize; ++i) {
    int high = hexValue(hex[2 * i]);
    int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

bool parseRegisterMode(const SimDevice* device, const char* mode, RegisterMode* out) {
  if (mode == nullptr || strcmp(mode, "accept") == 0) {
    *out = REGISTER_ACCEPT;
  } else if (strcmp(mode, "refuse") == 0) {
    *out = REGISTER_REFUSE;
  } else if (strcmp(mode, "silent") == 0) {
    *out = REGISTER_SILENT;
  } else if (strcmp(mode, "apInfo") == 0) {
    *out = REGISTER_AP_INFO;
  } else {
    fprintf(stderr, "benchsim: device %s: unknown register mode '%s'\n", device->address, mode);
    return false;
  }
  return true;
}

bool setupFac(SimDevice* device, const cJSON* json) {
  if (device->index < 0 || device->index >= kSimMaxDevices) return false;
  FacState* state = &gStates[device->index];
  memset(state, 0, sizeof(*state));
  findFirstHolder();
  const cJSON* modes = cJSON_GetObjectItem(json, "register");
  if (cJSON_IsArray(modes)) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, modes) {
      if (state->modeCount == kMaxRegisterModes) break;
      if (!parseRegisterMode(device, cJSON_GetStringValue(entry), &state->modes[state->modeCount++])) return false;
    }
    if (state->modeCount == 0) state->modes[state->modeCount++] = REGISTER_ACCEPT;
  } else {
    if (!parseRegisterMode(device, cJSON_GetStringValue(modes), &state->modes[0])) return false;
    state->modeCount = 1;
  }
  state->mode = state->modes[0];
  const char* message = cJSON_GetStringValue(cJSON_GetObjectItem(json, "registerMessage"));
  copyText(state->message, message != nullptr ? message : (state->mode == REGISTER_REFUSE ? "refused" : "ok"));
  const char* key = cJSON_GetStringValue(cJSON_GetObjectItem(json, "registerKey"));
  if (!decodeKey(key != nullptr ? key : kStationKey, state->key)) {
    fprintf(stderr, "benchsim: device %s: registerKey must be 32 hexadecimal digits\n", device->address);
    return false;
  }
  const char* deviceSn = cJSON_GetStringValue(cJSON_GetObjectItem(json, "registerDeviceSn"));
  copyText(state->deviceSn, deviceSn != nullptr ? deviceSn : "QDP-SIM-0001");
  state->holdLogin = cJSON_IsTrue(cJSON_GetObjectItem(json, "holdLogin"));
  state->device = device;
  findFirstHolder();
  return true;
}

// UMP_GET page 1 tag 1 is the login's device serial number read: the answer
// that makes the connection ready.
bool onFacUmp(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length) {
  FacState* state = &gStates[device->index];
  if (!state->holdLogin || cmd != UMP_GET || length < 2 || payload[0] != 1 || payload[1] != 1) return false;
  state->readPending = true;
  state->pendingSeq = seq;
  printf("simdev %s: holding the device serial number read\n", device->address);
  return true;
}

void answerHeldRead(FacState* state) {
  SimDevice* device = state->device;
  uint8_t payload[3 + 255] = {1};
  int length = 1;
  const SimProperty* p = simDeviceProperty(device, 1, 1, false);
  if (p != nullptr) {
    payload[1] = 1;
    payload[2] = p->length;
    copyBytes(payload + 3, 255, p->value, p->length);
    length = 3 + p->length;
  }
  simDeviceSendUmp(device, UMP_GET_ACK, state->pendingSeq, payload, length);
  state->readPending = false;
}

void onFacTick(SimDevice* device, int64_t) {
  // Only the first holding device releases, once for all of them; every
  // other device's tick ends here.
  if (gFirstHolder == nullptr || gFirstHolder->device != device) return;
  int holders = 0;
  int waiting = 0;
  for (FacState& state : gStates) {
    if (state.device == nullptr || !state.holdLogin) continue;
    ++holders;
    if (state.readPending) ++waiting;
  }
  if (waiting == 0 || waiting < holders) return;
  printf("benchsim: %d held logins answered together\n", waiting);
  for (FacState& state : gStates) {
    if (state.device != nullptr && state.holdLogin && state.readPending) answerHeldRead(&state);
  }
}

void answerRegistration(SimDevice* device, uint8_t result, const char* message) {
  uint8_t body[1 + 128] = {result};
  size_t length = strnlen(message, 127);
  copyBytes(body + 1, sizeof(body) - 1, reinterpret_cast<const uint8_t*>(message), length);
  simDeviceSendClear(device, TSP_FACREG_ACK, body, static_cast<int>(1 + length + 1));
}

// A device information record naming the device serial number.
void reportApInfo(SimDevice* device, const FacState* state, const char* boardSn) {
  uint8_t record[160] = {0};
  putTextField(record, 31, state->deviceSn);
  putTextField(record + 120, 31, boardSn);
  simDeviceSendClear(device, TSP_AP_INFO, record, sizeof(record));
}

bool onFacTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  if (type != TSP_FACREG) return false;
  FacState* state = &gStates[device->index];
  int entry = state->registrations < state->modeCount ? state->registrations : state->modeCount - 1;
  state->mode = state->modes[entry];
  state->registrations++;
  if (length < kRecordSize) {
    printf("simdev %s: facreg record of %d bytes ignored\n", device->address, length);
    return true;
  }
  // The board number may fill all 32 bytes of its field with no terminator.
  char boardSn[33];
  copyTextN(boardSn, sizeof(boardSn), reinterpret_cast<const char*>(body + 49), 32);
  char model[33];
  copyTextN(model, sizeof(model), reinterpret_cast<const char*>(body + 81), 32);
  bool keyOk = memcmp(body + kKeyOffset, state->key, kKeySize) == 0;
  printf("simdev %s: facreg board '%s' model '%s' key %s\n", device->address, boardSn, model,
         keyOk ? "accepted" : "wrong");
  if (!keyOk) {
    answerRegistration(device, 2, "bad key");
    return true;
  }
  switch (state->mode) {
    case REGISTER_ACCEPT: {
      SimProperty* property = simDeviceProperty(device, 1, 5, true);
      if (property != nullptr) {
        property->length = static_cast<uint8_t>(strlen(boardSn));
        copyBytes(property->value, sizeof(property->value), reinterpret_cast<const uint8_t*>(boardSn),
                  property->length);
      }
      answerRegistration(device, 0, state->message);
      break;
    }
    case REGISTER_REFUSE:
      answerRegistration(device, 1, state->message);
      break;
    case REGISTER_SILENT:
      break;
    case REGISTER_AP_INFO:
      reportApInfo(device, state, boardSn);
      break;
  }
  return true;
}

const SimDeviceHooks kFacHooks = {"fac", setupFac, onFacTsp, onFacUmp, onFacTick, nullptr};
const bool kFacRegistered = simAddDeviceHooks(&kFacHooks);

}  // namespace
