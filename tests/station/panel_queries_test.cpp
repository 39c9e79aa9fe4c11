// The station API's yield and control-chart numbers against hand-computed
// tables, over a store written through the real unit records, and the
// API's answer to bad queries. /api/yield must say what
// `quorin-results yield --units` says: the same store is asked both ways.
#include "panel_queries.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/results_store.h"
#include "records/unit_records.h"
#include "records/unit_stats.h"

namespace {

using station::ApiReply;
using station::QueryParams;

// Owns the tree parsed from a reply body and frees it when the test leaves scope; root stays null
// when the body is not JSON.
struct Json {
  cJSON* root = nullptr;
  explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root); }
};

// Turns local time text such as "2026-03-02 08:00" into epoch milliseconds through parseTimeText;
// text it cannot parse marks the test failed and gives 0, so the case still runs on with time 0.
int64_t localMs(const char* text) {
  int64_t ms = 0;
  EXPECT_TRUE(parseTimeText(text, &ms)) << text;
  return ms;
}

// One finished unit with one step measuring one value (or none).
struct UnitCase {
  const char* sn;
  const char* station;
  const char* start;  // local time
  const char* verdict;
  const char* failedStep;  // null: none
  double value = 0;
  bool measured = false;
};

// Each test gets a fresh results store in a directory of its own, so unit ids start at 1 in every
// case; TearDown closes the store before it removes the directory.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array.
    char dir[] = "/tmp/quorin-panel-queries-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/results.db";
    ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  }
  void TearDown() override {
    closeResultsStore(&store_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // offsetMs lets several cases share one start text yet get distinct times. ControlChartByHand
  // uses it to put its 19 points one minute apart. Each step runs from start to start + 1000, and
  // the unit ends at start + 2000.
  void add(const UnitCase& u, int64_t offsetMs = 0) {
    int64_t start = localMs(u.start) + offsetMs;
    UnitRecord record{u.sn, u.station, "line test", "1", "sha", "op", start};
    int64_t id = 0;
    ASSERT_EQ(beginUnitRecord(&store_, &record, &id), RESULTS_OK);
    // Limits 0 and 10 are both present; the last field is true only when the value lies in [0,
    // 10], so the 20 of the control chart is recorded out of limits.
    UnitValueRecord value{"v", u.value, "dB", true, 0, true, 10, u.value >= 0 && u.value <= 10};
    // The step always ends PASS; only the unit's verdict and failedStep carry a failure, so the
    // yield and step counts come from finishUnitRecord's arguments.
    UnitStepRecord step{"unit",
                        1,
                        "measure",
                        "measure v",
                        "OK",
                        "PASS",
                        "",
                        1,
                        start,
                        start + 1000,
                        "",
                        u.measured ? &value : nullptr,
                        u.measured ? 1 : 0};
    ASSERT_EQ(recordUnitStep(&store_, id, &step, 1), RESULTS_OK);
    // A reason is passed only with a failed step; passing units pass null for both.
    ASSERT_EQ(finishUnitRecord(&store_, id, start + 2000, u.verdict, u.failedStep, u.failedStep ? "why" : nullptr),
              RESULTS_OK);
  }

  void addRetests();
  ApiReply yield(const QueryParams& params) { return station::yieldReply(store_.db, params); }
  // Besides the database handle, spc passes served_, the sequence whose steps name values;
  // EmptyStoreAnswersEmptyNotAnError fills it.
  ApiReply spc(const QueryParams& params) { return station::spcReply(store_.db, served_, params); }

  std::string dir_, path_;
  ResultsStore store_{};
  station::Sequence served_;
};

// Retests across two days and two stations. By hand:
//   day 1: A fails then passes, B passes, C errs, D aborted (not a unit)
//   day 2: A passes again, E (station 2) fails twice
void StoreFixture::addRetests() {
  // Units are counted by serial per group, and aborted D is left out. The whole set is A, B, C and
  // E: 4 units. Only B passes on its first run, so firstPass is 1. A and B end passing, so final
  // is 2. Day 2 counts A (first run that day passes) and E: 2 units, 1, 1.
  add({"A", "st1", "2026-03-02 08:00", "FAIL", "rssi A"});
  add({"B", "st1", "2026-03-02 08:10", "PASS", nullptr});
  add({"A", "st1", "2026-03-02 08:20", "PASS", nullptr});
  add({"C", "st1", "2026-03-02 08:30", "ERROR", "connect"});
  add({"D", "st1", "2026-03-02 08:40", "ABORTED", "rssi A"});
  add({"A", "st1", "2026-03-03 09:00", "PASS", nullptr});
  add({"E", "st2", "2026-03-03 09:10", "FAIL", "rssi A"});
  add({"E", "st2", "2026-03-03 09:20", "FAIL", "rssi A"});
}

// The step counts: "rssi A" is 3, from A's first run and both of E's runs; "connect" is 1, from C.
TEST_F(StoreFixture, YieldAndParetoByHand) {
  addRetests();
  struct Case {
    const char* by;
    const char* expected;
  } cases[] = {
      {"", R"([{"key":"all","units":4,"firstPass":1,"final":2}])"},
      {"day",
       R"([{"key":"2026-03-02","units":3,"firstPass":1,"final":2},{"key":"2026-03-03","units":2,"firstPass":1,"final":1}])"},
      {"station",
       R"([{"key":"st1","units":3,"firstPass":1,"final":2},{"key":"st2","units":1,"firstPass":0,"final":0}])"},
      {"sequence", R"([{"key":"line test","units":4,"firstPass":1,"final":2}])"},
      // Runs that ended FAIL or ERROR first at each step; the aborted run
      // does not count.
      {"step", R"([{"key":"rssi A","failures":3},{"key":"connect","failures":1}])"},
  };
  for (const Case& c : cases) {
    QueryParams params;
    // An empty `by` sends no parameter at all, which gives the single "all" row.
    if (c.by[0] != '\0') params.emplace("by", c.by);
    ApiReply reply = yield(params);
    EXPECT_EQ(reply.status, 200) << c.by;
    EXPECT_EQ(reply.body, c.expected) << c.by;
  }
  // The window and the filters narrow the runs the numbers count.
  ApiReply day2 = yield({{"since", "2026-03-03"}, {"station", "st1"}});
  EXPECT_EQ(day2.body, R"([{"key":"all","units":1,"firstPass":1,"final":1}])");
  // `until` takes epoch milliseconds as well as date text; midnight of 2026-03-03 leaves only day
  // 1.
  ApiReply day1 = yield({{"until", std::to_string(localMs("2026-03-03"))}, {"by", "day"}});
  EXPECT_EQ(day1.body, R"([{"key":"2026-03-02","units":3,"firstPass":1,"final":2}])");
}

// The API and quorin-results read the same store: every row the API gives
// is a row of the command's table, percentages and counts alike.
TEST_F(StoreFixture, YieldEqualsTheCommandLine) {
  addRetests();
  for (const char* by : {"day", "station", "sequence"}) {
    ApiReply reply = yield({{"by", by}});
    ASSERT_EQ(reply.status, 200);
    // Asks the command line for the same grouping over the same store file.
    std::string command = std::string(QUORIN_RESULTS_BIN) + " --db '" + path_ + "' yield --units --by " + by;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    // The command must exit 0, or the table compared below means nothing.
    ASSERT_EQ(pclose(pipe), 0) << out;
    Json rows(reply.body);
    ASSERT_TRUE(cJSON_IsArray(rows.root));
    int count = 0;
    for (const cJSON* row = rows.root->child; row != nullptr; row = row->next, ++count) {
      std::string key = cJSON_GetObjectItem(row, "key")->valuestring;
      int units = cJSON_GetObjectItem(row, "units")->valueint;
      int first = cJSON_GetObjectItem(row, "firstPass")->valueint;
      int final = cJSON_GetObjectItem(row, "final")->valueint;
      // The row is the text from the key to the end of its line.
      size_t at = out.find(key);
      ASSERT_NE(at, std::string::npos) << key << "\n" << out;
      std::string line = out.substr(at, out.find('\n', at) - at);
      // The spaces around the count keep, for example, "1" from matching inside "10".
      EXPECT_NE(line.find(" " + std::to_string(units) + " "), std::string::npos) << line;
      EXPECT_NE(line.find(percentText(first, units)), std::string::npos) << line;
      // The final percentage is searched for after the first-pass one, so equal values need two
      // matches. For st2, 0 of 1 unit must show the 0 percentage twice.
      EXPECT_NE(line.find(percentText(final, units), line.find(percentText(first, units)) + 1), std::string::npos)
          << line;
    }
    // The heading and one line per row.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), count + 1) << out;
  }
}

// A series with a run of 8 below the centre line and a point beyond 3
// sigma, limits [0, 10]. By hand: 19 points summing to 96, mean 96/19; 18
// moving ranges: nine of 4, one of 2.5, seven of 0 and one of 15.5, mean 3,
// so sigma = 3 / 1.128 and 3 sigma = 9 / 1.128. High - mean = 94/19 is the
// nearer limit: Cpk = (94/19) / (9/1.128).
TEST_F(StoreFixture, ControlChartByHand) {
  std::vector<double> values = {6, 2, 6, 2, 6, 2, 6, 2, 6, 2, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 20};
  for (size_t i = 0; i < values.size(); ++i) {
    // Every point is the same serial S with the same start text, moved on by i minutes.
    UnitCase u{"S", "st1", "2026-03-02 08:00", "PASS", nullptr, values[i], true};
    add(u, static_cast<int64_t>(i) * 60000);
  }
  // An earlier unit with no value must add no point: n stays 19.
  add({"none", "st1", "2026-03-02 07:00", "PASS", nullptr});  // measured nothing
  ApiReply reply = spc({{"value", "v"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json chart(reply.body);
  auto number = [&](const char* key) { return cJSON_GetObjectItem(chart.root, key)->valuedouble; };
  EXPECT_STREQ(cJSON_GetObjectItem(chart.root, "value")->valuestring, "v");
  EXPECT_STREQ(cJSON_GetObjectItem(chart.root, "unit")->valuestring, "dB");
  EXPECT_EQ(number("n"), 19);
  EXPECT_NEAR(number("mean"), 96.0 / 19, 1e-12);
  EXPECT_NEAR(number("sigma"), 3 / 1.128, 1e-12);
  EXPECT_NEAR(number("ucl"), 96.0 / 19 + 9 / 1.128, 1e-12);
  EXPECT_NEAR(number("lcl"), 96.0 / 19 - 9 / 1.128, 1e-12);
  EXPECT_EQ(number("low"), 0);
  EXPECT_EQ(number("high"), 10);
  EXPECT_NEAR(number("cpk"), (94.0 / 19) / (9 / 1.128), 1e-12);
  // The run starts at the last 2 (index 9): its 8th point is index 16.
  std::vector<std::string> expected(19, "null");
  // The mean is about 5.05. Indexes 9 to 17 (one 2, then eight 4.5) are all below it; the run rule
  // flags its 8th and 9th points, 16 and 17. The 20 lies above ucl (about 13.03) and is flagged
  // "beyond". The earlier 2s are each broken by a 6.
  expected[16] = expected[17] = "run";
  expected[18] = "beyond";
  const cJSON* points = cJSON_GetObjectItem(chart.root, "points");
  ASSERT_EQ(cJSON_GetArraySize(points), 19);
  // Times must rise strictly; t is the step's end, start + 1000.
  int64_t lastT = 0;
  for (int i = 0; i < 19; ++i) {
    const cJSON* p = cJSON_GetArrayItem(points, i);
    const cJSON* flag = cJSON_GetObjectItem(p, "flag");
    EXPECT_EQ(cJSON_IsNull(flag) ? "null" : flag->valuestring, expected[i]) << i;
    EXPECT_EQ(cJSON_GetObjectItem(p, "value")->valuedouble, values[i]) << i;
    EXPECT_STREQ(cJSON_GetObjectItem(p, "sn")->valuestring, "S");
    int64_t t = static_cast<int64_t>(cJSON_GetObjectItem(p, "t")->valuedouble);
    EXPECT_GT(t, lastT) << "points in the order of their steps' end times";
    lastT = t;
  }
}

// One point has no moving range, so sigma and everything derived from it are null, but the mean
// and limits are still given.
TEST_F(StoreFixture, ControlChartOfOnePointHasNoSpread) {
  add({"S", "st1", "2026-03-02 08:00", "PASS", nullptr, 4, true});
  ApiReply reply = spc({{"value", "v"}});
  Json chart(reply.body);
  EXPECT_EQ(cJSON_GetObjectItem(chart.root, "n")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(chart.root, "mean")->valuedouble, 4);
  for (const char* key : {"sigma", "ucl", "lcl", "cpk"}) {
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(chart.root, key))) << key;
  }
  EXPECT_EQ(cJSON_GetObjectItem(chart.root, "high")->valuedouble, 10);
  const cJSON* point = cJSON_GetArrayItem(cJSON_GetObjectItem(chart.root, "points"), 0);
  // A point's time is its step's end (start + 1000), not the unit's end (start + 2000).
  EXPECT_EQ(cJSON_GetObjectItem(point, "t")->valuedouble, localMs("2026-03-02 08:00") + 1000);
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(point, "flag")));
}

