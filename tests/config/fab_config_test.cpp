// Station configuration: sections and their rules, the loss tables, loading
// from disk (size limit, failed reloads, log directory resolution, hostile
// files) and the JSON accessors.
#include "config/fab_config.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/bounded.h"
#include "config_test_support.h"

using config_test::canonical;
using config_test::StdoutCapture;
using config_test::TempDir;

namespace {

// A complete configuration that passes every check; every number is decimal text inside a JSON
// string, and each test changes one member of it through editConfig rather than writing a whole
// file.
const char* const kBaseConfig = R"({
  "logDir": "/var/tmp/quorin-logs",
  "generatorIP": "127.0.0.11",
  "analyzerIP": "127.0.0.10",
  "rssi": {"initPower": "-60", "refRssi": "-50", "minPower": "-90", "maxPower": "-10"},
  "tssi": {"initGainA": "-1", "initGainB": "2", "closeMaxGain": "3", "rangeA": "1.0,1.5", "rangeB": "0.5,2",
           "codeAmend": "-7", "openObserve": "6", "observeWinA": "12", "observeWinB": "9",
           "averageWinA": "7", "averageWinB": "5"},
  "sensitivity": {"freq": "5500", "initPower": "-60", "badCount": "3", "goodCount": "4"},
  "flatness": {"freq": "5180", "power": "18", "duty": "50"},
  "aging": {"freq": "5745", "maxGain": "21", "duty": "40"},
  "phaseNoise": {"freq": "5500", "maxGain": "20", "gainA": "1", "gainB": "2"},
  "freqBias": {"freq": "2437", "maxGain": "19", "gainA": "-3", "gainB": "0"},
  "rxPaths": {"5180": "32", "2412": "28"},
  "txPaths": {"5180": "2.75"},
  "minDBCs": {"20": "-31"}
})";

// Returns kBaseConfig with one member of the root (section null) or of a
// section replaced by a JSON value, or removed when json is null.
std::string editConfig(const std::string& base, const char* section, const char* key, const char* json) {
  // The base text must parse, since the lookups and edits below assume root is a valid object.
  cJSON* root = cJSON_Parse(base.c_str());
  cJSON* parent = section != nullptr ? cJSON_GetObjectItemCaseSensitive(root, section) : root;
  // A section that is absent, for example because an earlier edit removed it, is created empty so
  // the member still lands inside it.
  if (parent == nullptr) {
    parent = cJSON_CreateObject();
    cJSON_AddItemToObject(root, section, parent);
  }
  // Deleting before adding turns the add into a replacement; when the key is absent the delete
  // does nothing and the call is a plain add.
  cJSON_DeleteItemFromObjectCaseSensitive(parent, key);
  // json is JSON text, so a string value carries its own quotes in the C literal, while a bare -40
  // becomes a JSON number.
  if (json != nullptr) cJSON_AddItemToObject(parent, key, cJSON_Parse(json));
  // The buffer is allocated by cJSON and goes back through cJSON_free before the root is deleted.
  char* printed = cJSON_PrintUnformatted(root);
  std::string out = printed;
  cJSON_free(printed);
  cJSON_Delete(root);
  return out;
}

// Always edits kBaseConfig, so chained edits must use the other overload and pass the previous
// result as base.
std::string editConfig(const char* section, const char* key, const char* json) {
  return editConfig(kBaseConfig, section, key, json);
}

// Each test gets a freshly initialised FabConfig, a temp directory and a real fab.cfg file whose
// name is handed to parse, so the stored path can be compared with its canonical form.
class FabConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<FabConfig>();
    initFabConfig(config_.get());
    // The file exists so its name can be resolved; the text that parse checks is passed
    // separately.
    path_ = dir_.write("fab.cfg", "{}");
  }

  // Parses text as if it came from the file fab.cfg in the temp dir; the
  // console output is kept in console_.
  bool parse(const std::string& text) {
    // The capture covers only this call, so console_ holds the output of the latest parse or load
    // and earlier output cannot satisfy consoleHas.
    StdoutCapture capture;
    bool ok = parseFabConfig(path_.c_str(), config_.get(), text.c_str());
    console_ = capture.text();
    return ok;
  }

  // Unlike parse, load reads the named file itself, which is what exercises opening, the size
  // limit, NUL bytes and reload behaviour.
  bool load(const std::string& file) {
    StdoutCapture capture;
    bool ok = loadFabConfig(config_.get(), file.c_str());
    console_ = capture.text();
    return ok;
  }

  // A substring test, so a case can look for one line among several printed ones.
  bool consoleHas(const std::string& line) const { return console_.find(line) != std::string::npos; }

  // Declared first, so it is destroyed last, after the record and the path that refer to files
  // inside it.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<FabConfig> config_;
  std::string console_;
};

// The record is first filled with a nonzero byte pattern, so any field that init left unset would
// show that pattern instead of the expected default.
TEST(FabConfigDefaultsTest, InitSetsTheSectionDefaultsAndEmptiesTheRest) {
  auto config = std::make_unique<FabConfig>();
  memset(config.get(), 0x5a, sizeof(FabConfig));
  initFabConfig(config.get());
  EXPECT_STREQ(config->path, "");
  EXPECT_STREQ(config->logDir, "");
  EXPECT_STREQ(config->generatorIP, "");
  EXPECT_STREQ(config->registerKey, "");
  EXPECT_EQ(config->rxPaths.count, 0);
  EXPECT_EQ(config->txPaths.count, 0);
  EXPECT_EQ(config->minDBCs.count, 0);
  const RssiConfig& r = config->rssi;
  // RSSI values have no default and stay kNotSet until a file sets them.
  EXPECT_EQ(std::vector<int>({r.initPower, r.refRssi, r.minPower, r.maxPower}), std::vector<int>(4, kNotSet));
  const TssiConfig& t = config->tssi;
  // TSSI is the only section given real defaults; its members may be left out of the file, as the
  // initGainA removal case shows.
  EXPECT_EQ(std::vector<int>({t.initGainA, t.initGainB, t.closeMaxGain, t.codeAmend, t.openObserve, t.observeWinA,
                              t.observeWinB, t.averageWinA, t.averageWinB}),
            std::vector<int>({11, 11, 2, 0, 5, 10, 8, 8, 4}));
  // Range ends default to 10000.0f, a value the parser refuses when it comes from a file (the
  // rangeA case "10000,1").
  EXPECT_EQ(t.rangeA[0], 10000.0f);
  EXPECT_EQ(t.rangeB[1], 10000.0f);
  EXPECT_EQ(config->sensitivity.goodCount, kNotSet);
  EXPECT_EQ(config->flatness.duty, kNotSet);
  EXPECT_EQ(config->aging.maxGain, kNotSet);
  EXPECT_EQ(config->phaseNoise.gainB, kNotSet);
  EXPECT_EQ(config->freqBias.freq, kNotSet);
  // With addresses, log directory and required sections all unset, a freshly initialised record
  // fails validation.
  EXPECT_FALSE(isFabConfigValid(config.get()));
}

