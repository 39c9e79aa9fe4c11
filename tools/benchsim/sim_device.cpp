// The simulated devices' link side: sockets, key agreement, login, sealing of
// answers, login faults and the hook registry. The answers to the requests
// themselves are in sim_device_services.cpp.
//
// Scenario keys ("devices" is an array; every key of a device is optional):
//   "address"        dotted IPv4 address; default 127.0.0.2, 127.0.0.3, ...
//   "boardSn"        page 1 tag 5 (text)
//   "deviceSn"       page 1 tag 1 (text; empty or absent: a new device)
//   "boardVersion"   page 3 tag 24 (text)
//   "moduleSn"       page 3 tag 25 (text)
//   "moduleModel"    page 3 tag 26 (text)
//   "cpuId"          page 3 tag 28 (hexadecimal text, sent as bytes)
//   "properties"     array of {"page": n, "tag": n, "hex": "..."} or
//                    {"page": n, "tag": n, "text": "..."}: further properties
//   "testAnswers"    object: test-operation command -> answer text
//                    (default "OK")
//   "fabAnswers"     object: fab-operation command -> answer (text or JSON
//                    object; default "{}")
//   "facSipAnswers"  object: factory self-test type ("1".."9") -> answer
//                    (default "OK")
//   "files"          array of {"name": "...", "hex": "..."}: the file store's
//                    initial files (data part; the record head is built)
//   "fault"          "silent", "authFail", "wrongToken", "badCryptType",
//                    "corruptCipher" or "truncated" (see SimDeviceFault)
//   "authFailMessage" message text of the refusal (default "auth failed")
//   "taskFault"      "silent", "restart", "duplicate", "reorder", "replay",
//                    "truncate", "badSeal" or "replayLogin" (see
//                    SimTaskFault): a fault of the answers to task requests,
//                    after a normal login
//   "taskFaultAfter" requests of each login answered normally before the
//                    task fault starts (default 2: the login's own two
//                    serial number reads)
//   "answerSeq"      the seq its UMP answers carry: "echo" (the request's,
//                    default), "zero" (always 0) or "counter" (a count of the
//                    device's own, from 1): devices need not echo the number
// Answer rules match the exact command first, then the longest key that
// the command starts with (followed by a blank or its end), then "*".
#include "sim_device.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/link_security.h"
#include "device/ump_codec.h"
#include "sim_loop.h"

namespace {

constexpr int kMaxHookTables = 8;
constexpr int kHandshakeHeadSize = 8;
constexpr int kSendCapacity = kTspHeadSize + kSimFileCapacity + 64 + kSealOverhead;

SimDevice gDevices[kSimMaxDevices];
int gDeviceCount = 0;
const SimDeviceHooks* gHookTables[kMaxHookTables];
int gHookTableCount = 0;
// The tables with a tick hook, in the same order: a tick runs through these
// only, since most extensions have none.
const SimDeviceHooks* gTickHookTables[kMaxHookTables];
int gTickHookTableCount = 0;

struct FaultName {
  const char* name;
  SimDeviceFault fault;
};
struct TaskFaultName {
  const char* name;
  SimTaskFault fault;
};
const FaultName kFaultNames[] = {
    {"silent", SIM_FAULT_SILENT},
    {"authFail", SIM_FAULT_AUTH_FAIL},
    {"wrongToken", SIM_FAULT_WRONG_TOKEN},
    {"badCryptType", SIM_FAULT_BAD_CRYPT_TYPE},
    {"corruptCipher", SIM_FAULT_CORRUPT_CIPHER},
    {"truncated", SIM_FAULT_TRUNCATED},
};

const TaskFaultName kTaskFaultNames[] = {
    {"silent", SIM_TASK_FAULT_SILENT},       {"restart", SIM_TASK_FAULT_RESTART},
    {"duplicate", SIM_TASK_FAULT_DUPLICATE}, {"reorder", SIM_TASK_FAULT_REORDER},
    {"replay", SIM_TASK_FAULT_REPLAY},       {"truncate", SIM_TASK_FAULT_TRUNCATE},
    {"badSeal", SIM_TASK_FAULT_BAD_SEAL},    {"replayLogin", SIM_TASK_FAULT_REPLAY_LOGIN},
};

void sendRaw(SimDevice* device, const uint8_t* frame, int length) {
  sendto(device->socket, frame, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&device->peer),
         sizeof(device->peer));
}

