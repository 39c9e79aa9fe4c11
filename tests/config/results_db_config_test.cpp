// The "resultsDb" key: absent means results.db beside the run logs, an empty
// text turns the store off, a relative name is resolved against the
// configuration file's directory like the log directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config_test_support.h"
#include "config/fab_config.h"

namespace {

using config_test::StdoutCapture;
using config_test::TempDir;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string canonicalPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The example station configuration with its log directory (and, when
// given, a "resultsDb" member) replaced.
std::string stationConfig(const std::string& logDir, const char* resultsDbJson) {
  std::string text = readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg");
  const std::string oldLogDir = "\"logDir\": \"../logs\"";
  size_t at = text.find(oldLogDir);
  if (at == std::string::npos) return "";
  // The example names its store; the cases here name theirs or none.
  const std::string example = "\"resultsDb\": \"../logs/results.db\",";
  size_t named = text.find(example);
  if (named == std::string::npos) return "";
  text.erase(named, example.size());
  std::string member = "\"logDir\": \"" + logDir + "\"";
  if (resultsDbJson != nullptr) member += ", \"resultsDb\": " + std::string(resultsDbJson);
  text.replace(at, oldLogDir.size(), member);
  return text;
}

struct ResultsDbCase {
  const char* name;
  const char* json;      // the member's value, or null when absent
  const char* expected;  // relative to the temp dir; "" for no store
};

TEST(ResultsDbConfigTest, LocationFollowsTheKey) {
  TempDir dir;
  dir.makeDir("station/cfg");
  dir.makeDir("station/logs");
  dir.makeDir("station/records");
  const ResultsDbCase cases[] = {
      {"absent: beside the run logs", nullptr, "station/logs/results.db"},
      {"empty: no store", "\"\"", ""},
      {"relative to the file", "\"../records/line3.db\"", "station/records/line3.db"},
      {"bare name: the file's directory", "\"here.db\"", "station/cfg/here.db"},
      {"relative directory missing", "\"../nowhere/x.db\"", ""},
      {"a directory, no file name", "\"../records/\"", ""},
      {"not a string: as if absent", "7", "station/logs/results.db"},
  };
  for (const ResultsDbCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.write("station/cfg/fab.cfg", stationConfig("../logs", c.json));
    auto config = std::make_unique<FabConfig>();
    initFabConfig(config.get());
    StdoutCapture capture;
    ASSERT_TRUE(loadFabConfig(config.get(), file.c_str())) << capture.text();
    std::string expected;
    if (c.expected[0] != '\0') expected = canonicalPath(dir.path()) + "/" + c.expected;
    EXPECT_EQ(std::string(config->resultsDb), expected) << capture.text();
  }
}

TEST(ResultsDbConfigTest, AbsoluteNamesAreTakenAsWrittenButNeverCut) {
  auto config = std::make_unique<FabConfig>();
  initFabConfig(config.get());
  StdoutCapture quiet;
  resolveResultsDb(config.get(), "/var/lib/quorin/results.db");
  EXPECT_STREQ(config->resultsDb, "/var/lib/quorin/results.db");
  std::string tooLong = "/" + std::string(260, 'r');
  resolveResultsDb(config.get(), tooLong.c_str());
  EXPECT_STREQ(config->resultsDb, "");
  resolveResultsDb(config.get(), "relative.db");  // no file path to resolve against
  EXPECT_STREQ(config->resultsDb, "");
}

}  // namespace