TEST_F(FabConfigTest, AValidFileIsStoredWithGainOffsetsAndResolvedPath) {
  ASSERT_TRUE(parse(kBaseConfig)) << console_;
  const FabConfig& c = *config_;
  // The stored path is the canonical form of the name given to parse.
  EXPECT_EQ(std::string(c.path), canonical(path_));
  EXPECT_STREQ(c.logDir, "/var/tmp/quorin-logs");
  EXPECT_STREQ(c.generatorIP, "127.0.0.11");
  EXPECT_STREQ(c.analyzerIP, "127.0.0.10");
  EXPECT_EQ(c.rssi.initPower, -60);
  EXPECT_EQ(c.rssi.maxPower, -10);
  EXPECT_EQ(c.tssi.initGainA, 11);  // -1 + 12
  // 2 + 12 = 14: both TSSI initial gains are stored 12 above the written value.
  EXPECT_EQ(c.tssi.initGainB, 14);
  EXPECT_EQ(c.tssi.closeMaxGain, 3);  // stored as written
  EXPECT_EQ(c.tssi.rangeA[0], 1.0f);
  EXPECT_EQ(c.tssi.rangeA[1], 1.5f);
  EXPECT_EQ(c.tssi.rangeB[0], 0.5f);
  EXPECT_EQ(c.tssi.codeAmend, -7);
  EXPECT_EQ(std::vector<int>(
                {c.tssi.openObserve, c.tssi.observeWinA, c.tssi.observeWinB, c.tssi.averageWinA, c.tssi.averageWinB}),
            std::vector<int>({6, 12, 9, 7, 5}));
  EXPECT_EQ(
      std::vector<int>({c.sensitivity.freq, c.sensitivity.initPower, c.sensitivity.badCount, c.sensitivity.goodCount}),
      std::vector<int>({5500, -60, 3, 4}));
  EXPECT_EQ(std::vector<int>({c.flatness.freq, c.flatness.power, c.flatness.duty}), std::vector<int>({5180, 18, 50}));
  EXPECT_EQ(std::vector<int>({c.aging.freq, c.aging.maxGain, c.aging.duty}), std::vector<int>({5745, 21, 40}));
  // The phaseNoise gains are offset the same way, 1 becoming 13 and 2 becoming 14, while maxGain
  // is stored as written.
  EXPECT_EQ(std::vector<int>({c.phaseNoise.freq, c.phaseNoise.maxGain, c.phaseNoise.gainA, c.phaseNoise.gainB}),
            std::vector<int>({5500, 20, 13, 14}));
  // Same offset for freqBias: -3 + 12 = 9 and 0 + 12 = 12.
  EXPECT_EQ(std::vector<int>({c.freqBias.freq, c.freqBias.maxGain, c.freqBias.gainA, c.freqBias.gainB}),
            std::vector<int>({2437, 19, 9, 12}));
  // A valid parse prints exactly two lines, the resolved file path and the log directory, and
  // nothing else.
  EXPECT_EQ(console_, "  DBG: fab config at " + canonical(path_) + "\n  log to /var/tmp/quorin-logs\n");
}

// One member changed from the valid base: does the file still pass, what is
// stored, and what is printed.
struct MemberCase {
  const char* section;
  const char* key;
  const char* json;  // null: member removed
  bool valid;
  // Reads the stored value back; null means the case checks only validity and console output.
  double (*field)(const FabConfig&);
  // Compared as double, so int and float fields share one column.
  double expected;
  // Expected somewhere in the output; null means the output is not checked.
  const char* console;
};

// These accessors return double so every field type fits the one function pointer type in
// MemberCase.
double initPower(const FabConfig& c) { return c.rssi.initPower; }
double initGainA(const FabConfig& c) { return c.tssi.initGainA; }
double closeMaxGain(const FabConfig& c) { return c.tssi.closeMaxGain; }
double codeAmend(const FabConfig& c) { return c.tssi.codeAmend; }
double openObserve(const FabConfig& c) { return c.tssi.openObserve; }
double averageWinB(const FabConfig& c) { return c.tssi.averageWinB; }
double rangeALow(const FabConfig& c) { return c.tssi.rangeA[0]; }
double rangeAHigh(const FabConfig& c) { return c.tssi.rangeA[1]; }
double senseInitPower(const FabConfig& c) { return c.sensitivity.initPower; }
double toneGainA(const FabConfig& c) { return c.phaseNoise.gainA; }
double biasGainB(const FabConfig& c) { return c.freqBias.gainB; }

// Each failing section prints one such line; the texts are matched as substrings of the whole
// output.
const char* const kRssiFails = "  ERR: fail to parse rssi config\n";
const char* const kTssiFails = "  ERR: fail to parse tssi config\n";
const char* const kSenseFails = "  ERR: fail to parse sensitivity config\n";