void keepCopy(uint8_t* out, size_t capacity, int* outLength, const uint8_t* frame, int length) {
  *outLength = copyBytes(out, capacity, frame, static_cast<size_t>(length)) ? length : 0;
}

// The answer of a request that meets the task fault.
void sendFaulty(SimDevice* device, uint8_t* frame, int length) {
  switch (device->taskFault) {
    case SIM_TASK_FAULT_DUPLICATE:
      sendRaw(device, frame, length);
      sendRaw(device, frame, length);
      printf("simdev %s: answer sent twice\n", device->address);
      break;
    case SIM_TASK_FAULT_REORDER:
      if (device->heldLength == 0) {
        keepCopy(device->held, sizeof(device->held), &device->heldLength, frame, length);
        printf("simdev %s: answer held back\n", device->address);
      } else {
        sendRaw(device, frame, length);
        sendRaw(device, device->held, device->heldLength);
        device->heldLength = 0;
        printf("simdev %s: answer sent before the one held back\n", device->address);
      }
      break;
    case SIM_TASK_FAULT_REPLAY:
      if (device->lastLength > 0) sendRaw(device, device->last, device->lastLength);
      sendRaw(device, frame, length);
      printf("simdev %s: previous datagram replayed before the answer\n", device->address);
      break;
    case SIM_TASK_FAULT_REPLAY_LOGIN:
      if (device->loginAnswerLength > 0) sendRaw(device, device->loginAnswer, device->loginAnswerLength);
      sendRaw(device, frame, length);
      printf("simdev %s: login answer replayed before the answer\n", device->address);
      break;
    case SIM_TASK_FAULT_TRUNCATE:
      sendRaw(device, frame, length > kTspHeadSize + 1 ? length - 1 : kTspHeadSize - 1);
      printf("simdev %s: answer cut short\n", device->address);
      break;
    default:
      sendRaw(device, frame, length);
  }
}

void sendDatagram(SimDevice* device, uint8_t* frame, int length) {
  if (!device->hasPeer || length <= 0) return;
  // Cut short of its body_len: the engine must drop it.
  if (device->fault == SIM_FAULT_TRUNCATED) length = length > kTspHeadSize + 1 ? length - 1 : kTspHeadSize - 1;
  if (device->answeringFaulty) {
    sendFaulty(device, frame, length);
  } else {
    sendRaw(device, frame, length);
  }
  // Only the replay faults send an earlier datagram again.
  if (device->taskFault != SIM_TASK_FAULT_NONE)
    keepCopy(device->last, sizeof(device->last), &device->lastLength, frame, length);
}

void releaseLinkKeys(SimDevice* device) {
  freeEccKey(device->ownKey);
  freeEccKey(device->engineKey);
  device->ownKey = nullptr;
  device->engineKey = nullptr;
}

