// The simulated devices' service behaviour: firmware upgrade with progress
// reports and a restart, reboot with a silent restart, the factory checks'
// fab operations (data port counters, LED, clean-up, mesh building with its
// measuring and topology reports) and an unsolicited button report.
//
// Scenario keys under each device (all optional):
//   "restartMs"          how long a restart keeps the device silent (0: it
//                        only forgets its session and answers the next
//                        handshake at once)
//   "neverReturns"       true: after a reboot or upgrade the device stays silent
//   "upgradeStepMs"      time between two upgrade progress reports (500)
//   "upgradeStalls"      true: the upgrade reports its download and then nothing
//   "portRx", "portTx"   counters of each "mcurate" answer (1000, 1000)
//   "portRxStatus", "portTxStatus"   statuses of each "mcurate" answer (0, 0)
//   "meshFormat"         topology report format: 1, 3, or "both" (default):
//                        an undecided format-3 report, then a format-1 one
//   "meshJoined"         false: the topology report shows node 2 not linked
//   "meshSilent"         true: "build" is answered but no report follows
//   "buttonPressEveryMs" sends {"type":"button"} this often while logged in
//   "corruptLoads"       true: a stored file is read out with its last byte
//                        changed (a save's read-back then differs)
// A "fabAnswers" rule of the scenario naming a command (the command itself
// or its first words) wins over these built-in answers (e.g. "clear":
// "ERROR: flash locked"); a catch-all "*" rule does not.
//
// Report layouts are written here from their own offsets, independently of
// the engine's readers.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "sim_device.h"