// Worked offsets: tssi initGainA "-1" gives -1 + 12 = 11, phaseNoise gainA "-12" gives 0 and
// freqBias gainB "5" gives 17, while "2147483647" and "2147483640" fail because adding 12 would
// pass the int maximum 2147483647. Out-of-range TSSI values such as codeAmend 80 or openObserve
// 100 keep the defaults 0 and 5.
const MemberCase kMemberCases[] = {
    // Numbers are decimal text in JSON strings; anything else counts as absent.
    {"rssi", "initPower", "-40", false, initPower, kNotSet, kRssiFails},
    {"rssi", "initPower", "{}", false, initPower, kNotSet, kRssiFails},
    {"rssi", "initPower", "\"abc\"", false, initPower, kNotSet, kRssiFails},
    {"rssi", "initPower", "\"10000\"", false, initPower, kNotSet, kRssiFails},
    {"rssi", "initPower", "\" -40dBm\"", true, initPower, -40, nullptr},
    {"rssi", "minPower", "\"-50\"", false, nullptr, 0, kRssiFails},  // equal to refRssi
    {"rssi", "maxPower", "\"-50\"", false, nullptr, 0, kRssiFails},
    {"rssi", "minPower", "\"-51\"", true, nullptr, 0, nullptr},
    {"rssi", "maxPower", nullptr, false, nullptr, 0, kRssiFails},
    // Optional TSSI values: ranges are enforced silently, bad text fails.
    {"tssi", "initGainA", "\"-1\"", true, initGainA, 11, nullptr},
    {"tssi", "initGainA", "\"abc\"", false, nullptr, 0, kTssiFails},
    {"tssi", "initGainA", "\"2147483647\"", false, nullptr, 0, kTssiFails},
    {"tssi", "initGainA", nullptr, true, initGainA, 11, nullptr},
    {"tssi", "initGainA", "3", true, initGainA, 11, nullptr},
    {"tssi", "closeMaxGain", "\"7\"", true, closeMaxGain, 7, nullptr},
    {"tssi", "closeMaxGain", "\"?\"", false, nullptr, 0, kTssiFails},
    {"tssi", "codeAmend", "\"80\"", true, codeAmend, 0, nullptr},
    {"tssi", "codeAmend", "\"-51\"", true, codeAmend, 0, nullptr},
    {"tssi", "codeAmend", "\"-50\"", true, codeAmend, -50, nullptr},
    {"tssi", "codeAmend", "\"50\"", true, codeAmend, 50, nullptr},
    {"tssi", "openObserve", "\"3\"", true, openObserve, 5, nullptr},
    {"tssi", "openObserve", "\"4\"", true, openObserve, 4, nullptr},
    {"tssi", "openObserve", "\"99\"", true, openObserve, 99, nullptr},
    {"tssi", "openObserve", "\"100\"", true, openObserve, 5, nullptr},
    {"tssi", "openObserve", "\"often\"", false, nullptr, 0, kTssiFails},
    {"tssi", "averageWinB", "\"x4\"", false, nullptr, 0, kTssiFails},
    {"tssi", "averageWinB", "\"40\"", true, averageWinB, 40, nullptr},
    // Ranges: exactly two finite numbers, not compared with each other.
    {"tssi", "rangeA", "\"2.5,1.0\"", true, rangeALow, 2.5, nullptr},
    {"tssi", "rangeA", "\"2.5,1.0\"", true, rangeAHigh, 1.0, nullptr},
    {"tssi", "rangeA", "\"1,2,3\"", true, rangeAHigh, 2.0, nullptr},
    {"tssi", "rangeA", "\"2.5\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeA", "\"2.5,\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeA", "\"inf,1\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeA", "\"nan,1\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeA", "\"1e300,1\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeA", "\"10000,1\"", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeB", "2.5", false, nullptr, 0, kTssiFails},
    {"tssi", "rangeB", nullptr, false, nullptr, 0, kTssiFails},
    // Sensitivity: initPower is checked at validity, the rest at once.
    {"sensitivity", "initPower", "\"low\"", false, senseInitPower, kNotSet, kSenseFails},
    {"sensitivity", "freq", "\"high\"", false, nullptr, 0, kSenseFails},
    {"sensitivity", "goodCount", "3", false, nullptr, 0, kSenseFails},
    {"flatness", "duty", nullptr, false, nullptr, 0, "  ERR: fail to parse flatness config\n"},
    {"flatness", "power", "\"loud\"", false, nullptr, 0, "  ERR: fail to parse flatness config\n"},
    {"aging", "maxGain", "\"\"", false, nullptr, 0, "  ERR: fail to parse aging config\n"},
    {"phaseNoise", "gainA", "\"-12\"", true, toneGainA, 0, nullptr},
    {"phaseNoise", "gainA", "\"2147483640\"", false, nullptr, 0, "  ERR: fail to parse phase noise config\n"},
    {"freqBias", "gainB", "\"5\"", true, biasGainB, 17, nullptr},
    {"freqBias", "freq", "\"10000\"", false, nullptr, 0, "  ERR: fail to parse freq bias config\n"},
    // Sections that are not JSON objects.
    {nullptr, "rssi", "\"x\"", false, nullptr, 0,
     "  ERR: rssi config is NOT json object\n  ERR: fail to parse rssi config\n"},
    {nullptr, "tssi", "[]", false, nullptr, 0,
     "  ERR: tssi config is NOT json object\n  ERR: fail to parse tssi config\n"},
    {nullptr, "sensitivity", "1", false, nullptr, 0,
     "  ERR: sensitivity config is NOT json object\n  ERR: fail to parse sensitivity config\n"},
    {nullptr, "flatness", "null", false, nullptr, 0,
     "  ERR: spectrum config is NOT json object\n  ERR: fail to parse flatness config\n"},
    {nullptr, "aging", "[]", false, nullptr, 0,
     "  ERR: spectrum config is NOT json object\n  ERR: fail to parse aging config\n"},
    {nullptr, "freqBias", "5", false, nullptr, 0,
     "  ERR: tone config is NOT json object\n  ERR: fail to parse freq bias config\n"},
    {nullptr, "phaseNoise", "true", false, nullptr, 0,
     "  ERR: tone config is NOT json object\n  ERR: fail to parse phase noise config\n"},
};

TEST_F(FabConfigTest, SectionMembersFollowTheirRules) {
  for (const MemberCase& c : kMemberCases) {
    // The trace names the row, since every row runs inside this one test.
    SCOPED_TRACE(std::string(c.section ? c.section : "<root>") + "." + c.key + " = " + (c.json ? c.json : "<none>"));
    // Reset before each row so a value stored by the previous row cannot make this row's check
    // pass.
    initFabConfig(config_.get());
    // On a mismatch the captured output is printed with the failure.
    EXPECT_EQ(parse(editConfig(c.section, c.key, c.json)), c.valid) << console_;
    if (c.field != nullptr) {
      EXPECT_EQ(c.field(*config_), c.expected);
    }
    if (c.console != nullptr) {
      EXPECT_TRUE(consoleHas(c.console)) << console_;
    }
  }
}

TEST_F(FabConfigTest, ValidityIsCheckedInOrderAndReportsTheFirstProblem) {
  const struct {
    const char* key;
    const char* json;
    const char* message;
  } cases[] = {
      {"logDir", nullptr, "  ERR: fab config NOT specified log dir\n"},
      {"logDir", "5", "  ERR: fab config NOT specified log dir\n"},
      {"generatorIP", nullptr, "  ERR: fab config NOT specified ip address of signal generator\n"},
      {"generatorIP", "12", "  ERR: fab config NOT specified ip address of signal generator\n"},
      {"analyzerIP", nullptr, "  ERR: fab config NOT specified ip address of signal analyzer\n"},
      {"rssi", nullptr, "  ERR: INVALID rssi test config\n"},
      {"tssi", nullptr, "  ERR: INVALID tssi test config\n"},
      {"sensitivity", nullptr, "  ERR: INVALID sensitivity test config\n"},
      {"flatness", nullptr, "  ERR: INVALID flatness test config\n"},
      {"aging", nullptr, "  ERR: INVALID aging test config\n"},
      {"phaseNoise", nullptr, "  ERR: INVALID phase noise test config\n"},
      {"freqBias", nullptr, "  ERR: INVALID frequency bias test config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Take away everything after the member too, to see that the earlier
    // check is the one reported.
    EXPECT_FALSE(parse(editConfig(editConfig(nullptr, "freqBias", nullptr), nullptr, c.key, c.json)));
    EXPECT_TRUE(consoleHas(c.message)) << console_;
    // Looks for any INVALID line after the expected message; finding none shows that validation
    // stops at the first problem.
    EXPECT_EQ(console_.find("  ERR: INVALID", console_.find(c.message) + 1), std::string::npos) << console_;
  }
  // An empty object carries nothing: the log directory is the first problem.
  EXPECT_FALSE(parse("{}"));
  EXPECT_TRUE(console_.ends_with("  ERR: fab config NOT specified log dir\n")) << console_;
  // Text that parses but whose root is an array is refused too.
  EXPECT_FALSE(parse("[1, 2]"));
}

TEST_F(FabConfigTest, AddressesAndLogDirAreCutOrRefusedByLength) {
  std::string longIp(100, '1');
  // An address longer than its field is cut rather than refused: 100 digits keep the first 63.
  ASSERT_TRUE(parse(editConfig(nullptr, "analyzerIP", ("\"" + longIp + "\"").c_str())));
  EXPECT_EQ(std::string(config_->analyzerIP), std::string(63, '1'));

  // A cut log directory would be some other directory: refused instead.
  std::string longDir = "/" + std::string(220, 'd');
  // 221 characters do not fit, so parse fails, nothing is stored and the missing-log-dir message
  // is printed.
  EXPECT_FALSE(parse(editConfig(nullptr, "logDir", ("\"" + longDir + "\"").c_str())));
  EXPECT_STREQ(config_->logDir, "");
  EXPECT_TRUE(consoleHas("  ERR: fab config NOT specified log dir\n")) << console_;

  // 199 characters fit and, being absolute, are stored unchanged.
  std::string fits = "/" + std::string(198, 'd');
  ASSERT_TRUE(parse(editConfig(nullptr, "logDir", ("\"" + fits + "\"").c_str())));
  EXPECT_EQ(std::string(config_->logDir), fits);
}

TEST_F(FabConfigTest, SyntaxErrorsPrintTheRemainingTextAtTheErrorPosition) {
  const std::string prefix = "  ERR: fail to parse fab config at ";
  // Three syntax errors: a bad member, a missing closing brace and empty text.
  for (const std::string text : {"{\"logDir\": \"/tmp\", oops}", "{\"rssi\": {\"initPower\": \"-1\"}", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
    ASSERT_TRUE(console_.starts_with(prefix) && console_.ends_with("\n")) << console_;
    // rest is the printed text between the prefix and the final newline; for the empty input it is
    // empty.
    std::string rest = console_.substr(prefix.size(), console_.size() - prefix.size() - 1);
    // The printed text must be a tail of the input, that is, everything from the error position
    // on.
    EXPECT_TRUE(text.ends_with(rest)) << rest;
  }
}

TEST_F(FabConfigTest, HostileTextIsRefusedWithoutHarm) {
  // 100000 unclosed brackets nest far deeper than any configuration; parse must simply return
  // false.
  EXPECT_FALSE(parse(std::string(100000, '[')));
  // Balanced but just as deep, so the refusal cannot come from the missing close alone.
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
  std::string objects;
  // 50000 nested objects, none of them closed.
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects));
  // A fixed seed, so the random inputs are the same on every run.
  std::mt19937 random(20240601);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(1 + random() % 4000, '\0');
    // Bytes run from 1 to 255, never 0, so the whole buffer reaches the parser as C text.
    for (char& b : bytes) b = static_cast<char>(random() % 255 + 1);
    // Half the rounds start with a brace so parsing gets past the first byte.
    if (round % 2 == 0) bytes[0] = '{';
    EXPECT_FALSE(parse(bytes));
  }
}