TEST_F(StoreFixture, EmptyStoreAnswersEmptyNotAnError) {
  // The served sequence names snr, so a chart of it answers 200 with empty numbers; in
  // BadQueriesAreRefusedWithAReason served_ is empty and an unknown value gets 404.
  served_.unit.push_back(station::Step{});
  served_.unit[0].values = {"snr"};
  EXPECT_EQ(yield({{"by", "day"}}).body, "[]");
  // Without `by` there is always one "all" row, even with zero units; grouped by day an empty
  // store gives no rows.
  EXPECT_EQ(yield({}).body, R"([{"key":"all","units":0,"firstPass":0,"final":0}])");
  EXPECT_EQ(station::unitsReply(store_.db, {}).body, "[]");
  ApiReply chart = spc({{"value", "snr"}});
  EXPECT_EQ(chart.status, 200);
  EXPECT_EQ(chart.body, R"({"value":"snr","unit":null,"n":0,"mean":null,"sigma":null,"ucl":null,"lcl":null,)"
                        R"("low":null,"high":null,"cpk":null,"points":[]})");
}

TEST_F(StoreFixture, BadQueriesAreRefusedWithAReason) {
  // One measured unit, so each refusal comes from the query itself and not from an empty store.
  add({"A", "st1", "2026-03-02 08:00", "PASS", nullptr, 4, true});
  struct Case {
    const char* what;
    std::function<ApiReply()> ask;
    int status;
  } cases[] = {
      {"unknown grouping",
       [&] {
         return yield({{"by", "week"}});
       },
       400},
      {"bad time",
       [&] {
         return yield({{"since", "yesterday"}});
       },
       400},
      {"impossible date",
       [&] {
         return yield({{"until", "2026-02-30"}});
       },
       400},
      {"unknown parameter",
       [&] {
         return yield({{"from", "2026-03-01"}});
       },
       400},
      {"repeated parameter",
       [&] {
         // QueryParams can hold a key twice; the reply refuses it rather than picking one.
         return yield({{"by", "day"}, {"by", "step"}});
       },
       400},
      {"value missing", [&] { return spc({}); }, 400},
      {"value nobody measures",
       [&] {
         return spc({{"value", "nothing"}});
       },
       404},
      {"bad verdict",
       [&] {
         return station::unitsReply(store_.db, {{"verdict", "pass"}});
       },
       400},
      {"bad limit",
       [&] {
         return station::unitsReply(store_.db, {{"limit", "-1"}});
       },
       400},
      {"unknown unit", [&] { return station::unitReply(store_.db, "99"); }, 404},
      {"unit id not a number", [&] { return station::unitReply(store_.db, "1;drop"); }, 404},
  };
  for (const Case& c : cases) {
    ApiReply reply = c.ask();
    EXPECT_EQ(reply.status, c.status) << c.what;
    Json body(reply.body);
    const cJSON* error = cJSON_GetObjectItem(body.root, "error");
    ASSERT_TRUE(cJSON_IsString(error)) << c.what << ": " << reply.body;
    // More than five characters: the error must give a reason, not just a code.
    EXPECT_GT(strlen(error->valuestring), 5u) << c.what;
  }
}

TEST_F(StoreFixture, UnitListIsNewestFirstAndFiltered) {
  addRetests();
  Json all(station::unitsReply(store_.db, {{"limit", "3"}}).body);
  ASSERT_EQ(cJSON_GetArraySize(all.root), 3);
  // Ids follow insert order 1 to 8, and the list is newest first, so E's second run (id 8) leads;
  // list rows carry no steps.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(all.root, 0), "id")->valueint, 8);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(all.root, 0), "steps"), nullptr);
  Json a(station::unitsReply(store_.db, {{"sn", "A"}, {"verdict", "PASS"}}).body);
  ASSERT_EQ(cJSON_GetArraySize(a.root), 2);
  // A's passing runs are ids 3 and 6, newest first.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(a.root, 0), "id")->valueint, 6);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(a.root, 1), "id")->valueint, 3);
}

}  // namespace
