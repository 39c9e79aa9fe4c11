// The station configuration: loading and validating the JSON file, the
// cable-loss tables and the small JSON accessors that the runners also use on
// the device's JSON answers.
//
// A load never leaves a half-parsed record behind: the file is parsed into a
// scratch record first and the live record is replaced only when the whole
// configuration is valid. Nothing here touches the heap except cJSON itself.
#include "config/fab_config.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"

const char* const kDefaultFabConfigPath = "/opt/tarnwelkin/quorin/cfg/fab.cfg";

namespace {

constexpr int kGainOffset = 12;
constexpr int kRegisterKeyDigits = 32;
constexpr size_t kLogDirTextLimit = 200;  // longest "logDir" text taken, plus one

// ---- member readers shared by the section parsers --------------------------

// Reads the string member `key` as "%d" into *field. A member that is absent
// or not a JSON string is ignored and leaves *field as it is. Returns false
// when the member is a string whose text does not give a number; 10000 then
// lands in *field, as an unreadable value is "not set".
bool readIntMember(const cJSON* section, const char* key, int32_t* field) {
  const cJSON* item = cJSON_GetObjectItem(section, key);
  if (!cJSON_IsString(item)) return true;
  *field = cJsonString2Int(item, kNotSet);
  return *field != kNotSet;
}

struct IntMember {
  const char* key;
  int32_t* field;
};

// Required members that fail the section at once when their text is bad.
bool readIntMembers(const cJSON* section, std::initializer_list<IntMember> members) {
  for (const IntMember& member : members) {
    if (!readIntMember(section, member.key, member.field)) return false;
  }
  return true;
}

// Gains are kept as the file value plus 12, the device's own gain origin. A
// value so large that the offset would not fit is as unusable as bad text.
bool readGainMember(const cJSON* section, const char* key, int32_t* field) {
  const cJSON* item = cJSON_GetObjectItem(section, key);
  if (!cJSON_IsString(item)) return true;
  int value = cJsonString2Int(item, kNotSet);
  if (value == kNotSet || value > INT32_MAX - kGainOffset) return false;
  *field = value + kGainOffset;
  return true;
}

// An optional value taken only inside [low, high]; values outside are
// silently ignored, text that is not a number fails the section.
bool readBoundedMember(const cJSON* section, const char* key, int low, int high, int32_t* field) {
  int32_t value = *field;
  if (!readIntMember(section, key, &value)) return false;
  if (value >= low && value <= high) *field = value;
  return true;
}

// Range bounds written as "low,high". A member that is not a string leaves
// the defaults in place.
void readRangeMember(const cJSON* section, const char* key, float range[2]) {
  const cJSON* item = cJSON_GetObjectItem(section, key);
  if (!cJSON_IsString(item)) return;
  cJsonString2FloatRange(item, &range[0], &range[1], static_cast<float>(kNotSet));
}

bool requireObject(const cJSON* item, const char* what) {
  if (cJSON_IsObject(item)) return true;
  consoleLine("  ERR: %s config is NOT json object\n", what);
  return false;
}

// A float value that a 32-bit float can hold; infinities, NaN and values out
// of float range are not usable numbers.
bool toFiniteFloat(double value, float* out) {
  if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) return false;
  *out = static_cast<float>(value);
  return true;
}

// Copies the item's string value, cut to capacity - 1 characters, for "%d"
// and "%f" reading. False when the item is not a string.
template <size_t N>
bool copyStringValue(const cJSON* item, char (&buffer)[N]) {
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  copyText(buffer, item->valuestring);
  return true;
}

// ---- loss tables ------------------------------------------------------------

// Members are "<key>": "<number>". Members with a non-string value, a key
// that is not a number, or a "not set" key or value are skipped.
void readIntPairs(const cJSON* object, SimpleIntPairs* table) {
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    if (!cJSON_IsString(member)) continue;
    int key = cJsonKey2Int(member, kNotSet);
    int value = cJsonString2Int(member, kNotSet);
    if (key != kNotSet && value != kNotSet) insertSimpleIntPair(table, key, value);
  }
}

