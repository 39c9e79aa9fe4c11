// The simulated device's answers to the engine's requests: property pages
// (reads and writes), test, fab and factory self-test operations from the
// scenario's answer rules, a file store for save and load, and the reboot
// (which ends the session: the engine must log in again).
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "sim_device.h"

namespace {

// A stored file record starts with a 32-byte head: the payload length as a little-endian u16 at
// offset 4, the name in 24 bytes from offset 8, and the payload itself from offset 32.
constexpr int kFileHeadSize = 32;

// Creates the property if needed and copies at most one byte less than its capacity, so a closing
// NUL always fits; "AB" with withNul is stored as 'A','B',0 with length 3, while an empty text
// gets length 0.
bool setTextProperty(SimDevice* device, uint8_t page, uint8_t tag, const char* text, bool withNul) {
  SimProperty* p = simDeviceProperty(device, page, tag, true);
  if (p == nullptr) return false;
  size_t n = strnlen(text, sizeof(p->value) - 1);
  copyBytes(p->value, sizeof(p->value), reinterpret_cast<const uint8_t*>(text), n);
  // Texts travel with their NUL, an empty serial number as an empty value.
  p->length = static_cast<uint8_t>(n > 0 && withNul ? n + 1 : n);
  if (withNul) p->value[n] = 0;
  return true;
}

bool setHexProperty(SimDevice* device, uint8_t page, uint8_t tag, const char* hex) {
  SimProperty* p = simDeviceProperty(device, page, tag, true);
  if (p == nullptr) return false;
  int n = 0;
  // The stored length is whatever count hex2bin reports, so a property keeps exactly the decoded
  // bytes.
  hex2bin(hex, p->value, sizeof(p->value), &n);
  p->length = static_cast<uint8_t>(n);
  return true;
}

// Maps a top-level scenario key to the property page and tag its text is stored under.
struct TextItem {
  const char* key;
  uint8_t page;
  uint8_t tag;
};
const TextItem kTextItems[] = {
    {"deviceSn", 1, 1}, {"boardSn", 1, 5}, {"boardVersion", 3, 24}, {"moduleSn", 3, 25}, {"moduleModel", 3, 26},
};

// A file with the same name is overwritten in place; a new name takes the next slot and is refused
// once kSimMaxFiles are held, or when the record exceeds the record buffer.
bool addFile(SimDevice* device, const char* name, const uint8_t* record, int length) {
  SimFile* file = nullptr;
  for (int i = 0; i < device->fileCount; ++i) {
    if (strcmp(device->files[i].name, name) == 0) file = &device->files[i];
  }
  if (file == nullptr) {
    if (device->fileCount >= kSimMaxFiles) return false;
    file = &device->files[device->fileCount++];
  }
  copyText(file->name, name);
  if (!copyBytes(file->record, sizeof(file->record), record, static_cast<size_t>(length))) return false;
  file->length = length;
  return true;
}

// For each scenario file, builds a record in the same layout a save sends, so a later load returns
// it as if saved; hex "0102" gives a payload of 2 bytes and a record of 34.
bool setupFiles(SimDevice* device, const cJSON* files) {
  const cJSON* file = nullptr;
  cJSON_ArrayForEach(file, files) {
    const char* name = cJSON_GetStringValue(cJSON_GetObjectItem(file, "name"));
    const char* hex = cJSON_GetStringValue(cJSON_GetObjectItem(file, "hex"));
    // A file without a name makes the scenario invalid; one without "hex" gets an empty payload.
    if (name == nullptr) return false;
    static uint8_t record[kSimFileCapacity];
    // The static buffer is shared by every entry, so it is cleared before each one to keep the
    // previous file's bytes out.
    memset(record, 0, sizeof(record));
    int n = 0;
    hex2bin(hex != nullptr ? hex : "", record + kFileHeadSize, kSimFileCapacity - kFileHeadSize, &n);
    putU16le(record + 4, static_cast<uint16_t>(n));
    copyText(reinterpret_cast<char*>(record + 8), 24, name);
    if (!addFile(device, name, record, kFileHeadSize + n)) return false;
  }
  return true;
}

// A property's page or tag: a whole number from 0 to 255. Anything else
// (absent, a text, 300, 2.5) makes the scenario invalid rather than
// naming some other property.
bool propertyByte(const cJSON* item, const char* key, uint8_t* out) {
  const cJSON* number = cJSON_GetObjectItem(item, key);
  if (!cJSON_IsNumber(number)) return false;
  double value = cJSON_GetNumberValue(number);
  // The range test comes first, so the int conversion only ever sees values from 0 to 255; NaN
  // also fails it.
  if (!(value >= 0 && value <= 255) || value != static_cast<double>(static_cast<int>(value))) return false;
  *out = static_cast<uint8_t>(value);
  return true;
}

bool setupProperties(SimDevice* device, const cJSON* properties) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, properties) {
    uint8_t page = 0;
    uint8_t tag = 0;
    if (!propertyByte(item, "page", &page) || !propertyByte(item, "tag", &tag)) {
      printf("simdev: a property needs a \"page\" and a \"tag\" from 0 to 255\n");
      return false;
    }
    const char* hex = cJSON_GetStringValue(cJSON_GetObjectItem(item, "hex"));
    const char* text = cJSON_GetStringValue(cJSON_GetObjectItem(item, "text"));
    // "hex" wins over "text"; with neither, the property is stored as an empty text of length 0.
    bool ok = hex != nullptr ? setHexProperty(device, page, tag, hex)
                             : setTextProperty(device, page, tag, text != nullptr ? text : "", true);
    if (!ok) return false;
  }
  return true;
}

