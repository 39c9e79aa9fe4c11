// The simulated devices under test: one record per device, each on UDP port
// 5656 of its own address, playing the device's side of the link (key
// agreement, sealed login answer and token, property pages, test, fab and
// factory self-test operations, a file store) with answers and faults taken
// from the scenario.
//
// Extending a device: another source file (sim_device_*.cpp) registers a hook
// table with simAddDeviceHooks from a static initialiser. Its setup hook sees
// every device's scenario object (device->json) once at start; its frame
// hooks see every frame before the built-in rules and return true when they
// answered it; its tick hook runs every ~10 ms. Replies go out through the
// send helpers below, which seal and number as the device would.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct cJSON;
struct ecc_key;

constexpr int kSimMaxDevices = 8;
constexpr int kSimMaxFiles = 8;
constexpr int kSimMaxProperties = 48;
constexpr int kSimFileCapacity = 4096;
constexpr int kSimDevicePort = 5656;

// Faults of the login, chosen by the scenario's "fault" key.
enum SimDeviceFault {
  SIM_FAULT_NONE,
  SIM_FAULT_SILENT,          // "silent": answers nothing at all
  SIM_FAULT_AUTH_FAIL,       // "authFail": refuses the login with TSP_AUTH_FAIL
  SIM_FAULT_WRONG_TOKEN,     // "wrongToken": tunnel answers carry another token
  SIM_FAULT_BAD_CRYPT_TYPE,  // "badCryptType": handshake answer with crypt type 2
  SIM_FAULT_CORRUPT_CIPHER,  // "corruptCipher": sealed answers have a flipped ciphertext byte
  SIM_FAULT_TRUNCATED,       // "truncated": every answer is cut short of its body_len
};

// Faults of the answers to task requests (the scenario's "taskFault" key):
// they start once the login and its serial number reads are done, so the
// engine logs in normally and then meets the fault in the middle of a task.
enum SimTaskFault {
  SIM_TASK_FAULT_NONE,
  SIM_TASK_FAULT_SILENT,        // "silent": the device stops answering for good
  SIM_TASK_FAULT_RESTART,       // "restart": the device restarts once, forgetting its session
  SIM_TASK_FAULT_DUPLICATE,     // "duplicate": every answer goes out twice
  SIM_TASK_FAULT_REORDER,       // "reorder": the answers of each two requests go out in reverse order
  SIM_TASK_FAULT_REPLAY,        // "replay": the previous datagram goes out again before each answer
  SIM_TASK_FAULT_TRUNCATE,      // "truncate": every answer is cut short of its body_len
  SIM_TASK_FAULT_BAD_SEAL,      // "badSeal": sealed answers carry a wrong authentication tag
  SIM_TASK_FAULT_REPLAY_LOGIN,  // "replayLogin": the session's login answer goes out again before each answer
};

constexpr int kSimDatagramCapacity = 6144;

struct SimProperty {
  uint8_t page;
  uint8_t tag;
  uint8_t length;
  uint8_t value[255];
};

struct SimFile {
  char name[24];
  uint8_t record[kSimFileCapacity];  // the whole file record (32-byte head and data)
  int length;
};

// The seq a device puts in its UMP answers.
enum SimAnswerSeq { SIM_SEQ_ECHO, SIM_SEQ_ZERO, SIM_SEQ_COUNTER };

struct SimDevice {
  int index;
  char address[16];  // dotted IPv4 text
  int socket;
  sockaddr_in peer;  // the engine's socket, learnt from the last request
  bool hasPeer;
  cJSON* json;  // this device's scenario object, owned by the device
  SimDeviceFault fault;
  const char* authFailMessage;  // points into json

  // Link state, renewed at every handshake.
  ecc_key* ownKey;
  ecc_key* engineKey;
  uint8_t sessionKey[16];
  bool hasSessionKey;
  uint32_t token;
  bool loggedIn;

  SimProperty properties[kSimMaxProperties];
  int propertyCount;
  SimFile files[kSimMaxFiles];
  int fileCount;

  // Restarting (reboot, upgrade): the device hears nothing until an
  // extension brings it back, which then needs a fresh handshake and login.
  bool offline;

  SimTaskFault taskFault;
  int taskFaultAfter;                  // requests of each login answered normally first
  int requestsThisLogin;               // requests received since the last login
  bool answeringFaulty;                // the request being answered meets the task fault
  uint8_t held[kSimDatagramCapacity];  // "reorder": the answer kept back
  int heldLength;
  uint8_t last[kSimDatagramCapacity];  // "replay": the datagram sent last
  int lastLength;
  uint8_t loginAnswer[128];  // "replayLogin": the sealed login answer of this session
  int loginAnswerLength;

  SimAnswerSeq answerSeq;
  uint32_t answerCounter;  // "counter": the last seq sent

  int handshakes;  // counts, for hooks and the console
  int logins;
  void* extension;  // free for one extension file's own state
};

using SimDeviceSetupHook = bool (*)(SimDevice* device, const cJSON* json);
// A TSP frame as the device received it: sealed bodies already opened.
using SimTspHook = bool (*)(SimDevice* device, uint16_t type, const uint8_t* body, int length);
// A tunnelled UMP frame: command, seq and payload.
using SimUmpHook = bool (*)(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length);
using SimDeviceTickHook = void (*)(SimDevice* device, int64_t nowMs);

struct SimDeviceHooks {
  const char* name;
  SimDeviceSetupHook setup;  // may be null
  SimTspHook onTsp;          // may be null
  SimUmpHook onUmp;          // may be null
  SimDeviceTickHook onTick;  // may be null
};

// Registers an extension (at most 8); call from a static initialiser.
bool simAddDeviceHooks(const SimDeviceHooks* hooks);

// A restart: the session key, token and anything held back are gone; the
// next handshake is answered as from a device that just started.
void simDeviceForgetSession(SimDevice* device);

// Replies to the engine (nothing is sent before the engine's first request).
// The login fault "truncated" cuts and "corruptCipher" spoils them here.
void simDeviceSendClear(SimDevice* device, uint16_t type, const uint8_t* body, int length);
void simDeviceSendSealed(SimDevice* device, uint16_t type, const uint8_t* body, int length);
// A UMP frame in a tunnel record with the device's token, sealed.
void simDeviceSendUmp(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length);
// u32 number, u16 length, text (fab and fac_sip answers).
void simDeviceSendNumberedText(SimDevice* device, uint16_t type, uint32_t number, const char* text);

// The answer text for a command from the scenario object named ruleKey:
// the exact command, else the longest key the command starts with (followed
// by a blank or its end), else "*", else fallback. Object values are
// returned as compact JSON text (in a buffer valid until the next call).
const char* simDeviceAnswerFor(const SimDevice* device, const char* ruleKey, const char* command, const char* fallback);
// The rule for command in a scenario object of rules: the exact key, else
// the longest key the command starts with followed by a blank; "*" is not
// matched here. Null when none matches or rules is not an object.
const cJSON* simMatchRule(const cJSON* rules, const char* command);

// Property store: page 1 tags 1 and 5 (serial numbers), page 3 tags 24, 25,
// 26, 28 (board version, module serial number, module model, CPU id).
SimProperty* simDeviceProperty(SimDevice* device, uint8_t page, uint8_t tag, bool create);

// Built-in services (sim_device_services.cpp).
bool simSetupServices(SimDevice* device, const cJSON* json);
bool simServeTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length);
bool simServeUmp(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length);