void readFloatPairs(const cJSON* object, SimpleFloatPairs* table) {
  const float notSet = static_cast<float>(kNotSet);
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    if (!cJSON_IsString(member)) continue;
    int key = cJsonKey2Int(member, kNotSet);
    float value = cJsonString2Float(member, notSet);
    if (key != kNotSet && value != notSet) insertSimpleFloatPair(table, key, value);
  }
}

// ---- the whole file -----------------------------------------------------------

struct SectionEntry {
  const char* key;
  bool (*parse)(const cJSON* item, FabConfig* config);
  const char* failMessage;
};

// Parsed in this order; the first section that fails ends the parse.
const SectionEntry kSections[] = {
    {"rssi", [](const cJSON* i, FabConfig* c) { return parseRssiConfig(i, &c->rssi); },
     "  ERR: fail to parse rssi config\n"},
    {"tssi", [](const cJSON* i, FabConfig* c) { return parseTssiConfig(i, &c->tssi); },
     "  ERR: fail to parse tssi config\n"},
    {"sensitivity", [](const cJSON* i, FabConfig* c) { return parseSenseConfig(i, &c->sensitivity); },
     "  ERR: fail to parse sensitivity config\n"},
    {"flatness", [](const cJSON* i, FabConfig* c) { return parseSpectrumCtrl(i, &c->flatness); },
     "  ERR: fail to parse flatness config\n"},
    {"aging", [](const cJSON* i, FabConfig* c) { return parseAgingCtrl(i, &c->aging); },
     "  ERR: fail to parse aging config\n"},
    {"freqBias", [](const cJSON* i, FabConfig* c) { return parseToneCtrl(i, &c->freqBias); },
     "  ERR: fail to parse freq bias config\n"},
    {"phaseNoise", [](const cJSON* i, FabConfig* c) { return parseToneCtrl(i, &c->phaseNoise); },
     "  ERR: fail to parse phase noise config\n"},
};

// The record's path is what "reload" opens again, so it must be the real,
// absolute name. A path that cannot be resolved or does not fit stays empty:
// a relative log directory then cannot be resolved either, and "reload"
// reports that it cannot open the file instead of reading some other one.
void storeResolvedPath(FabConfig* config, const char* path) {
  char resolved[PATH_MAX];
  clearText(config->path);
  if (path == nullptr || realpath(path, resolved) == nullptr) {
    consoleLine("  ERR: cannot resolve path of fab config %s\n", path != nullptr ? path : "");
    return;
  }
  if (strlen(resolved) >= sizeof(config->path)) {
    consoleLine("  ERR: path of fab config is too long: %s\n", resolved);
    return;
  }
  copyText(config->path, resolved);
}

bool isHexDigits(const char* text, size_t count) {
  if (strlen(text) != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "registerKey" is optional; when given it must be exactly 32 hex digits.
bool readRegisterKey(const cJSON* root, FabConfig* config) {
  const cJSON* item = cJSON_GetObjectItem(root, "registerKey");
  if (item == nullptr) return true;
  if (!cJSON_IsString(item) || item->valuestring == nullptr || !isHexDigits(item->valuestring, kRegisterKeyDigits)) {
    consoleLine("  ERR: registerKey must be 32 hexadecimal digits\n");
    return false;
  }
  copyText(config->registerKey, item->valuestring);
  return true;
}

// "uiAllow" is optional; when given it is an array of addresses or CIDR
// blocks, and anything else makes the configuration invalid: a station
// that meant to close its UI port must not run with it open by mistake.
bool readUiAllow(const cJSON* root, FabConfig* config) {
  const cJSON* list = cJSON_GetObjectItem(root, "uiAllow");
  if (list == nullptr) return true;
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > kUiAllowCapacity) {
    consoleLine("  ERR: uiAllow must be an array of at most %d IPv4 addresses or CIDR blocks", kUiAllowCapacity);
    return false;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const char* text = cJSON_GetStringValue(item);
    if (text == nullptr || !parseUiAllowEntry(text, &config->uiAllow[config->uiAllowCount])) {
      consoleLine("  ERR: uiAllow entry '%s' is not an IPv4 address or CIDR block", text != nullptr ? text : "?");
      return false;
    }
    ++config->uiAllowCount;
  }
  return true;
}

// "resultsDb": absent means results.db beside the run logs; an empty text
// turns the store off.
void readResultsDb(const cJSON* root, FabConfig* config) {
  const cJSON* item = cJSON_GetObjectItem(root, "resultsDb");
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    resolveResultsDb(config, item->valuestring);
    return;
  }
  if (config->logDir[0] == '\0') return;
  if (strlen(config->logDir) + strlen("/results.db") >= sizeof(config->resultsDb)) {
    consoleLine("  ERR: results db in %s: name too long\n", config->logDir);
    return;
  }
  formatText(config->resultsDb, sizeof(config->resultsDb), "%s/results.db", config->logDir);
}