TEST_F(FabConfigTest, RegisterKeyIsOptionalButMustBe32HexDigits) {
  // Only 32 characters of 0-9, a-f or A-F pass; 31 or 33 characters, a g, a leading space, an
  // empty string and non-string values all fail.
  const struct {
    const char* json;  // null: absent
    bool valid;
    const char* stored;
  } cases[] = {
      {nullptr, true, ""},
      {"\"0123456789abcdef0123456789ABCDEF\"", true, "0123456789abcdef0123456789ABCDEF"},
      {"\"0123456789abcdef0123456789abcde\"", false, ""},
      {"\"0123456789abcdef0123456789abcdef0\"", false, ""},
      {"\"0123456789abcdef0123456789abcdeg\"", false, ""},
      {"\" 123456789abcdef0123456789abcdef\"", false, ""},
      {"\"\"", false, ""},
      {"12345678", false, ""},
      {"null", false, ""},
      {"[\"0123456789abcdef0123456789abcdef\"]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "<absent>");
    // Reset so a key stored by an earlier row cannot show through.
    initFabConfig(config_.get());
    EXPECT_EQ(parse(editConfig(nullptr, "registerKey", c.json)), c.valid) << console_;
    if (c.valid) {
      EXPECT_STREQ(config_->registerKey, c.stored);
    }
    // Exactly the refused rows print the message; accepted rows print nothing about the key.
    EXPECT_EQ(consoleHas("  ERR: registerKey must be 32 hexadecimal digits\n"), !c.valid) << console_;
  }
}

// "uiAllow" limits who may command the engine; a malformed list makes the
// configuration invalid rather than leaving the port open by mistake.
TEST_F(FabConfigTest, UiAllowListIsReadOrMakesTheFileInvalid) {
  struct Case {
    const char* json;
    bool valid;
    int count;
  };
  // Entries are dotted IPv4 addresses, optionally with a /prefix from 0 to 32; the value must be
  // an array of such strings, and one bad entry or trailing space fails the whole file.
  const Case cases[] = {
      {nullptr, true, 0},
      {"[]", true, 0},
      {R"(["127.0.0.1", "10.20.0.0/24"])", true, 2},
      {R"(["0.0.0.0/0"])", true, 1},
      {R"("127.0.0.1")", false, 0},
      {"[1]", false, 0},
      {R"(["10.0.0.300"])", false, 0},
      {R"(["10.0.0.0/33"])", false, 0},
      {R"(["10.0.0.0/"])", false, 0},
      {R"(["10.0.0.0/2x"])", false, 0},
      {R"(["host.example"])", false, 0},
      {R"(["10.0.0.1 "])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "<absent>");
    initFabConfig(config_.get());
    EXPECT_EQ(parse(editConfig(nullptr, "uiAllow", c.json)), c.valid) << console_;
    if (c.valid) {
      // The count is checked only for accepted files.
      EXPECT_EQ(config_->uiAllowCount, c.count);
    }
    // Matches any uiAllow error line, so each refused row must print one and accepted rows none.
    EXPECT_EQ(consoleHas("  ERR: uiAllow"), !c.valid) << console_;
  }
}

// "fleetDb" and "stationId" are optional texts; one that does not fit is
// refused rather than cut (a cut connection string names another server).
// Without "stationId" the station is named by its host name.
TEST_F(FabConfigTest, FleetDbAndStationIdAreTextsThatFitOrMakeTheFileInvalid) {
  // 600 characters fit neither field, so both keys refuse it.
  const std::string longText = "\"" + std::string(600, 'h') + "\"";
  struct Case {
    const char* key;
    const char* json;
    bool valid;
    const char* stored;
  };
  // fleetDb may be empty, non-string values fail for both keys, and stationId takes UTF-8 text
  // such as the CJK row.
  const Case cases[] = {
      {"fleetDb", nullptr, true, ""},
      {"fleetDb", R"("")", true, ""},
      {"fleetDb", R"("host=db.line3 dbname=quorin user=station")", true, "host=db.line3 dbname=quorin user=station"},
      {"fleetDb", longText.c_str(), false, ""},
      {"fleetDb", "5432", false, ""},
      {"stationId", R"("line3-st07")", true, "line3-st07"},
      {"stationId", R"("线3-工位7")", true, "线3-工位7"},
      {"stationId", longText.c_str(), false, ""},
      {"stationId", "[]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.json ? c.json : "<absent>"));
    initFabConfig(config_.get());
    EXPECT_EQ(parse(editConfig(nullptr, c.key, c.json)), c.valid) << console_;
    if (c.valid) {
      // The key decides which field holds the stored text.
      EXPECT_STREQ(strcmp(c.key, "fleetDb") == 0 ? config_->fleetDb : config_->stationId, c.stored);
    }
    EXPECT_EQ(consoleHas(std::string("  ERR: ") + c.key), !c.valid) << console_;
  }
  char station[128];
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char host[128] = "";
  gethostname(host, sizeof(host) - 1);
  initFabConfig(config_.get());
  // With stationId empty after init, fabStationId reports the host name.
  fabStationId(config_.get(), station, sizeof(station));
  EXPECT_STREQ(station, host);
  // Once stationId is set it takes the place of the host name.
  copyText(config_->stationId, "line3-st07");
  fabStationId(config_.get(), station, sizeof(station));
  EXPECT_STREQ(station, "line3-st07");
}

TEST(UiAllow, SendersInsideTheListedNetworksOnly) {
  // Value-initialised, so entries not parsed below are zero and uiAllowCount starts at 0.
  FabConfig config{};
  ASSERT_TRUE(parseUiAllowEntry("127.0.0.1", &config.uiAllow[0]));
  ASSERT_TRUE(parseUiAllowEntry("10.20.0.77/24", &config.uiAllow[1]));  // host bits are ignored
  const struct {
    const char* sender;
    int listed;
    bool allowed;
  } cases[] = {
      {"10.9.9.9", 0, true},  // no list: everyone, as without the key
      {"127.0.0.1", 2, true},   {"127.0.0.2", 2, false}, {"10.20.0.1", 2, true},
      {"10.20.0.255", 2, true}, {"10.20.1.1", 2, false}, {"0.0.0.0", 2, false},
  };
  for (const auto& c : cases) {
    config.uiAllowCount = c.listed;
    in_addr address{};
    // inet_pton writes the address in network byte order, which is the form passed to
    // isUiSenderAllowed.
    ASSERT_EQ(inet_pton(AF_INET, c.sender, &address), 1);
    EXPECT_EQ(isUiSenderAllowed(&config, address.s_addr), c.allowed) << c.sender << " with " << c.listed;
  }
}

// ---- loss tables ------------------------------------------------------------

TEST_F(FabConfigTest, LossTablesKeepValidMembersInFileOrder) {
  // Of ten members, abc, 10000, the value 10000, x and the number 33 are skipped, while 5260MHz
  // and " 5280"/"35dB" are read up to their digits, leaving 5180, 5180, 5260, 5280 and -5 in file
  // order.
  std::string text = editConfig(nullptr, "rxPaths",
                                R"({"5180": "32", "5180": "40", "abc": "1", "10000": "2", "5200": "10000",
                                    "5220": "x", "5240": 33, "5260MHz": "34", " 5280": "35dB", "-5": "-6"})");
  // nan and 1e99 are skipped, leaving 5180 and 5240.
  text = editConfig(text, nullptr, "txPaths", R"({"5180": "2.75", "5200": "nan", "5220": "1e99", "5240": "-0.5"})");
  // Duplicate powers are all kept, three pairs in file order.
  text = editConfig(text, nullptr, "minDBCs", R"({"20": "-31", "0": "-35", "20": "-20"})");
  ASSERT_TRUE(parse(text)) << console_;

  const SimpleIntPairs& rx = config_->rxPaths;
  ASSERT_EQ(rx.count, 5);
  EXPECT_EQ(std::vector<int>(rx.keys, rx.keys + 5), std::vector<int>({5180, 5180, 5260, 5280, -5}));
  EXPECT_EQ(std::vector<int>(rx.values, rx.values + 5), std::vector<int>({32, 40, 34, 35, -6}));
  int loss = 0;
  ASSERT_TRUE(lookupRxLoss(config_.get(), 5180, &loss));
  EXPECT_EQ(loss, 32);  // the first of two equal frequencies wins

  ASSERT_EQ(config_->txPaths.count, 2);
  float txLoss = 0;
  ASSERT_TRUE(lookupTxLoss(config_.get(), 5240, &txLoss));
  EXPECT_EQ(txLoss, -0.5f);
  // A marker value shows whether a failed lookup writes the output.
  txLoss = 7.25f;
  EXPECT_FALSE(lookupTxLoss(config_.get(), 5200, &txLoss));
  EXPECT_EQ(txLoss, 7.25f);  // no nearest-frequency fallback, output untouched

  // lookupMinDBC prints the whole table on each call, hit or miss, so two calls give two identical
  // lines.
  StdoutCapture capture;
  int dbc = 99;
  EXPECT_TRUE(lookupMinDBC(config_.get(), 20, &dbc));
  EXPECT_EQ(dbc, -31);
  EXPECT_FALSE(lookupMinDBC(config_.get(), 21, &dbc));
  EXPECT_EQ(dbc, -31);
  EXPECT_EQ(capture.text(),
            "    DBG: DBCs - 20 => -31 0 => -35 20 => -20\n    DBG: DBCs - 20 => -31 0 => -35 20 => -20\n");
}

TEST_F(FabConfigTest, LossTablesStopAt256Members) {
  std::string members;
  // 300 members with keys 5000 to 5299 and values 0 to 299.
  for (int i = 0; i < 300; ++i)
    members += (i ? "," : "") + ("\"" + std::to_string(5000 + i) + "\":\"" + std::to_string(i) + "\"");
  ASSERT_TRUE(parse(editConfig(nullptr, "rxPaths", ("{" + members + "}").c_str()))) << console_;
  // Only the first 256 are kept, keys 5000 to 5255.
  ASSERT_EQ(config_->rxPaths.count, kPairCapacity);
  int loss = -1;
  // The last kept key, 5255, maps to 255; 5256 was dropped and the failed lookup leaves loss at
  // 255.
  EXPECT_TRUE(lookupRxLoss(config_.get(), 5255, &loss));
  EXPECT_EQ(loss, 255);
  EXPECT_FALSE(lookupRxLoss(config_.get(), 5256, &loss));
  EXPECT_EQ(loss, 255);
}

TEST_F(FabConfigTest, LossTablesThatAreNotObjectsAreIgnored) {
  // An array of pairs is not read, yet the file stays valid with an empty table.
  ASSERT_TRUE(parse(editConfig(nullptr, "rxPaths", R"([["5180", "32"]])"))) << console_;
  EXPECT_EQ(config_->rxPaths.count, 0);
}

TEST(SimplePairsTest, InsertAppendsUpToCapacityAndLookupTakesTheFirstMatch) {
  auto table = std::make_unique<SimpleFloatPairs>();
  // Zeroed by hand so count starts at 0 for the inserts.
  memset(table.get(), 0, sizeof(SimpleFloatPairs));
  // 266 inserts with keys cycling 0 to 99; those past capacity are dropped without error.
  for (int i = 0; i < kPairCapacity + 10; ++i) insertSimpleFloatPair(table.get(), i % 100, static_cast<float>(i));
  EXPECT_EQ(table->count, kPairCapacity);
  float value = 0;
  // Key 42 first appears at i = 42, so the first match gives 42.0 even though later entries reuse
  // the key.
  ASSERT_TRUE(lookupSimpleFloatPair(table.get(), 42, &value));
  EXPECT_EQ(value, 42.0f);
  // Keys stop at 99, so 100 is absent.
  EXPECT_FALSE(lookupSimpleFloatPair(table.get(), 100, &value));

  auto ints = std::make_unique<SimpleIntPairs>();
  memset(ints.get(), 0, sizeof(SimpleIntPairs));
  int out = 5;
  EXPECT_FALSE(lookupSimpleIntPair(ints.get(), 0, &out));  // empty: even key 0 is absent
  EXPECT_EQ(out, 5);
  insertSimpleIntPair(ints.get(), 0, -3);
  EXPECT_TRUE(lookupSimpleIntPair(ints.get(), 0, &out));
  EXPECT_EQ(out, -3);
}

// ---- loading from disk ----------------------------------------------------------

TEST_F(FabConfigTest, LoadReportsMissingAndEmptyFilesAndKeepsTheRecord) {
  // Copy of the initialised record, compared byte for byte after the failed loads.
  FabConfig before = *config_;
  std::string missing = dir_.file("nothing.cfg");
  EXPECT_FALSE(load(missing));
  EXPECT_EQ(console_, "  ERR: fail to open " + missing + "\n");
  std::string empty = dir_.write("empty.cfg", "");
  EXPECT_FALSE(load(empty));
  EXPECT_EQ(console_, "  ERR: " + empty + " is empty\n");
  EXPECT_FALSE(load(dir_.path()));  // a directory opens but reads nothing
  // None of the three failures changed any byte of the record.
  EXPECT_EQ(memcmp(&before, config_.get(), sizeof(FabConfig)), 0);
}

TEST_F(FabConfigTest, AFailedReloadKeepsThePreviousConfiguration) {
  std::string good = dir_.write("good.cfg", kBaseConfig);
  ASSERT_TRUE(load(good)) << console_;
  // Snapshot of the loaded configuration; each bad file below must leave it unchanged.
  FabConfig before = *config_;
  // One file per failure stage: validity check, section parsing and JSON syntax.
  const std::string bad[] = {
      editConfig(nullptr, "analyzerIP", nullptr),  // valid JSON, invalid configuration
      editConfig("tssi", "rangeA", "\"1\""),       // a section fails
      std::string(kBaseConfig).substr(0, 200),     // syntax error
  };
  for (const std::string& text : bad) {
    // The same file name each time, overwritten with the next bad text.
    EXPECT_FALSE(load(dir_.write("bad.cfg", text)));
    EXPECT_EQ(memcmp(&before, config_.get(), sizeof(FabConfig)), 0) << console_;
  }
  // A successful reload replaces everything, the loss tables included.
  ASSERT_TRUE(load(dir_.write("other.cfg", editConfig(nullptr, "rxPaths", R"({"2412": "27"})"))));
  EXPECT_EQ(config_->rxPaths.count, 1);
  // The stored path follows the file that loaded last.
  EXPECT_EQ(std::string(config_->path), canonical(dir_.file("other.cfg")));
}

TEST_F(FabConfigTest, OnlyTheFirst8192BytesAreRead) {
  std::string text = kBaseConfig;
  text.pop_back();  // the closing brace
  // The brace lands one byte past kFabConfigReadLimit, so the text read is unterminated and
  // parsing fails.
  std::string cut = text + std::string(kFabConfigReadLimit - text.size(), ' ') + "}";
  EXPECT_FALSE(load(dir_.write("cut.cfg", cut)));
  EXPECT_TRUE(consoleHas("  ERR: fail to parse fab config at")) << console_;

  // One space fewer puts the brace on the last byte read, making the total size exactly the limit.
  std::string exact = text + std::string(kFabConfigReadLimit - text.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kFabConfigReadLimit));
  EXPECT_TRUE(load(dir_.write("exact.cfg", exact))) << console_;

  // Bytes past the limit are never looked at.
  std::string tail = std::string(kBaseConfig) + std::string(kFabConfigReadLimit, ' ') + "garbage";
  // The first kFabConfigReadLimit bytes hold the full configuration plus spaces, so the garbage
  // lies beyond what is read.
  EXPECT_TRUE(load(dir_.write("tail.cfg", tail))) << console_;
}

TEST_F(FabConfigTest, TextEndsAtTheFirstNulByte) {
  // A NUL right after the closing brace ends the text, so the bytes after it never reach the
  // parser.
  std::string afterEnd = std::string(kBaseConfig) + std::string(1, '\0') + "\x01\x02 garbage";
  EXPECT_TRUE(load(dir_.write("nul-after.cfg", afterEnd))) << console_;
  std::string inside = kBaseConfig;
  // A NUL at the start of "rssi" cuts the text in the middle of the object.
  inside[inside.find("rssi")] = '\0';
  EXPECT_FALSE(load(dir_.write("nul-inside.cfg", inside)));
  // All-NUL content reads as empty text and fails.
  EXPECT_FALSE(load(dir_.write("nul-only.cfg", std::string(16, '\0'))));
}

TEST_F(FabConfigTest, HostileFilesAreRefused) {
  EXPECT_FALSE(load(dir_.write("deep.cfg", std::string(100000, '['))));
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string bytes(1 + random() % 10000, '\0');
    // Unlike the parse test, these bytes may include NUL, which ends the text early.
    for (char& b : bytes) b = static_cast<char>(random());
    EXPECT_FALSE(load(dir_.write("random.cfg", bytes)));
  }
}

