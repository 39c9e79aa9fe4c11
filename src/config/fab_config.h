// The station configuration: instrument addresses, the run-log directory, the
// parameters of every RF test and the station's cable-loss tables, parsed
// from one JSON file. Numeric values are JSON strings holding decimal text;
// 10000 means "not set" throughout.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

constexpr int kNotSet = 10000;
constexpr int kPairCapacity = 256;
constexpr int kFabConfigReadLimit = 8192;
extern const char* const kDefaultFabConfigPath;

struct SimpleIntPairs {
  int32_t count;
  int32_t keys[kPairCapacity];
  int32_t values[kPairCapacity];
};

struct SimpleFloatPairs {
  int32_t count;
  int32_t keys[kPairCapacity];
  float values[kPairCapacity];
};

struct RssiConfig {
  int32_t initPower;
  int32_t refRssi;
  int32_t minPower;
  int32_t maxPower;
};

struct TssiConfig {
  int32_t initGainA;
  int32_t initGainB;
  int32_t closeMaxGain;
  float rangeA[2];  // low, high
  float rangeB[2];
  int32_t codeAmend;
  int32_t openObserve;
  int32_t observeWinA;
  int32_t observeWinB;
  int32_t averageWinA;
  int32_t averageWinB;
};

struct SenseConfig {
  int32_t freq;
  int32_t initPower;
  int32_t badCount;
  int32_t goodCount;
};

struct SpectrumCtrl {
  int32_t freq;
  int32_t power;
  int32_t duty;
};

struct AgingCtrl {
  int32_t freq;
  int32_t maxGain;
  int32_t duty;
};

struct ToneCtrl {
  int32_t freq;
  int32_t maxGain;
  int32_t gainA;
  int32_t gainB;
};

// One entry of "uiAllow": an IPv4 network in host byte order.
struct UiAllowEntry {
  uint32_t network;
  uint32_t mask;
};
constexpr int kUiAllowCapacity = 32;

struct FabConfig {
  char path[256];
  char logDir[256];
  char generatorIP[64];
  char analyzerIP[64];
  SimpleIntPairs rxPaths;
  SimpleFloatPairs txPaths;
  SimpleIntPairs minDBCs;
  RssiConfig rssi;
  TssiConfig tssi;
  SenseConfig sensitivity;
  SpectrumCtrl flatness;
  AgingCtrl aging;
  ToneCtrl phaseNoise;
  ToneCtrl freqBias;
  // Optional override of the board registration key: 32 hexadecimal digits,
  // empty when the file does not set "registerKey".
  char registerKey[33];
  // Who may command the engine over the UI port ("uiAllow": addresses and
  // CIDR blocks). No entries: everyone, as without the key.
  UiAllowEntry uiAllow[kUiAllowCapacity];
  int32_t uiAllowCount;
  // The station's results store: an absolute file name, "results.db" in the
  // log directory when the file names none, empty when the file disables it
  // with an empty text (or when the name given cannot be resolved).
  char resultsDb[256];
  // The factory's PostgreSQL that quorin-uplink ships the records to: a
  // libpq connection string, empty when the file names none ("fleetDb").
  char fleetDb[512];
  // The station's name in every row written here and centrally
  // ("stationId"); empty when the file gives none (the host name is used).
  char stationId[128];
};

void initFabConfig(FabConfig* config);
bool loadFabConfig(FabConfig* config, const char* path);
bool parseFabConfig(const char* path, FabConfig* config, const char* text);
bool isFabConfigValid(const FabConfig* config);
void resolveLogDir(FabConfig* config, const char* text);
// Sets resultsDb from the "resultsDb" text: an absolute name as written, a
// relative one against the configuration file's directory (which must
// exist; the file itself need not).
void resolveResultsDb(FabConfig* config, const char* text);

// True when a UI datagram from this sender (IPv4, network byte order) may
// be served: the list is empty or one of its networks holds the address.
// The station's name for its records: "stationId" when the file gives one,
// else the host name. Writes a terminated text within capacity.
void fabStationId(const FabConfig* config, char* station, size_t capacity);

bool isUiSenderAllowed(const FabConfig* config, uint32_t address);
// Reads "a.b.c.d" or "a.b.c.d/n" (n 0..32) into an entry; false otherwise.
bool parseUiAllowEntry(const char* text, UiAllowEntry* entry);

void initRssiConfig(RssiConfig* c);
void initTssiConfig(TssiConfig* c);
void initSenseConfig(SenseConfig* c);
void initSpectrumCtrl(SpectrumCtrl* c);
void initAgingCtrl(AgingCtrl* c);
void initToneCtrl(ToneCtrl* c);

bool parseRssiConfig(const cJSON* item, RssiConfig* c);
bool parseTssiConfig(const cJSON* item, TssiConfig* c);
bool parseSenseConfig(const cJSON* item, SenseConfig* c);
bool parseSpectrumCtrl(const cJSON* item, SpectrumCtrl* c);
bool parseAgingCtrl(const cJSON* item, AgingCtrl* c);
bool parseToneCtrl(const cJSON* item, ToneCtrl* c);

bool isValidRssiConfig(const RssiConfig* c);
bool isValidTssiConfig(const TssiConfig* c);
bool isValidSenseConfig(const SenseConfig* c);
bool isValidSpectrumCtrl(const SpectrumCtrl* c);
bool isValidAgingCtrl(const AgingCtrl* c);
bool isValidToneCtrl(const ToneCtrl* c);

bool lookupRxLoss(const FabConfig* config, int freq, int* loss);
bool lookupTxLoss(const FabConfig* config, int freq, float* loss);
bool lookupMinDBC(const FabConfig* config, int power, int* dbc);

void insertSimpleIntPair(SimpleIntPairs* table, int key, int value);
void insertSimpleFloatPair(SimpleFloatPairs* table, int key, float value);
bool lookupSimpleIntPair(const SimpleIntPairs* table, int key, int* value);
bool lookupSimpleFloatPair(const SimpleFloatPairs* table, int key, float* value);

// JSON value accessors, also used on JSON answers from the device.
int cJson2Int(const cJSON* item, int fallback);
void cJson2String(const cJSON* item, char* destination, int capacity);
int cJsonKey2Int(const cJSON* item, int fallback);
int cJsonString2Int(const cJSON* item, int fallback);
float cJsonString2Float(const cJSON* item, float fallback);
void cJsonString2FloatRange(const cJSON* item, float* low, float* high, float fallback);

// Reads up to maximum numbers separated by the separator character; returns
// the count read, or -1 when a number cannot be read or is infinite.
int parseFloatList(const char* text, char separator, double* numbers, int maximum);