// Property answer: the page, then the item when the device has it.
void answerProperty(SimDevice* device, uint32_t seq, uint8_t page, uint8_t tag) {
  // Room for the page, the tag, a length byte and up to 255 value bytes; a 3-byte value gives an
  // answer of 6 bytes, a missing item one of 1.
  uint8_t payload[1 + 2 + 255] = {page};
  int length = 1;
  const SimProperty* p = simDeviceProperty(device, page, tag, false);
  if (p != nullptr) {
    payload[1] = tag;
    payload[2] = p->length;
    copyBytes(payload + 3, 255, p->value, p->length);
    length = 3 + p->length;
  }
  simDeviceSendUmp(device, UMP_GET_ACK, seq, payload, length);
}

// A property write stores the item's value and echoes the item.
void answerPropertyWrite(SimDevice* device, uint32_t seq, const uint8_t* payload, int length) {
  if (length < 1) return;
  int position = 1;
  uint8_t header[2];
  uint8_t value[kTlvValueCapacity];
  // The item starts after the page byte; popTlvValue moves position past what it read, and
  // header[1] holds the value length used below.
  uint8_t tag = popTlvValue(payload, length, &position, header, value);
  if (tag != 0) {
    SimProperty* p = simDeviceProperty(device, payload[0], tag, true);
    if (p != nullptr) {
      p->length = header[1];
      copyBytes(p->value, sizeof(p->value), value, header[1]);
    }
  }
  // The echo covers the page and the bytes popTlvValue consumed, whether or not a value was
  // stored.
  simDeviceSendUmp(device, UMP_GET_ACK, seq, payload, position);
}

void answerTestOperation(SimDevice* device, const uint8_t* body, int length) {
  if (length < 4) return;
  char command[kSimFileCapacity];
  copyTextN(command, sizeof(command), reinterpret_cast<const char*>(body + 4), static_cast<size_t>(length - 4));
  size_t n = strlen(command);
  while (n > 0 && (command[n - 1] == '\r' || command[n - 1] == '\n')) command[--n] = 0;
  const char* answer = simDeviceAnswerFor(device, "testAnswers", command, "OK");
  static uint8_t reply[4 + kSimFileCapacity];
  size_t answerLength = strnlen(answer, kSimFileCapacity);
  // The reply repeats the request's 4-byte number, then the answer text without its NUL.
  copyBytes(reply, 4, body, 4);
  copyBytes(reply + 4, kSimFileCapacity, reinterpret_cast<const uint8_t*>(answer), answerLength);
  simDeviceSendClear(device, TSP_TEST_OPER_ACK, reply, static_cast<int>(4 + answerLength));
  printf("simdev %s: test '%s' -> '%s'\n", device->address, command, answer);
  // Only an answer starting with "OK" counts as a stop; any other rule answer leaves the test
  // running.
  if (strcmp(command, "test_stop") == 0 && strncmp(answer, "OK", 2) == 0) simDeviceTestStopped(device);
}

void answerFabOperation(SimDevice* device, const uint8_t* body, int length) {
  if (length < 6) return;
  int n = getU16le(body + 4);
  // The declared text length is clamped to the bytes present: a length field of 50 with 20 bytes
  // after the 6-byte head reads 20.
  if (n > length - 6) n = length - 6;
  char command[kSimFileCapacity];
  copyTextN(command, sizeof(command), reinterpret_cast<const char*>(body + 6), static_cast<size_t>(n));
  const char* answer = simDeviceAnswerFor(device, "fabAnswers", command, "{}");
  simDeviceSendNumberedText(device, TSP_FAB_OPER_ACK, getU32le(body), answer);
  printf("simdev %s: fab '%s' -> '%s'\n", device->address, command, answer);
}