// The engine's public key: answer with a fresh key of our own and derive the
// same session key the engine will derive.
void answerHandshake(SimDevice* device, const uint8_t* body, int length) {
  if (length < kHandshakeHeadSize) return;
  int keyLength = getU16le(body + 6);
  if (keyLength > length - kHandshakeHeadSize) return;
  releaseLinkKeys(device);
  device->ownKey = newEccKey();
  device->engineKey = newEccKey();
  device->hasSessionKey = false;
  device->loggedIn = false;
  ++device->handshakes;
  uint8_t answer[kHandshakeHeadSize + kEccDerCapacity] = {};
  int derLength = makeEccKeyDer(device->ownKey, answer + kHandshakeHeadSize, kEccDerCapacity);
  if (derLength < 0 || setRemotePublicKey(body + kHandshakeHeadSize, keyLength, device->engineKey) != 0) {
    printf("simdev %s: unusable handshake\n", device->address);
    return;
  }
  uint8_t shared[kSharedSecretSize];
  uint8_t keyTable[kKeyTableSize] = {};
  if (getEccSharedKey(shared, device->ownKey, device->engineKey) != kSharedSecretSize ||
      deriveSessionKey(keyTable, shared, kSharedSecretSize, device->sessionKey) != 0) {
    printf("simdev %s: key agreement failed\n", device->address);
    return;
  }
  device->hasSessionKey = true;
  answer[5] = device->fault == SIM_FAULT_BAD_CRYPT_TYPE ? 2 : 1;
  putU16le(answer + 6, static_cast<uint16_t>(derLength));
  simDeviceSendClear(device, TSP_HANDSHAKE, answer, kHandshakeHeadSize + derLength);
  printf("simdev %s: handshake %d answered\n", device->address, device->handshakes);
}

void answerLogin(SimDevice* device) {
  if (device->fault == SIM_FAULT_AUTH_FAIL) {
    uint8_t refusal[128] = {1};
    size_t n = copyText(reinterpret_cast<char*>(refusal + 1), sizeof(refusal) - 1, device->authFailMessage);
    simDeviceSendClear(device, TSP_AUTH_FAIL, refusal, static_cast<int>(n + 1));
    printf("simdev %s: login refused\n", device->address);
    return;
  }
  if (!device->hasSessionKey) return;
  device->token = static_cast<uint32_t>(random()) | 1u;
  device->loggedIn = true;
  device->requestsThisLogin = 0;
  // An answer held back for "reorder" belongs to the session that ended: a
  // device does not send it into the new one.
  device->heldLength = 0;
  ++device->logins;
  uint8_t answer[5] = {0};
  putU32le(answer + 1, device->token);
  simDeviceSendSealed(device, TSP_LOGIN_ACK, answer, sizeof(answer));
  keepCopy(device->loginAnswer, sizeof(device->loginAnswer), &device->loginAnswerLength, device->last,
           device->lastLength);
  printf("simdev %s: login %d, token %u\n", device->address, device->logins, device->token);
}

bool runTspHooks(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  for (int i = 0; i < gHookTableCount; ++i) {
    if (gHookTables[i]->onTsp != nullptr && gHookTables[i]->onTsp(device, type, body, length)) return true;
  }
  return simServeTsp(device, type, body, length);
}

void handleTunnel(SimDevice* device, const TspFrame* frame) {
  static uint8_t opened[kDeviceDatagramCapacity];
  const uint8_t* record = frame->body;
  int length = frame->bodyLength;
  if (device->hasSessionKey) {
    int openedLength = 0;
    if (aesGcmDecrypt(frame->body, frame->bodyLength, device->sessionKey, 16, opened, &openedLength) != 0) return;
    record = opened;
    length = openedLength;
  }
  if (length < kTunnelHeadSize + kUmpHeadSize || record[kTunnelHeadSize] != kUmpMagic) return;
  const uint8_t* ump = record + kTunnelHeadSize;
  uint16_t cmd = getU16le(ump + 12);
  int payloadLength = getU16le(ump + 14);
  if (payloadLength > length - kTunnelHeadSize - kUmpHeadSize) return;
  uint32_t seq = getU32le(ump + 18);
  const uint8_t* payload = ump + kUmpHeadSize;
  for (int i = 0; i < gHookTableCount; ++i) {
    if (gHookTables[i]->onUmp != nullptr && gHookTables[i]->onUmp(device, cmd, seq, payload, payloadLength)) return;
  }
  simServeUmp(device, cmd, seq, payload, payloadLength);
}