// "fleetDb" and "stationId" are optional texts. A text that does not fit is
// refused rather than cut: a cut connection string names another server, a
// cut station id another station.
bool readOptionalText(const cJSON* root, const char* key, char* destination, size_t capacity) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  if (item == nullptr) return true;
  const char* text = cJSON_GetStringValue(item);
  if (text == nullptr || strlen(text) >= capacity) {
    consoleLine("  ERR: %s must be a text of fewer than %zu bytes", key, capacity);
    return false;
  }
  copyText(destination, capacity, text);
  return true;
}

bool parseFabConfigTree(const char* path, FabConfig* config, const cJSON* root) {
  initFabConfig(config);
  storeResolvedPath(config, path);
  consoleLine("  DBG: fab config at %s\n", config->path);

  const cJSON* item = cJSON_GetObjectItem(root, "logDir");
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    // Up to 199 characters are taken. A longer name is refused rather than
    // cut, as a cut name is some other directory; the empty log directory
    // then fails the first validity check.
    if (strlen(item->valuestring) < kLogDirTextLimit) {
      resolveLogDir(config, item->valuestring);
    } else {
      consoleLine("  ERR: log dir %.40s... is too long\n", item->valuestring);
    }
    consoleLine("  log to %s\n", config->logDir);
  }
  readResultsDb(root, config);
  item = cJSON_GetObjectItem(root, "generatorIP");
  if (cJSON_IsString(item)) copyText(config->generatorIP, item->valuestring);
  item = cJSON_GetObjectItem(root, "analyzerIP");
  if (cJSON_IsString(item)) copyText(config->analyzerIP, item->valuestring);

  for (const SectionEntry& section : kSections) {
    item = cJSON_GetObjectItem(root, section.key);
    if (item != nullptr && !section.parse(item, config)) {
      consoleLine("%s", section.failMessage);
      return false;
    }
  }

  item = cJSON_GetObjectItem(root, "rxPaths");
  if (cJSON_IsObject(item)) readIntPairs(item, &config->rxPaths);
  item = cJSON_GetObjectItem(root, "txPaths");
  if (cJSON_IsObject(item)) readFloatPairs(item, &config->txPaths);
  item = cJSON_GetObjectItem(root, "minDBCs");
  if (cJSON_IsObject(item)) readIntPairs(item, &config->minDBCs);

  if (!readRegisterKey(root, config)) return false;
  if (!readUiAllow(root, config)) return false;
  if (!readOptionalText(root, "fleetDb", config->fleetDb, sizeof(config->fleetDb))) return false;
  if (!readOptionalText(root, "stationId", config->stationId, sizeof(config->stationId))) return false;
  return isFabConfigValid(config);
}

}  // namespace

// ---- defaults -----------------------------------------------------------------

void initRssiConfig(RssiConfig* c) {
  c->initPower = kNotSet;
  c->refRssi = kNotSet;
  c->minPower = kNotSet;
  c->maxPower = kNotSet;
}

void initTssiConfig(TssiConfig* c) {
  c->initGainA = 11;
  c->initGainB = 11;
  c->closeMaxGain = 2;
  c->rangeA[0] = c->rangeA[1] = static_cast<float>(kNotSet);
  c->rangeB[0] = c->rangeB[1] = static_cast<float>(kNotSet);
  c->codeAmend = 0;
  c->openObserve = 5;
  c->observeWinA = 10;
  c->observeWinB = 8;
  c->averageWinA = 8;
  c->averageWinB = 4;
}

void initSenseConfig(SenseConfig* c) {
  c->freq = kNotSet;
  c->initPower = kNotSet;
  c->badCount = kNotSet;
  c->goodCount = kNotSet;
}