TEST_F(FabConfigTest, RelativeLogDirIsResolvedAgainstTheFileNotTheWorkingDirectory) {
  // logs lies beside cfg inside station, while elsewhere/logs sits where ../logs would point if
  // taken from the working directory set below.
  std::string logs = dir_.makeDir("station/logs");
  dir_.makeDir("station/cfg");
  dir_.makeDir("elsewhere/logs");
  std::string file = dir_.write("station/cfg/fab.cfg", editConfig(nullptr, "logDir", "\"../logs\""));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // From elsewhere/logs, ../logs would name elsewhere/logs, so the canonical comparison below only
  // passes if the file's directory is used.
  ASSERT_EQ(chdir(dir_.file("elsewhere/logs").c_str()), 0);
  // A relative file name with .. and ./ parts; the stored path comes out canonical.
  bool loaded = load("../../station/cfg/./fab.cfg");
  // The working directory is restored before any ASSERT can return early, so a failure cannot
  // leave later tests in the wrong directory.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(loaded) << console_;
  EXPECT_EQ(std::string(config_->logDir), canonical(logs));
  EXPECT_EQ(std::string(config_->path), canonical(file));
  EXPECT_TRUE(consoleHas("  log to " + canonical(logs) + "\n")) << console_;

  // Symbolic links are resolved too.
  std::filesystem::create_directory_symlink(logs, dir_.file("station/cfg/link"));
  // "link/." goes through the symlink in cfg and must resolve to the real logs directory.
  ASSERT_TRUE(load(dir_.write("station/cfg/fab.cfg", editConfig(nullptr, "logDir", "\"link/.\""))));
  EXPECT_EQ(std::string(config_->logDir), canonical(logs));
}