// Counts the requests of the current login; true when this one is past the
// requests answered normally and so meets the task fault.
bool meetsTaskFault(SimDevice* device, uint16_t type) {
  if (device->taskFault == SIM_TASK_FAULT_NONE || !device->loggedIn) return false;
  if (type == TSP_HANDSHAKE || type == TSP_LOGIN) return false;
  return ++device->requestsThisLogin > device->taskFaultAfter;
}

void onDeviceReadable(void* context, int fd) {
  SimDevice* device = static_cast<SimDevice*>(context);
  static uint8_t datagram[kDeviceDatagramCapacity];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof(sender);
  ssize_t n = recvfrom(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  TspFrame frame;
  if (n <= 0 || !readTspFrame(datagram, static_cast<int>(n), &frame)) return;
  if (device->fault == SIM_FAULT_SILENT || device->offline) return;
  device->peer = sender;
  device->hasPeer = true;
  if (meetsTaskFault(device, frame.type)) {
    if (device->taskFault == SIM_TASK_FAULT_SILENT) {
      device->fault = SIM_FAULT_SILENT;
      printf("simdev %s: falls silent\n", device->address);
      return;
    }
    if (device->taskFault == SIM_TASK_FAULT_RESTART) {
      // Once: the device that comes back is a healthy one.
      simDeviceForgetSession(device);
      device->taskFault = SIM_TASK_FAULT_NONE;
      printf("simdev %s: restarts, session forgotten\n", device->address);
      return;
    }
    device->answeringFaulty = true;
  }
  switch (frame.type) {
    case TSP_HANDSHAKE:
      answerHandshake(device, frame.body, frame.bodyLength);
      break;
    case TSP_LOGIN:
      answerLogin(device);
      break;
    case TSP_UMP:
      handleTunnel(device, &frame);
      break;
    default:
      runTspHooks(device, frame.type, frame.body, frame.bodyLength);
  }
  device->answeringFaulty = false;
}

void onDevicesTick(void*, int64_t nowMs) {
  for (int h = 0; h < gTickHookTableCount; ++h) {
    SimDeviceTickHook onTick = gTickHookTables[h]->onTick;
    for (int i = 0; i < gDeviceCount; ++i) onTick(&gDevices[i], nowMs);
  }
}

SimDeviceFault faultNamed(const char* name) {
  for (const FaultName& f : kFaultNames) {
    if (strcmp(f.name, name) == 0) return f.fault;
  }
  return SIM_FAULT_NONE;
}

bool taskFaultNamed(const char* name, SimTaskFault* out) {
  for (const TaskFaultName& f : kTaskFaultNames) {
    if (strcmp(f.name, name) == 0) {
      *out = f.fault;
      return true;
    }
  }
  return strcmp(name, "none") == 0;
}

bool openDeviceSocket(SimDevice* device) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSimDevicePort);
  if (inet_pton(AF_INET, device->address, &address.sin_addr) != 1) {
    printf("simdev: bad address '%s'\n", device->address);
    return false;
  }
  device->socket = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(device->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (device->socket < 0 || bind(device->socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    perror("simdev: bind");
    return false;
  }
  return simWatch(device->socket, onDeviceReadable, device);
}

bool answerSeqNamed(const char* name, SimAnswerSeq* out) {
  static const struct {
    const char* name;
    SimAnswerSeq mode;
  } kModes[] = {{"echo", SIM_SEQ_ECHO}, {"zero", SIM_SEQ_ZERO}, {"counter", SIM_SEQ_COUNTER}};
  for (const auto& m : kModes) {
    if (strcmp(name, m.name) == 0) {
      *out = m.mode;
      return true;
    }
  }
  return false;
}

bool setupDevice(SimDevice* device, int index, const cJSON* json) {
  memset(device, 0, sizeof(*device));
  device->index = index;
  device->socket = -1;
  device->json = cJSON_Duplicate(json, 1);
  const char* address = cJSON_GetStringValue(cJSON_GetObjectItem(json, "address"));
  if (address != nullptr) {
    copyText(device->address, address);
  } else {
    formatText(device->address, sizeof(device->address), "127.0.0.%d", 2 + index);
  }
  const char* fault = cJSON_GetStringValue(cJSON_GetObjectItem(device->json, "fault"));
  device->fault = fault != nullptr ? faultNamed(fault) : SIM_FAULT_NONE;
  if (fault != nullptr && device->fault == SIM_FAULT_NONE && strcmp(fault, "none") != 0) {
    printf("simdev: unknown fault '%s'\n", fault);
    return false;
  }
  const char* taskFault = cJSON_GetStringValue(cJSON_GetObjectItem(device->json, "taskFault"));
  if (taskFault != nullptr && !taskFaultNamed(taskFault, &device->taskFault)) {
    printf("simdev: unknown task fault '%s'\n", taskFault);
    return false;
  }
  const cJSON* after = cJSON_GetObjectItem(device->json, "taskFaultAfter");
  device->taskFaultAfter = cJSON_IsNumber(after) ? after->valueint : 2;
  const char* answerSeq = cJSON_GetStringValue(cJSON_GetObjectItem(device->json, "answerSeq"));
  if (answerSeq != nullptr && !answerSeqNamed(answerSeq, &device->answerSeq)) {
    printf("simdev: unknown answerSeq '%s'\n", answerSeq);
    return false;
  }
  const char* message = cJSON_GetStringValue(cJSON_GetObjectItem(device->json, "authFailMessage"));
  device->authFailMessage = message != nullptr ? message : "auth failed";
  if (!simSetupServices(device, device->json)) return false;
  for (int i = 0; i < gHookTableCount; ++i) {
    if (gHookTables[i]->setup != nullptr && !gHookTables[i]->setup(device, device->json)) return false;
  }
  if (!openDeviceSocket(device)) return false;
  printf("simdev %s: ready on port %d%s%s\n", device->address, kSimDevicePort, fault != nullptr ? ", fault " : "",
         fault != nullptr ? fault : "");
  return true;
}

}  // namespace