void initSpectrumCtrl(SpectrumCtrl* c) {
  c->freq = kNotSet;
  c->power = kNotSet;
  c->duty = kNotSet;
}

void initAgingCtrl(AgingCtrl* c) {
  c->freq = kNotSet;
  c->maxGain = kNotSet;
  c->duty = kNotSet;
}

void initToneCtrl(ToneCtrl* c) {
  c->freq = kNotSet;
  c->maxGain = kNotSet;
  c->gainA = kNotSet;
  c->gainB = kNotSet;
}

void fabStationId(const FabConfig* config, char* station, size_t capacity) {
  if (capacity == 0) return;
  if (config != nullptr && config->stationId[0] != '\0') {
    copyText(station, capacity, config->stationId);
    return;
  }
  if (gethostname(station, capacity - 1) != 0) station[0] = '\0';
  station[capacity - 1] = '\0';
}

void initFabConfig(FabConfig* config) {
  memset(config, 0, sizeof(*config));
  initRssiConfig(&config->rssi);
  initTssiConfig(&config->tssi);
  initSenseConfig(&config->sensitivity);
  initSpectrumCtrl(&config->flatness);
  initAgingCtrl(&config->aging);
  initToneCtrl(&config->phaseNoise);
  initToneCtrl(&config->freqBias);
}

// ---- sections -----------------------------------------------------------------

bool parseRssiConfig(const cJSON* item, RssiConfig* c) {
  if (!requireObject(item, "rssi")) return false;
  // Unreadable values stay "not set" and fail the validity check below.
  readIntMember(item, "initPower", &c->initPower);
  readIntMember(item, "refRssi", &c->refRssi);
  readIntMember(item, "minPower", &c->minPower);
  readIntMember(item, "maxPower", &c->maxPower);
  return isValidRssiConfig(c);
}

bool parseTssiConfig(const cJSON* item, TssiConfig* c) {
  if (!requireObject(item, "tssi")) return false;
  if (!readGainMember(item, "initGainA", &c->initGainA)) return false;
  if (!readGainMember(item, "initGainB", &c->initGainB)) return false;
  if (!readIntMember(item, "closeMaxGain", &c->closeMaxGain)) return false;
  readRangeMember(item, "rangeA", c->rangeA);
  readRangeMember(item, "rangeB", c->rangeB);
  if (!readBoundedMember(item, "codeAmend", -50, 50, &c->codeAmend)) return false;
  const IntMember windows[] = {{"openObserve", &c->openObserve},
                               {"observeWinA", &c->observeWinA},
                               {"observeWinB", &c->observeWinB},
                               {"averageWinA", &c->averageWinA},
                               {"averageWinB", &c->averageWinB}};
  for (const IntMember& window : windows) {
    if (!readBoundedMember(item, window.key, 4, 99, window.field)) return false;
  }
  return isValidTssiConfig(c);
}

bool parseSenseConfig(const cJSON* item, SenseConfig* c) {
  if (!requireObject(item, "sensitivity")) return false;
  readIntMember(item, "initPower", &c->initPower);  // unreadable: fails validity
  return readIntMembers(item, {{"freq", &c->freq}, {"badCount", &c->badCount}, {"goodCount", &c->goodCount}}) &&
         isValidSenseConfig(c);
}

bool parseSpectrumCtrl(const cJSON* item, SpectrumCtrl* c) {
  return requireObject(item, "spectrum") &&
         readIntMembers(item, {{"freq", &c->freq}, {"power", &c->power}, {"duty", &c->duty}}) && isValidSpectrumCtrl(c);
}

bool parseAgingCtrl(const cJSON* item, AgingCtrl* c) {
  // The aging transmission is a spectrum transmission too, hence the name.
  return requireObject(item, "spectrum") &&
         readIntMembers(item, {{"freq", &c->freq}, {"maxGain", &c->maxGain}, {"duty", &c->duty}}) &&
         isValidAgingCtrl(c);
}

bool parseToneCtrl(const cJSON* item, ToneCtrl* c) {
  return requireObject(item, "tone") && readIntMembers(item, {{"freq", &c->freq}, {"maxGain", &c->maxGain}}) &&
         readGainMember(item, "gainA", &c->gainA) && readGainMember(item, "gainB", &c->gainB) && isValidToneCtrl(c);
}