TEST_F(FabConfigTest, RelativeLogDirThatDoesNotExistLeavesItEmptyAndIsRefused) {
  std::string file = dir_.write("cfg/fab.cfg", editConfig(nullptr, "logDir", "\"../no-such-logs\""));
  // Resolution needs an existing directory; when it fails logDir stays empty, which the validity
  // check then reports.
  EXPECT_FALSE(load(file));
  EXPECT_STREQ(config_->logDir, "");
  // The log line is still printed, with an empty name.
  EXPECT_TRUE(consoleHas("  log to \n")) << console_;
  EXPECT_TRUE(consoleHas("  ERR: fab config NOT specified log dir\n")) << console_;
}

TEST(ResolveLogDirTest, AbsoluteNamesAreTakenRelativeOnesNeedTheFilePath) {
  TempDir dir;
  auto config = std::make_unique<FabConfig>();
  initFabConfig(config.get());
  // Silences the function's output; only the stored field is checked.
  StdoutCapture quiet;
  resolveLogDir(config.get(), "/data/logs/../x");
  EXPECT_STREQ(config->logDir, "/data/logs/../x");  // absolute: taken as written
  std::string tooLong = "/" + std::string(255, 'a');
  // 256 characters do not fit, so logDir is emptied rather than cut.
  resolveLogDir(config.get(), tooLong.c_str());
  EXPECT_STREQ(config->logDir, "");
  // /ok is stored first, so the next check shows that a failed resolution clears the previous
  // value.
  resolveLogDir(config.get(), "/ok");
  resolveLogDir(config.get(), ".");  // no file path: nothing to resolve against
  EXPECT_STREQ(config->logDir, "");
  // With a file path in place, "." is taken relative to the file's directory.
  copyText(config->path, (dir.path() + "/fab.cfg").c_str());
  resolveLogDir(config.get(), ".");
  EXPECT_EQ(std::string(config->logDir), canonical(dir.path()));
  resolveLogDir(config.get(), std::string(250, 'b').c_str());  // joined name does not fit
  EXPECT_STREQ(config->logDir, "");
}