namespace {

constexpr int kUpgradeRecordSize = 181;
constexpr int kReportMessageOffset = 25;

struct UpgradeStep {
  uint16_t kind;
  int8_t progress;
  uint8_t finished;
  const char* message;
};

// Download (kind 1) then installation (kind 4), each ending "finished".
const UpgradeStep kUpgradeSteps[] = {
    {1, 30, 0, "downloading"}, {1, 70, 0, "downloading"}, {1, 100, 1, "download complete"},
    {4, 50, 0, "installing"},  {4, 100, 1, "installed"},
};
constexpr int kUpgradeStepCount = sizeof(kUpgradeSteps) / sizeof(kUpgradeSteps[0]);

struct ServiceState {
  SimDevice* device;
  int64_t nowMs;
  // scenario
  int restartMs;
  bool neverReturns;
  int upgradeStepMs;
  bool upgradeStalls;
  int portRx, portTx, portRxStatus, portTxStatus;
  int meshFormat;  // 1, 3, or 0 for both
  bool meshJoined;
  bool meshSilent;
  int buttonEveryMs;
  bool corruptLoads;
  // running
  int upgradeStep;  // next step, -1 when none runs
  uint32_t upgradeTask;
  int64_t upgradeNextMs;
  bool restarting;
  int64_t backAtMs;
  int meshStep;  // next mesh report, -1 when none
  int64_t meshNextMs;
  int64_t nextButtonMs;
};

ServiceState gStates[kSimMaxDevices];

int intKey(const cJSON* json, const char* key, int fallback) {
  const cJSON* item = cJSON_GetObjectItem(json, key);
  return cJSON_IsNumber(item) ? item->valueint : fallback;
}

bool setupService(SimDevice* device, const cJSON* json) {
  if (device->index < 0 || device->index >= kSimMaxDevices) return false;
  ServiceState* s = &gStates[device->index];
  memset(s, 0, sizeof(*s));
  s->device = device;
  s->restartMs = intKey(json, "restartMs", 0);
  s->neverReturns = cJSON_IsTrue(cJSON_GetObjectItem(json, "neverReturns"));
  s->upgradeStepMs = intKey(json, "upgradeStepMs", 500);
  s->upgradeStalls = cJSON_IsTrue(cJSON_GetObjectItem(json, "upgradeStalls"));
  s->portRx = intKey(json, "portRx", 1000);
  s->portTx = intKey(json, "portTx", 1000);
  s->portRxStatus = intKey(json, "portRxStatus", 0);
  s->portTxStatus = intKey(json, "portTxStatus", 0);
  s->meshFormat = intKey(json, "meshFormat", 0);
  s->meshJoined = !cJSON_IsFalse(cJSON_GetObjectItem(json, "meshJoined"));
  s->meshSilent = cJSON_IsTrue(cJSON_GetObjectItem(json, "meshSilent"));
  s->buttonEveryMs = intKey(json, "buttonPressEveryMs", 0);
  s->corruptLoads = cJSON_IsTrue(cJSON_GetObjectItem(json, "corruptLoads"));
  s->upgradeStep = -1;
  s->meshStep = -1;
  return true;
}

// Goes silent; the tick brings it back (unless it never returns) as a device
// that must be greeted and logged in afresh.
void restart(ServiceState* s, const char* why) {
  SimDevice* device = s->device;
  device->offline = s->neverReturns || s->restartMs > 0;
  device->hasSessionKey = false;
  device->loggedIn = false;
  s->restarting = device->offline && !s->neverReturns;
  s->backAtMs = s->nowMs + s->restartMs;
  s->meshStep = -1;
  printf("simdev %s: %s, restarting%s\n", device->address, why, s->neverReturns ? " (never to return)" : "");
}

void sendUpgradeReport(ServiceState* s, const UpgradeStep& step) {
  uint8_t payload[kReportMessageOffset + 64] = {};
  putU16le(payload + 16, step.kind);
  putU32le(payload + 18, s->upgradeTask);
  payload[22] = static_cast<uint8_t>(step.progress);
  payload[23] = step.finished;
  size_t n = strlen(step.message);
  copyBytes(payload + kReportMessageOffset, sizeof(payload) - kReportMessageOffset,
            reinterpret_cast<const uint8_t*>(step.message), n + 1);
  simDeviceSendUmp(s->device, UMP_UPGRADE_STATUS, 0, payload, static_cast<int>(kReportMessageOffset + n + 1));
  printf("simdev %s: upgrade report kind %u %d%%%s\n", s->device->address, step.kind, step.progress,
         step.finished ? " finished" : "");
}

bool onServiceUmp(SimDevice* device, uint16_t cmd, uint32_t, const uint8_t* payload, int length) {
  ServiceState* s = &gStates[device->index];
  if (cmd == UMP_REBOOT) {
    restart(s, "reboot");
    return true;
  }
  if (cmd != UMP_UPGRADE) return false;
  if (length < kUpgradeRecordSize) {
    printf("simdev %s: upgrade record of %d bytes ignored\n", device->address, length);
    return true;
  }
  char md5[33];
  copyTextN(md5, sizeof(md5), reinterpret_cast<const char*>(payload + 21), 32);
  char url[129];
  copyTextN(url, sizeof(url), reinterpret_cast<const char*>(payload + 53), 128);
  s->upgradeTask = getU32le(payload + 17);
  s->upgradeStep = 0;
  s->upgradeNextMs = s->nowMs + s->upgradeStepMs;
  printf("simdev %s: upgrade kind %u task %u url '%s' md5 '%s'\n", device->address, payload[16], s->upgradeTask, url,
         md5);
  return true;
}

bool hasOwnFabRule(const SimDevice* device, const char* command) {
  const cJSON* rule = nullptr;
  cJSON_ArrayForEach(rule, cJSON_GetObjectItem(device->json, "fabAnswers")) {
    const char* key = rule->string;
    if (key == nullptr || strcmp(key, "*") == 0) continue;
    size_t n = strlen(key);
    if (strncmp(command, key, n) == 0 && (command[n] == '\0' || command[n] == ' ')) return true;
  }
  return false;
}

void answerFab(SimDevice* device, uint32_t number, const char* text) {
  simDeviceSendNumberedText(device, TSP_FAB_OPER_ACK, number, text);
  printf("simdev %s: fab -> '%s'\n", device->address, text);
}

// A load answered with the stored record's last byte changed.
bool answerCorruptLoad(SimDevice* device, const uint8_t* body, int length) {
  if (length < 32) return false;
  char name[25];
  copyTextN(name, sizeof(name), reinterpret_cast<const char*>(body + 8), 24);
  for (int i = 0; i < device->fileCount; ++i) {
    SimFile* file = &device->files[i];
    if (strcmp(file->name, name) != 0 || file->length <= 0) continue;
    static uint8_t record[kSimFileCapacity];
    copyBytes(record, sizeof(record), file->record, static_cast<size_t>(file->length));
    record[file->length - 1] ^= 0x5A;
    simDeviceSendClear(device, TSP_FILE_LOAD, record, file->length);
    printf("simdev %s: load '%s' answered with a changed byte\n", device->address, name);
    return true;
  }
  return false;
}

// Fab operations the scenario has no rule for.
bool onServiceTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  if (type == TSP_FILE_LOAD && gStates[device->index].corruptLoads) return answerCorruptLoad(device, body, length);
  if (type != TSP_FAB_OPER || length < 6) return false;
  int n = getU16le(body + 4);
  if (n > length - 6) n = length - 6;
  char command[256];
  copyTextN(command, sizeof(command), reinterpret_cast<const char*>(body + 6), static_cast<size_t>(n));
  if (hasOwnFabRule(device, command)) return false;
  ServiceState* s = &gStates[device->index];
  uint32_t number = getU32le(body);
  char answer[256];
  if (strcmp(command, "mcurate") == 0) {
    formatText(answer, sizeof(answer), "{\"type\":\"mcurate\",\"rx\":%d,\"tx\":%d,\"rxstatus\":%d,\"txstatus\":%d}",
               s->portRx, s->portTx, s->portRxStatus, s->portTxStatus);
  } else if (strncmp(command, "led ", 4) == 0) {
    formatText(answer, sizeof(answer), "{\"type\":\"led\",\"mode\":%s}", command + 4);
  } else if (strcmp(command, "clear") == 0) {
    formatText(answer, sizeof(answer), "{\"type\":\"clear\",\"result\":0}");
  } else if (strcmp(command, "clear_devicesn") == 0) {
    SimProperty* p = simDeviceProperty(device, 1, 1, false);
    if (p != nullptr) p->length = 0;
    formatText(answer, sizeof(answer), "{\"type\":\"clear_devicesn\",\"result\":0}");
  } else if (strncmp(command, "build ", 6) == 0) {
    formatText(answer, sizeof(answer), "{\"type\":\"build\",\"result\":0}");
    if (!s->meshSilent) {
      s->meshStep = 0;
      s->meshNextMs = s->nowMs + 600;
    }
  } else {
    return false;
  }
  answerFab(device, number, answer);
  return true;
}