void simDeviceForgetSession(SimDevice* device) {
  releaseLinkKeys(device);
  device->hasSessionKey = false;
  device->loggedIn = false;
  device->heldLength = 0;
}

void simDeviceTestStopped(SimDevice* device) {
  for (int i = 0; i < gHookTableCount; ++i) {
    if (gHookTables[i]->onTestStop != nullptr) gHookTables[i]->onTestStop(device);
  }
}

bool simAddDeviceHooks(const SimDeviceHooks* hooks) {
  if (gHookTableCount >= kMaxHookTables || hooks == nullptr) return false;
  gHookTables[gHookTableCount++] = hooks;
  if (hooks->onTick != nullptr) gTickHookTables[gTickHookTableCount++] = hooks;
  return true;
}

void simDeviceSendClear(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  static uint8_t frame[kSendCapacity];
  if (length < 0 || length > kSendCapacity - kTspHeadSize - kSealOverhead) return;
  sendDatagram(device, frame, writeTspFrame(frame, type, body, length));
}

void simDeviceSendSealed(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  static uint8_t frame[kSendCapacity];
  if (!device->hasSessionKey || length < 0 || length > kSendCapacity - kTspHeadSize - kSealOverhead) return;
  int frameLength = writeSealedTspFrame(frame, type, body, length, device->sessionKey, 16);
  if (frameLength <= 0) return;
  if (device->fault == SIM_FAULT_CORRUPT_CIPHER) frame[kTspHeadSize + 12] ^= 0x5A;
  // The last bytes are the authentication tag.
  if (device->answeringFaulty && device->taskFault == SIM_TASK_FAULT_BAD_SEAL) {
    frame[frameLength - 1] ^= 0x01;
    printf("simdev %s: answer sealed with a wrong tag\n", device->address);
  }
  sendDatagram(device, frame, frameLength);
}