TEST_F(FabConfigTest, TheExampleStationConfigurationIsValid) {
  std::string example = std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg";
  // The shipped file must fit the read limit, otherwise load would see only part of it.
  ASSERT_LE(std::filesystem::file_size(example), static_cast<uintmax_t>(kFabConfigReadLimit));
  ASSERT_TRUE(load(example)) << console_;
  EXPECT_EQ(std::string(config_->logDir), canonical(std::string(QUORIN_SOURCE_DIR) + "/logs"));
  EXPECT_STREQ(config_->generatorIP, "127.0.0.11");
  EXPECT_STREQ(config_->analyzerIP, "127.0.0.10");
  EXPECT_STREQ(config_->registerKey, "");
  // Every channel listed here must have both an RX and a TX loss: 2412 to 2472 in steps of 5,
  // 2484, and the 5 GHz channels in steps of 20.
  std::vector<int> freqs;
  for (int f = 2412; f <= 2472; f += 5) freqs.push_back(f);
  freqs.push_back(2484);
  for (int f = 5180; f <= 5320; f += 20) freqs.push_back(f);
  for (int f = 5500; f <= 5720; f += 20) freqs.push_back(f);
  for (int f = 5745; f <= 5825; f += 20) freqs.push_back(f);
  for (int f : freqs) {
    int rx = 0;
    float tx = 0;
    EXPECT_TRUE(lookupRxLoss(config_.get(), f, &rx)) << f;
    EXPECT_TRUE(lookupTxLoss(config_.get(), f, &tx)) << f;
  }
  // lookupMinDBC prints the table on every call; the capture keeps 31 copies out of the test
  // output.
  StdoutCapture quiet;
  for (int power = 0; power <= 30; ++power) {
    int dbc = 0;
    EXPECT_TRUE(lookupMinDBC(config_.get(), power, &dbc)) << power;
  }
}