// ---- validity -------------------------------------------------------------------

bool isValidRssiConfig(const RssiConfig* c) {
  if (c->initPower == kNotSet || c->refRssi == kNotSet || c->minPower == kNotSet || c->maxPower == kNotSet) {
    return false;
  }
  return c->minPower < c->refRssi && c->refRssi < c->maxPower;
}

bool isValidTssiConfig(const TssiConfig* c) {
  const float notSet = static_cast<float>(kNotSet);
  return c->rangeA[0] != notSet && c->rangeA[1] != notSet && c->rangeB[0] != notSet && c->rangeB[1] != notSet;
}

bool isValidSenseConfig(const SenseConfig* c) {
  return c->freq != kNotSet && c->initPower != kNotSet && c->badCount != kNotSet && c->goodCount != kNotSet;
}

bool isValidSpectrumCtrl(const SpectrumCtrl* c) {
  return c->freq != kNotSet && c->power != kNotSet && c->duty != kNotSet;
}

bool isValidAgingCtrl(const AgingCtrl* c) { return c->freq != kNotSet && c->maxGain != kNotSet && c->duty != kNotSet; }

bool isValidToneCtrl(const ToneCtrl* c) {
  return c->freq != kNotSet && c->maxGain != kNotSet && c->gainA != kNotSet && c->gainB != kNotSet;
}

bool isFabConfigValid(const FabConfig* config) {
  const char* problem = nullptr;
  if (config->logDir[0] == '\0') {
    problem = "  ERR: fab config NOT specified log dir";
  } else if (config->generatorIP[0] == '\0') {
    problem = "  ERR: fab config NOT specified ip address of signal generator";
  } else if (config->analyzerIP[0] == '\0') {
    problem = "  ERR: fab config NOT specified ip address of signal analyzer";
  } else if (!isValidRssiConfig(&config->rssi)) {
    problem = "  ERR: INVALID rssi test config";
  } else if (!isValidTssiConfig(&config->tssi)) {
    problem = "  ERR: INVALID tssi test config";
  } else if (!isValidSenseConfig(&config->sensitivity)) {
    problem = "  ERR: INVALID sensitivity test config";
  } else if (!isValidSpectrumCtrl(&config->flatness)) {
    problem = "  ERR: INVALID flatness test config";
  } else if (!isValidAgingCtrl(&config->aging)) {
    problem = "  ERR: INVALID aging test config";
  } else if (!isValidToneCtrl(&config->phaseNoise)) {
    problem = "  ERR: INVALID phase noise test config";
  } else if (!isValidToneCtrl(&config->freqBias)) {
    problem = "  ERR: INVALID frequency bias test config";
  }
  if (problem == nullptr) return true;
  consoleLine("%s\n", problem);
  return false;
}

// ---- loading --------------------------------------------------------------------

void resolveLogDir(FabConfig* config, const char* text) {
  clearText(config->logDir);
  if (text == nullptr) return;
  if (text[0] == '/') {
    // An absolute name is taken as written, but never cut: a shortened
    // directory name would send the run logs somewhere else.
    if (strlen(text) < sizeof(config->logDir)) copyText(config->logDir, text);
    return;
  }
  // Relative to the configuration file's own directory, never to the working
  // directory of the engine.
  const char* slash = strrchr(config->path, '/');
  if (slash == nullptr) {
    consoleLine("  ERR: cannot resolve log dir %s without the fab config path\n", text);
    return;
  }
  char joined[sizeof(config->logDir)];
  size_t dirLength = static_cast<size_t>(slash - config->path) + 1;
  if (dirLength + strlen(text) >= sizeof(joined)) {
    consoleLine("  ERR: log dir %s is too long\n", text);
    return;
  }
  copyTextN(joined, sizeof(joined), config->path, dirLength);
  appendText(joined, text);
  char resolved[PATH_MAX];
  if (realpath(joined, resolved) == nullptr) {
    consoleLine("  ERR: log dir %s does not exist\n", joined);
    return;
  }
  if (strlen(resolved) >= sizeof(config->logDir)) {
    consoleLine("  ERR: log dir %s is too long\n", resolved);
    return;
  }
  copyText(config->logDir, resolved);
}