void answerFacSipTest(SimDevice* device, const uint8_t* body, int length) {
  if (length < 7) return;
  char type[8];
  // The type byte becomes decimal text for the rule lookup, so byte 7 is looked up as "7".
  formatText(type, sizeof(type), "%u", body[4]);
  const char* answer = simDeviceAnswerFor(device, "facSipAnswers", type, "OK");
  simDeviceSendNumberedText(device, TSP_FAC_SIP_TEST_ACK, getU32le(body), answer);
  printf("simdev %s: fac_sip type %s -> '%s'\n", device->address, type, answer);
}

void answerFileSave(SimDevice* device, const uint8_t* body, int length) {
  if (length < kFileHeadSize) return;
  char name[25];
  copyTextN(name, sizeof(name), reinterpret_cast<const char*>(body + 8), 24);
  // The whole body, head included, is stored as the record, so a load returns the saved bytes
  // unchanged.
  bool stored = addFile(device, name, body, length);
  printf("simdev %s: save '%s' (%d bytes)%s\n", device->address, name, length, stored ? "" : " refused");
  // A stored save is acknowledged with its 32-byte head, a refused one with an empty body.
  simDeviceSendClear(device, TSP_FILE_SAVE, body, stored ? kFileHeadSize : 0);
}

void answerFileLoad(SimDevice* device, const uint8_t* body, int length) {
  if (length < kFileHeadSize) return;
  char name[25];
  copyTextN(name, sizeof(name), reinterpret_cast<const char*>(body + 8), 24);
  for (int i = 0; i < device->fileCount; ++i) {
    if (strcmp(device->files[i].name, name) == 0) {
      simDeviceSendClear(device, TSP_FILE_LOAD, device->files[i].record, device->files[i].length);
      return;
    }
  }
  // An unknown name is answered with an empty record.
  simDeviceSendClear(device, TSP_FILE_LOAD, nullptr, 0);
}

}  // namespace

// Fills the properties and the file store from the scenario in order: named texts, the default
// empty serial, the CPU id at page 3 tag 28, the "properties" list, then "files"; the first
// failure ends setup with false.
bool simSetupServices(SimDevice* device, const cJSON* json) {
  for (const TextItem& item : kTextItems) {
    const char* text = cJSON_GetStringValue(cJSON_GetObjectItem(json, item.key));
    if (text != nullptr && !setTextProperty(device, item.page, item.tag, text, true)) return false;
  }
  // A device without a device serial number answers the read with an empty value.
  if (simDeviceProperty(device, 1, 1, false) == nullptr) setTextProperty(device, 1, 1, "", true);
  const char* cpuId = cJSON_GetStringValue(cJSON_GetObjectItem(json, "cpuId"));
  if (cpuId != nullptr && !setHexProperty(device, 3, 28, cpuId)) return false;
  if (!setupProperties(device, cJSON_GetObjectItem(json, "properties"))) return false;
  return setupFiles(device, cJSON_GetObjectItem(json, "files"));
}

// The five handled types return true even when a body is too short to answer, so such requests go
// unanswered.
bool simServeTsp(SimDevice* device, uint16_t type, const uint8_t* body, int length) {
  switch (type) {
    case TSP_TEST_OPER:
      answerTestOperation(device, body, length);
      return true;
    case TSP_FAB_OPER:
      answerFabOperation(device, body, length);
      return true;
    case TSP_FAC_SIP_TEST:
      answerFacSipTest(device, body, length);
      return true;
    case TSP_FILE_SAVE:
      answerFileSave(device, body, length);
      return true;
    case TSP_FILE_LOAD:
      answerFileLoad(device, body, length);
      return true;
    default:
      return false;
  }
}

bool simServeUmp(SimDevice* device, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length) {
  switch (cmd) {
    case UMP_GET:
      // A read shorter than a page and a tag is consumed without an answer.
      if (length >= 2) answerProperty(device, seq, payload[0], payload[1]);
      return true;
    case UMP_SET:
      answerPropertyWrite(device, seq, payload, length);
      return true;
    case UMP_REBOOT:
      printf("simdev %s: reboot\n", device->address);
      // The reboot sends no answer and leaves the device online; it only drops the session key and
      // login, so the next exchange needs a fresh handshake and login.
      device->hasSessionKey = false;
      device->loggedIn = false;
      return true;
    default:
      return false;
  }
}