void simDeviceSendUmp(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length) {
  static uint8_t record[kTunnelHeadSize + kUmpHeadSize + kSimFileCapacity];
  if (length < 0 || length > kSimFileCapacity) return;
  uint8_t* ump = record + kTunnelHeadSize;
  copyBytes(ump + kUmpHeadSize, kSimFileCapacity, payload, static_cast<size_t>(length));
  if (device->answerSeq == SIM_SEQ_ZERO) seq = 0;
  if (device->answerSeq == SIM_SEQ_COUNTER) seq = ++device->answerCounter;
  int umpLength = fille_ump_head(ump, cmd, seq, ump + kUmpHeadSize, length);
  uint32_t token = device->fault == SIM_FAULT_WRONG_TOKEN ? device->token + 1 : device->token;
  putU32le(record, token);
  putU16le(record + 4, static_cast<uint16_t>(umpLength));
  simDeviceSendSealed(device, TSP_UMP, record, kTunnelHeadSize + umpLength);
}

void simDeviceSendNumberedText(SimDevice* device, uint16_t type, uint32_t number, const char* text) {
  static uint8_t body[6 + kSimFileCapacity];
  size_t n = strnlen(text, kSimFileCapacity - 1);
  putU32le(body, number);
  putU16le(body + 4, static_cast<uint16_t>(n));
  copyBytes(body + 6, kSimFileCapacity, reinterpret_cast<const uint8_t*>(text), n);
  simDeviceSendClear(device, type, body, static_cast<int>(6 + n));
}

const cJSON* simMatchRule(const cJSON* rules, const char* command) {
  if (!cJSON_IsObject(rules)) return nullptr;
  const cJSON* best = nullptr;
  size_t bestLength = 0;
  const cJSON* rule = nullptr;
  cJSON_ArrayForEach(rule, rules) {
    const char* key = rule->string;
    if (strcmp(key, "*") == 0) continue;
    size_t keyLength = strlen(key);
    if (strcmp(key, command) == 0) return rule;
    bool prefix = strncmp(command, key, keyLength) == 0 && command[keyLength] == ' ';
    if (prefix && keyLength > bestLength) {
      best = rule;
      bestLength = keyLength;
    }
  }
  return best;
}

const char* simDeviceAnswerFor(const SimDevice* device, const char* ruleKey, const char* command,
                               const char* fallback) {
  static char answer[kSimFileCapacity];
  const cJSON* rules = cJSON_GetObjectItem(device->json, ruleKey);
  const cJSON* best = simMatchRule(rules, command);
  if (best == nullptr && cJSON_IsObject(rules)) best = cJSON_GetObjectItem(rules, "*");
  if (best == nullptr) return fallback;
  if (cJSON_IsString(best)) return best->valuestring;
  if (!cJSON_PrintPreallocated(const_cast<cJSON*>(best), answer, sizeof(answer), 0)) return fallback;
  return answer;
}

SimProperty* simDeviceProperty(SimDevice* device, uint8_t page, uint8_t tag, bool create) {
  for (int i = 0; i < device->propertyCount; ++i) {
    SimProperty* p = &device->properties[i];
    if (p->page == page && p->tag == tag) return p;
  }
  if (!create || device->propertyCount >= kSimMaxProperties) return nullptr;
  SimProperty* p = &device->properties[device->propertyCount++];
  memset(p, 0, sizeof(*p));
  p->page = page;
  p->tag = tag;
  return p;
}

bool setupSimDevices(const cJSON* scenario) {
  const cJSON* devices = cJSON_GetObjectItem(scenario, "devices");
  if (devices == nullptr) return true;
  if (!cJSON_IsArray(devices) || cJSON_GetArraySize(devices) > kSimMaxDevices) {
    printf("simdev: \"devices\" must be an array of at most %d devices\n", kSimMaxDevices);
    return false;
  }
  const cJSON* json = nullptr;
  cJSON_ArrayForEach(json, devices) {
    if (!setupDevice(&gDevices[gDeviceCount], gDeviceCount, json)) return false;
    ++gDeviceCount;
  }
  if (gHookTableCount > 0) simEveryTick(onDevicesTick, nullptr);
  return true;
}