void resolveResultsDb(FabConfig* config, const char* text) {
  clearText(config->resultsDb);
  if (text == nullptr || text[0] == '\0') return;
  if (text[0] == '/') {
    if (strlen(text) < sizeof(config->resultsDb)) {
      copyText(config->resultsDb, text);
    } else {
      consoleLine("  ERR: results db %.40s... is too long\n", text);
    }
    return;
  }
  // The file may not exist yet, so only its directory is resolved: the
  // configuration file's directory joined with the text up to its last "/".
  const char* slash = strrchr(config->path, '/');
  const char* base = strrchr(text, '/');
  base = base == nullptr ? text : base + 1;
  if (slash == nullptr || base[0] == '\0') {
    consoleLine("  ERR: cannot resolve results db %s\n", text);
    return;
  }
  char joined[PATH_MAX];
  size_t dirLength = static_cast<size_t>(slash - config->path) + 1;
  size_t textDirLength = static_cast<size_t>(base - text);
  if (dirLength + textDirLength + 1 >= sizeof(joined)) {
    consoleLine("  ERR: results db %s is too long\n", text);
    return;
  }
  copyTextN(joined, sizeof(joined), config->path, dirLength);
  size_t used = strlen(joined);
  copyTextN(joined + used, sizeof(joined) - used, text, textDirLength);
  char resolved[PATH_MAX];
  if (realpath(joined, resolved) == nullptr) {
    consoleLine("  ERR: results db dir %s does not exist\n", joined);
    return;
  }
  if (strlen(resolved) + 1 + strlen(base) >= sizeof(config->resultsDb)) {
    consoleLine("  ERR: results db %s/%s is too long\n", resolved, base);
    return;
  }
  formatText(config->resultsDb, sizeof(config->resultsDb), "%s/%s", resolved, base);
}

bool parseFabConfig(const char* path, FabConfig* config, const char* text) {
  cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
  if (root == nullptr) {
    const char* at = cJSON_GetErrorPtr();
    consoleLine("  ERR: fail to parse fab config at %s\n", at != nullptr ? at : "");
    return false;
  }
  bool valid = parseFabConfigTree(path, config, root);
  cJSON_Delete(root);
  return valid;
}

bool loadFabConfig(FabConfig* config, const char* path) {
  // Static: the record is large, and loading happens only at start and on
  // "reload", from the one service thread.
  static char text[kFabConfigReadLimit + 1];
  static FabConfig scratch;

  FILE* file = path != nullptr ? fopen(path, "rbe") : nullptr;
  if (file == nullptr) {
    consoleLine("  ERR: fail to open %s\n", path != nullptr ? path : "");
    return false;
  }
  size_t length = fread(text, 1, kFabConfigReadLimit, file);
  fclose(file);
  if (length == 0) {
    consoleLine("  ERR: %s is empty\n", path);
    return false;
  }
  text[length] = '\0';

  // The live record changes only when the whole file turned out valid; the
  // validated scratch record is what goes live, so the record in force is
  // exactly the one that was checked.
  if (!parseFabConfig(path, &scratch, text)) return false;
  *config = scratch;
  return true;
}

// ---- loss tables --------------------------------------------------------------------

namespace {

template <typename Table, typename Value>
void insertPair(Table* table, int key, Value value) {
  if (table->count < 0 || table->count >= kPairCapacity) return;
  table->keys[table->count] = key;
  table->values[table->count] = value;
  ++table->count;
}

// First match wins: a duplicate frequency later in the file never overrides
// the earlier one.
template <typename Table, typename Value>
bool lookupPair(const Table* table, int key, Value* value) {
  int count = table->count < kPairCapacity ? table->count : kPairCapacity;
  for (int i = 0; i < count; ++i) {
    if (table->keys[i] == key) {
      *value = table->values[i];
      return true;
    }
  }
  return false;
}

}  // namespace

void insertSimpleIntPair(SimpleIntPairs* table, int key, int value) { insertPair(table, key, value); }
void insertSimpleFloatPair(SimpleFloatPairs* table, int key, float value) { insertPair(table, key, value); }
bool lookupSimpleIntPair(const SimpleIntPairs* table, int key, int* value) { return lookupPair(table, key, value); }
bool lookupSimpleFloatPair(const SimpleFloatPairs* table, int key, float* value) {
  return lookupPair(table, key, value);
}