void sendMeasuring(SimDevice* device) {
  uint8_t p[27] = {};
  copyText(reinterpret_cast<char*>(p), 16, "sim-mesh");
  putU32le(p + 16, 1001);
  p[20] = 1;  // version
  p[21] = 1;  // measuring
  p[22] = 2;  // nodes
  putU16le(p + 23, 1);
  putU16le(p + 25, 2);
  simDeviceSendUmp(device, UMP_MESH_MEASURE, 0, p, sizeof(p));
}

// Format 1: node ids at 23 + 2i, link statuses two bits a node at 39 and 40.
void sendNodeTable(SimDevice* device, bool joined) {
  uint8_t p[41] = {};
  p[20] = 1;
  putU16le(p + 23, joined ? 1 : 2);
  putU16le(p + 25, joined ? 2 : 1);
  p[39] = joined ? 0x08 : 0x01;  // node 1 linked (2) / node 0 half way (1)
  simDeviceSendUmp(device, UMP_MESH_TOPO, 0, p, sizeof(p));
}

// Format 3: count at 44, entries (node, peer, state) of five bytes from 45.
void sendLinkList(SimDevice* device, int state0, int state1) {
  uint8_t p[45 + 10] = {};
  p[20] = 3;
  p[44] = 2;
  putU16le(p + 45, 1);
  putU16le(p + 47, 2);
  p[49] = static_cast<uint8_t>(state0);
  putU16le(p + 50, 2);
  putU16le(p + 52, 1);
  p[54] = static_cast<uint8_t>(state1);
  simDeviceSendUmp(device, UMP_MESH_TOPO, 0, p, sizeof(p));
}

void advanceMesh(ServiceState* s) {
  SimDevice* device = s->device;
  switch (s->meshStep) {
    case 0:
      sendMeasuring(device);
      break;
    case 1:
      if (s->meshFormat == 1) {
        sendNodeTable(device, s->meshJoined);
        s->meshStep = -1;
        return;
      }
      if (s->meshFormat == 3) {
        sendLinkList(device, 0, s->meshJoined ? 2 : 1);
        s->meshStep = -1;
        return;
      }
      sendLinkList(device, 2, 0);  // undecided: the engine keeps waiting
      break;
    default:
      sendNodeTable(device, s->meshJoined);
      s->meshStep = -1;
      return;
  }
  printf("simdev %s: mesh report %d\n", device->address, s->meshStep);
  s->meshStep++;
  s->meshNextMs = s->nowMs + 600;
}

void onServiceTick(SimDevice* device, int64_t nowMs) {
  ServiceState* s = &gStates[device->index];
  if (s->device != device) return;
  s->nowMs = nowMs;
  if (s->restarting && nowMs >= s->backAtMs) {
    s->restarting = false;
    device->offline = false;
    printf("simdev %s: back after restart\n", device->address);
  }
  if (device->offline) return;
  if (s->upgradeStep >= 0 && nowMs >= s->upgradeNextMs) {
    sendUpgradeReport(s, kUpgradeSteps[s->upgradeStep]);
    s->upgradeStep++;
    s->upgradeNextMs = nowMs + s->upgradeStepMs;
    if (s->upgradeStalls && s->upgradeStep == 3) s->upgradeStep = -1;
    if (s->upgradeStep >= kUpgradeStepCount) {
      s->upgradeStep = -1;
      restart(s, "upgrade installed");
      return;
    }
  }
  if (s->meshStep >= 0 && nowMs >= s->meshNextMs) advanceMesh(s);
  if (s->buttonEveryMs > 0 && device->loggedIn && nowMs >= s->nextButtonMs) {
    s->nextButtonMs = nowMs + s->buttonEveryMs;
    answerFab(device, 0, "{\"type\":\"button\"}");
  }
}

const SimDeviceHooks kServiceHooks = {"service", setupService, onServiceTsp, onServiceUmp, onServiceTick, nullptr};
const bool kServiceRegistered = simAddDeviceHooks(&kServiceHooks);

}  // namespace