// ---- JSON accessors -----------------------------------------------------------------

class JsonAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 63 spaces put the digit at the 64th character of "padded".
    std::string pad(63, ' ');
    // Values cover a JSON number, a large number, decimal text with and without units, bad and
    // empty text, a two-number range and numeric member names.
    std::string text = R"({"n": 42, "big": 1e12, "s": "17", "f": " -2.5dB", "bad": "x", "empty": "",
      "padded": ")" + pad +
                       R"(5", "range": "3.5,-1", "one": "3.5", "-12": "0", "k": "1"})";
    root_ = cJSON_Parse(text.c_str());
    ASSERT_NE(root_, nullptr);
  }
  void TearDown() override { cJSON_Delete(root_); }
  // Returns null for an absent key, which every accessor is given in some case.
  const cJSON* item(const char* key) const { return cJSON_GetObjectItemCaseSensitive(root_, key); }
  cJSON* root_ = nullptr;
};

TEST_F(JsonAccessorTest, IntegerAccessors) {
  EXPECT_EQ(cJson2Int(item("n"), -1), 42);
  EXPECT_EQ(cJson2Int(item("s"), -1), -1);  // a string is not a number here
  EXPECT_EQ(cJson2Int(item("missing"), -1), -1);
  // 1e12 does not fit an int and is clamped to 2147483647.
  EXPECT_EQ(cJson2Int(item("big"), -1), 2147483647);
  EXPECT_EQ(cJsonString2Int(item("s"), -1), 17);
  // Reading stops at the decimal point: " -2.5dB" gives -2.
  EXPECT_EQ(cJsonString2Int(item("f"), -1), -2);
  EXPECT_EQ(cJsonString2Int(item("bad"), -1), -1);
  EXPECT_EQ(cJsonString2Int(item("empty"), -1), -1);
  EXPECT_EQ(cJsonString2Int(item("n"), -1), -1);
  EXPECT_EQ(cJsonString2Int(item("padded"), -1), -1);  // the digit lies past 63 characters
  // cJsonKey2Int reads the member name, not the value: the name "-12" gives -12.
  EXPECT_EQ(cJsonKey2Int(item("-12"), 99), -12);
  EXPECT_EQ(cJsonKey2Int(item("k"), 99), 99);
  EXPECT_EQ(cJsonKey2Int(nullptr, 99), 99);
  EXPECT_EQ(cJsonKey2Int(root_, 99), 99);  // the root has no member name
}

TEST_F(JsonAccessorTest, FloatAccessors) {
  EXPECT_EQ(cJsonString2Float(item("f"), 1.0f), -2.5f);
  EXPECT_EQ(cJsonString2Float(item("bad"), 1.0f), 1.0f);
  EXPECT_EQ(cJsonString2Float(item("n"), 1.0f), 1.0f);
  float low = 0;
  float high = 0;
  // The two numbers are stored in their written order, not sorted.
  cJsonString2FloatRange(item("range"), &low, &high, 10000.0f);
  EXPECT_EQ(low, 3.5f);
  EXPECT_EQ(high, -1.0f);
  // A single number is not a range: both ends get the fallback.
  cJsonString2FloatRange(item("one"), &low, &high, 10000.0f);
  EXPECT_EQ(low, 10000.0f);
  EXPECT_EQ(high, 10000.0f);
  low = high = 0;
  // A non-string value also sets both ends to the fallback, here 7.
  cJsonString2FloatRange(item("n"), &low, &high, 7.0f);
  EXPECT_EQ(low, 7.0f);
  EXPECT_EQ(high, 7.0f);
}

TEST_F(JsonAccessorTest, StringAccessorCutsAndAlwaysTerminates) {
  char text[4];
  // Filled with z so a missing terminator would show.
  memset(text, 'z', sizeof(text));
  // Cut to sizeof(text) - 1 = 3 characters of "3.5,-1" plus the terminator.
  cJson2String(item("range"), text, sizeof(text));
  EXPECT_STREQ(text, "3.5");
  cJson2String(item("n"), text, sizeof(text));  // not a string: empty
  EXPECT_STREQ(text, "");
  cJson2String(nullptr, text, sizeof(text));
  EXPECT_STREQ(text, "");
  text[0] = 'q';
  // Size 0 leaves the buffer untouched, not even a terminator is written.
  cJson2String(item("s"), text, 0);
  EXPECT_EQ(text[0], 'q');
}

TEST(ParseFloatListTest, ReadsUpToMaximumNumbers) {
  // count -1 marks refused text: empty, any infinity or NaN, or a trailing separator; an
  // unexpected separator just stops reading after the first number, and maximum caps how many are
  // read.
  const struct {
    const char* text;
    char separator;
    int maximum;
    int count;
    std::vector<double> numbers;
  } cases[] = {
      {"1.5,2.5,3.5", ',', 2, 2, {1.5, 2.5}},
      {"1.5,2.5,3.5", ',', 5, 3, {1.5, 2.5, 3.5}},
      {"", ',', 2, -1, {}},
      {"inf,1", ',', 2, -1, {}},
      {"1,-inf", ',', 2, -1, {}},
      {"nan", ',', 2, -1, {}},
      {"1,", ',', 2, -1, {}},
      {"1", ',', 2, 1, {1}},
      {" 1 dB , -2e1", ',', 2, 2, {1, -20}},
      {"4;5", ';', 2, 2, {4, 5}},
      {"4;5", ',', 2, 1, {4}},
      {"4,5", '\0', 2, 1, {4}},
      {"4,5", ',', 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double numbers[8] = {};
    // The count is checked first; the numbers are compared only up to the expected list.
    ASSERT_EQ(parseFloatList(c.text, c.separator, numbers, c.maximum), c.count);
    for (size_t i = 0; i < c.numbers.size(); ++i) EXPECT_EQ(numbers[i], c.numbers[i]);
  }
  double numbers[2] = {};
  // Null text gives 0 numbers, not the -1 used for refused text.
  EXPECT_EQ(parseFloatList(nullptr, ',', numbers, 2), 0);
}

}  // namespace