bool lookupRxLoss(const FabConfig* config, int freq, int* loss) {
  return lookupSimpleIntPair(&config->rxPaths, freq, loss);
}

bool lookupTxLoss(const FabConfig* config, int freq, float* loss) {
  return lookupSimpleFloatPair(&config->txPaths, freq, loss);
}

bool lookupMinDBC(const FabConfig* config, int power, int* dbc) {
  const SimpleIntPairs* table = &config->minDBCs;
  int count = table->count < kPairCapacity ? table->count : kPairCapacity;
  char line[1024] = "    DBG: DBCs -";
  for (int i = 0; i < count; ++i) appendFormat(line, sizeof(line), " %d => %d", table->keys[i], table->values[i]);
  consoleLine("%s", line);
  return lookupSimpleIntPair(table, power, dbc);
}

// ---- JSON accessors -------------------------------------------------------------------

int cJson2Int(const cJSON* item, int fallback) { return cJSON_IsNumber(item) ? item->valueint : fallback; }

void cJson2String(const cJSON* item, char* destination, int capacity) {
  if (destination == nullptr || capacity <= 0) return;
  // Anything but a string (absent member, number, null) reads as empty text.
  copyText(destination, static_cast<size_t>(capacity), cJSON_IsString(item) ? item->valuestring : nullptr);
}

int cJsonKey2Int(const cJSON* item, int fallback) {
  int value = 0;
  if (item == nullptr || item->string == nullptr || !scanInt(item->string, &value)) return fallback;
  return value;
}

int cJsonString2Int(const cJSON* item, int fallback) {
  char text[64];
  int value = 0;
  if (!copyStringValue(item, text) || !scanInt(text, &value)) return fallback;
  return value;
}

float cJsonString2Float(const cJSON* item, float fallback) {
  char text[64];
  double number = 0;
  float value = 0;
  if (!copyStringValue(item, text) || !scanDouble(text, &number) || !toFiniteFloat(number, &value)) return fallback;
  return value;
}

void cJsonString2FloatRange(const cJSON* item, float* low, float* high, float fallback) {
  *low = fallback;
  *high = fallback;
  char text[128];
  double numbers[2];
  float first = 0;
  float second = 0;
  if (!copyStringValue(item, text) || parseFloatList(text, ',', numbers, 2) != 2) return;
  if (!toFiniteFloat(numbers[0], &first) || !toFiniteFloat(numbers[1], &second)) return;
  *low = first;
  *high = second;
}

int parseFloatList(const char* text, char separator, double* numbers, int maximum) {
  int count = 0;
  const char* p = text;
  while (p != nullptr && count < maximum) {
    double value = 0;
    // NaN is refused like an infinity: no bound or loss can be "not a number".
    if (!scanDouble(p, &value) || !std::isfinite(value)) return -1;
    numbers[count++] = value;
    // A zero separator would find the terminator and step past the text.
    const char* next = separator != '\0' ? strchr(p, separator) : nullptr;
    p = next != nullptr ? next + 1 : nullptr;
  }
  return count;
}

bool parseUiAllowEntry(const char* text, UiAllowEntry* entry) {
  char address[16];
  const char* slash = strchr(text, '/');
  size_t length = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
  if (length == 0 || length >= sizeof(address)) return false;
  copyTextN(address, sizeof(address), text, length);
  in_addr ip{};
  if (inet_pton(AF_INET, address, &ip) != 1) return false;
  int bits = 32;
  if (slash != nullptr) {
    const char* digits = slash + 1;
    size_t n = strlen(digits);
    if (n == 0 || n > 2 || strspn(digits, "0123456789") != n) return false;
    bits = atoi(digits);
    if (bits > 32) return false;
  }
  entry->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  entry->network = ntohl(ip.s_addr) & entry->mask;
  return true;
}

bool isUiSenderAllowed(const FabConfig* config, uint32_t address) {
  if (config == nullptr || config->uiAllowCount <= 0) return true;
  uint32_t host = ntohl(address);
  for (int i = 0; i < config->uiAllowCount && i < kUiAllowCapacity; ++i) {
    if ((host & config->uiAllow[i].mask) == config->uiAllow[i].network) return true;
  }
  return false;
}
