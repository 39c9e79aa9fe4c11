// `quorin-station serve --fleet` against a real PostgreSQL: two stations'
// units shipped by the uplink, then the line's view over HTTP: its stations,
// the station filter of every dashboard query, the per-station comparison
// (numbers worked out by hand), a refresh that finds new units, and a
// central database that goes away after the start. The server is a
// throw-away cluster (support/pg_cluster.h), each case in a database of its
// own. Waits are bounded loops on observable state; no timing is asserted.
#include "fleet_source.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/clock.h"
#include "e2e/engine_process.h"
#include "panel_server.h"
#include "records/results_store.h"
#include "records/unit_records.h"
#include "support/pg_cluster.h"
#include "uplink_loop.h"

namespace {

constexpr int64_t kT0 = 1765000000000;

struct Json {
  cJSON* root = nullptr;
  explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
};

const cJSON* item(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }
// A number, or NAN for null (so EXPECT_TRUE(std::isnan(...)) reads "absent").
double number(const cJSON* object, const char* key) {
  const cJSON* it = item(object, key);
  return cJSON_IsNumber(it) ? it->valuedouble : NAN;
}
bool isNull(const cJSON* object, const char* key) { return cJSON_IsNull(item(object, key)); }
std::string text(const cJSON* object, const char* key) {
  const cJSON* it = item(object, key);
  return cJSON_IsString(it) ? it->valuestring : "";
}

// One measured value of a unit; no limits when both are absent.
struct Value {
  const char* name;
  double value;
  bool limited;
};

class FleetServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = sharedPgCluster(&why);
    ASSERT_NE(cluster_, nullptr) << why;
    dir_ = makeTempDir("fleet-serve-test");
    std::string database = cluster_->newDatabase("fleet");
    ASSERT_FALSE(database.empty());
    conninfo_ = cluster_->conninfo(database);
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      serving_.join();
      server_.reset();
    }
    if (fleet_) fleet_->stop();
    for (auto& [id, store] : stores_) closeResultsStore(store.get());
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  ResultsStore* store(const std::string& station) {
    auto& slot = stores_[station];
    if (!slot) {
      slot = std::make_unique<ResultsStore>();
      memset(slot.get(), 0, sizeof(ResultsStore));
      std::string path = dir_ + "/" + station + ".db";
      EXPECT_EQ(openResultsStore(slot.get(), path.c_str()), RESULTS_OK) << slot->error;
    }
    return slot.get();
  }

  // A finished unit with one step measuring the values; limits [-6, 6] dB
  // where a value has them.
  void addUnit(const std::string& station, const std::string& sn, int64_t startedMs, const char* verdict,
               const std::vector<Value>& values) {
    UnitRecord u{sn.c_str(), station.c_str(), "demo", "1", "ab12", "李工", startedMs};
    int64_t unitId = 0;
    ASSERT_EQ(beginUnitRecord(store(station), &u, &unitId), RESULTS_OK);
    std::vector<UnitValueRecord> recorded;
    for (const Value& v : values)
      recorded.push_back({v.name, v.value, v.limited ? "dB" : nullptr, v.limited, -6, v.limited, 6, true});
    UnitStepRecord step{"unit",
                        1,
                        "RSSI A",
                        "measure rssiA 5180",
                        "OK",
                        verdict,
                        "",
                        1,
                        startedMs,
                        startedMs + 900,
                        "s1",
                        recorded.data(),
                        static_cast<int32_t>(recorded.size())};
    ASSERT_EQ(recordUnitStep(store(station), unitId, &step, 1), RESULTS_OK);
    bool failed = std::string(verdict) != "PASS";
    ASSERT_EQ(finishUnitRecord(store(station), unitId, startedMs + 1000, verdict, failed ? "RSSI A" : nullptr,
                               failed ? "out of limits" : nullptr),
              RESULTS_OK);
  }

  // Ships a station's store as quorin-uplink once does.
  void ship(const std::string& station) {
    uplink::UplinkSettings settings;
    settings.station = station;
    settings.storePath = dir_ + "/" + station + ".db";
    settings.conninfo = conninfo_;
    uplink::Uplink up(settings);
    std::string why;
    ASSERT_TRUE(up.openStore(&why)) << why;
    FILE* quiet = fopen("/dev/null", "w");
    ASSERT_EQ(uplink::shipAllOnce(&up, quiet), 0);
    fclose(quiet);
  }

  // Two stations: st01 with three units measuring rssiOffset (limited) and
  // snr (not), st02 with one unit.
  void twoStations() {
    addUnit("line1-st01", "QB-0001", kT0, "PASS", {{"rssiOffset", 1.0, true}, {"snr", 10, false}});
    addUnit("line1-st01", "QB-0002", kT0 + 10000, "FAIL", {{"rssiOffset", 2.0, true}, {"snr", 12, false}});
    addUnit("line1-st01", "QB-0003", kT0 + 20000, "PASS", {{"rssiOffset", 4.0, true}, {"snr", 11, false}});
    addUnit("line1-st02", "QB-0101", kT0 + 5000, "PASS", {{"rssiOffset", 0.5, true}, {"snr", 20, false}});
    ship("line1-st01");
    ship("line1-st02");
  }

  // The line's view over the given central database, refreshing often.
  void serve(const std::string& conninfo, int64_t refreshMs = 50) {
    station::FleetSettings settings;
    settings.conninfo = conninfo;
    settings.window.tasks = false;
    settings.refreshMs = refreshMs;
    fleet_ = std::make_unique<station::FleetSource>(settings);
    std::string error;
    ASSERT_TRUE(fleet_->start(&error)) << error;
    station::ServeSetup setup;
    setup.listenPort = 0;
    setup.webDir = std::string(QUORIN_SOURCE_DIR) + "/tools/station/web";
    setup.chartJsPath = dir_ + "/no-chart.js";
    setup.consoleLines = false;
    setup.fleet = fleet_.get();
    server_ = std::make_unique<station::PanelServer>(std::move(setup), nullptr);
    ASSERT_TRUE(server_->open(&error)) << error;
    serving_ = std::thread([this] { server_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // GET path: its status and body (-1 when nothing answered).
  std::pair<int, std::string> get(const std::string& path) {
    auto res = client_->Get(path.c_str());
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // Waits (bounded) until GET path answers 200 with a body holding `part`.
  bool waitFor(const std::string& path, const std::string& part) {
    for (int i = 0; i < 3000; ++i) {
      auto [status, body] = get(path);
      if (status == 200 && body.find(part) != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }

  std::string dir_;
  PgCluster* cluster_ = nullptr;  // shared by the cases
  std::string conninfo_;
  std::map<std::string, std::unique_ptr<ResultsStore>> stores_;
  std::unique_ptr<station::FleetSource> fleet_;
  std::unique_ptr<station::PanelServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FleetServeTest, ListsTheStationsAndFiltersEveryQueryByStation) {
  twoStations();
  serve(conninfo_);

  auto [status, body] = get("/api/stations");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "[{\"station\":\"line1-st01\",\"runs\":3,\"latest\":" + std::to_string(kT0 + 20000) +
                      "},{\"station\":\"line1-st02\",\"runs\":1,\"latest\":" + std::to_string(kT0 + 5000) + "}]");

  // Each query once for the whole line and once per station: what must be
  // in the answer, and what must not.
  struct Case {
    std::string path;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const Case cases[] = {
      {"/api/units", {"QB-0001", "QB-0003", "QB-0101"}, {}},
      {"/api/units?station=line1-st02", {"QB-0101"}, {"QB-0001", "QB-0002", "QB-0003"}},
      {"/api/units?station=line1-st01&verdict=FAIL", {"QB-0002"}, {"QB-0001", "QB-0101"}},
      {"/api/yield", {"{\"key\":\"all\",\"units\":4,\"firstPass\":3,\"final\":3}"}, {}},
      {"/api/yield?station=line1-st01", {"{\"key\":\"all\",\"units\":3,\"firstPass\":2,\"final\":2}"}, {}},
      {"/api/yield?station=line1-st02", {"{\"key\":\"all\",\"units\":1,\"firstPass\":1,\"final\":1}"}, {}},
      {"/api/yield?by=step&station=line1-st02", {"[]"}, {"RSSI A"}},
      {"/api/yield?by=step&station=line1-st01", {"{\"key\":\"RSSI A\",\"failures\":1}"}, {}},
      {"/api/spc?value=rssiOffset", {"\"n\":4"}, {}},
      {"/api/spc?value=rssiOffset&station=line1-st02", {"\"n\":1", "QB-0101"}, {"QB-0001"}},
      {"/api/spc?value=rssiOffset&station=line1-st01", {"\"n\":3", "\"low\":-6", "\"high\":6"}, {"QB-0101"}},
      {"/api/values", {"[\"rssiOffset\",\"snr\"]"}, {}},
      {"/api/values?station=nobody", {"[]"}, {}},
      {"/api/stations?since=" + std::to_string(kT0 + 6000), {"line1-st01"}, {"line1-st02"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [caseStatus, caseBody] = get(c.path);
    EXPECT_EQ(caseStatus, 200) << caseBody;
    for (const std::string& part : c.has) EXPECT_NE(caseBody.find(part), std::string::npos) << caseBody;
    for (const std::string& part : c.hasNot) EXPECT_EQ(caseBody.find(part), std::string::npos) << caseBody;
  }
}

TEST_F(FleetServeTest, ComparesAValuePerStationWithHandWorkedNumbers) {
  twoStations();
  serve(conninfo_);

  // st01's rssiOffset: 1, 2, 4 in the order measured. Mean 7/3; moving
  // ranges 1 and 2, so sigma = 1.5 / 1.128; Cpk = (6 - 7/3) / (3 sigma).
  // st02 measured once: a mean, but neither sigma nor Cpk.
  auto [status, body] = get("/api/compare?value=rssiOffset");
  ASSERT_EQ(status, 200) << body;
  Json reply(body);
  ASSERT_NE(reply.root, nullptr) << body;
  EXPECT_EQ(text(reply.root, "unit"), "dB");
  const cJSON* stations = item(reply.root, "stations");
  ASSERT_EQ(cJSON_GetArraySize(stations), 2) << body;
  const cJSON* st01 = cJSON_GetArrayItem(stations, 0);
  EXPECT_EQ(text(st01, "station"), "line1-st01");
  EXPECT_EQ(number(st01, "n"), 3);
  EXPECT_NEAR(number(st01, "mean"), 2.3333333333333335, 1e-12);
  EXPECT_NEAR(number(st01, "sigma"), 1.3297872340425534, 1e-12);
  EXPECT_NEAR(number(st01, "cpk"), 0.919111111111111, 1e-12);
  EXPECT_EQ(number(st01, "low"), -6);
  EXPECT_EQ(number(st01, "high"), 6);
  const cJSON* st02 = cJSON_GetArrayItem(stations, 1);
  EXPECT_EQ(text(st02, "station"), "line1-st02");
  EXPECT_EQ(number(st02, "n"), 1);
  EXPECT_EQ(number(st02, "mean"), 0.5);
  EXPECT_TRUE(isNull(st02, "sigma")) << body;
  EXPECT_TRUE(isNull(st02, "cpk")) << body;
  // The whole line: 1, 0.5, 2, 4 by end time.
  const cJSON* line = item(reply.root, "line");
  EXPECT_EQ(number(line, "n"), 4);
  EXPECT_NEAR(number(line, "mean"), 1.875, 1e-12);

  // snr has no limits: a mean and sigma, never a Cpk; and no NaN or
  // infinity anywhere, which JSON cannot carry.
  auto [snrStatus, snrBody] = get("/api/compare?value=snr");
  ASSERT_EQ(snrStatus, 200) << snrBody;
  Json snr(snrBody);
  ASSERT_NE(snr.root, nullptr) << snrBody;
  EXPECT_TRUE(isNull(snr.root, "unit"));
  const cJSON* snrSt01 = cJSON_GetArrayItem(item(snr.root, "stations"), 0);
  EXPECT_EQ(number(snrSt01, "mean"), 11);
  EXPECT_NEAR(number(snrSt01, "sigma"), 1.3297872340425534, 1e-12);
  EXPECT_TRUE(isNull(snrSt01, "cpk"));
  EXPECT_TRUE(isNull(snrSt01, "low"));
  for (const std::string& answer : {body, snrBody}) {
    for (const char* bad : {"nan", "NaN", "inf", "Infinity"}) EXPECT_EQ(answer.find(bad), std::string::npos) << answer;
  }

  // A station filter leaves one station; bad questions get a reason.
  auto [one, oneBody] = get("/api/compare?value=rssiOffset&station=line1-st02");
  EXPECT_EQ(one, 200);
  EXPECT_EQ(oneBody.find("line1-st01\""), std::string::npos) << oneBody;
  const std::pair<std::string, int> faults[] = {
      {"/api/compare", 400},
      {"/api/compare?value=nothing", 404},
      {"/api/compare?value=snr&value=rssiOffset", 400},
      {"/api/compare?value=snr&since=yesterday", 400},
      {"/api/compare?value=snr&colour=red", 400},
  };
  for (const auto& [path, expected] : faults) {
    auto [faultStatus, faultBody] = get(path);
    EXPECT_EQ(faultStatus, expected) << path << ": " << faultBody;
    EXPECT_NE(faultBody.find("\"error\":"), std::string::npos) << path << ": " << faultBody;
  }
}

TEST_F(FleetServeTest, RunsNoUnitsAndLeadsFromTheRootToTheDashboard) {
  twoStations();
  serve(conninfo_);
  auto root = client_->Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/dashboard");
  EXPECT_EQ(get("/dashboard").first, 200);
  httplib::Headers sameSite = {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}};
  auto start = client_->Post("/api/runs", sameSite, "{\"sn\": \"QB-0001\"}", "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 409);
  EXPECT_NE(start->body.find("runs no units"), std::string::npos) << start->body;
  for (const char* path : {"/api/sequence", "/api/runs/current", "/api/events"}) {
    auto [status, body] = get(path);
    EXPECT_EQ(status, 409) << path;
    EXPECT_NE(body.find("\"error\":"), std::string::npos) << path << ": " << body;
  }
}

TEST_F(FleetServeTest, ARefreshFindsNewUnitsAndAnOutageKeepsTheLastCopy) {
  twoStations();
  serve(conninfo_);
  ASSERT_TRUE(waitFor("/api/fleet", "\"reachable\":true"));

  addUnit("line1-st02", "QB-0102", kT0 + 30000, "FAIL", {{"rssiOffset", 9.0, true}});
  ship("line1-st02");
  EXPECT_TRUE(waitFor("/api/stations", "{\"station\":\"line1-st02\",\"runs\":2,"));
  EXPECT_TRUE(waitFor("/api/units?station=line1-st02", "QB-0102"));

  // The server goes away: the state says so and since when, and every
  // query still answers from the last good copy.
  int64_t beforeStop = currentMSecsSinceEpoch();
  ASSERT_TRUE(cluster_->stop());
  bool saidDown = waitFor("/api/fleet", "\"reachable\":false");
  auto [stateStatus, stateBody] = get("/api/fleet");
  ASSERT_TRUE(cluster_->start());  // the cluster serves the other cases too
  ASSERT_TRUE(saidDown) << stateBody;
  Json state(stateBody);
  ASSERT_NE(state.root, nullptr) << stateBody;
  EXPECT_GE(number(state.root, "downSince"), static_cast<double>(beforeStop)) << stateBody;
  EXPECT_FALSE(text(state.root, "error").empty()) << stateBody;
  EXPECT_EQ(number(state.root, "units"), 5) << stateBody;
  // While it is away (and after, until a refresh): the last copy.
  auto [units, unitsBody] = get("/api/units");
  EXPECT_EQ(units, 200);
  EXPECT_NE(unitsBody.find("QB-0102"), std::string::npos) << unitsBody;
  EXPECT_EQ(get("/api/compare?value=rssiOffset").first, 200);

  // Back again: reachable, and the copy is current.
  EXPECT_TRUE(waitFor("/api/fleet", "\"reachable\":true"));
  EXPECT_TRUE(waitFor("/api/fleet", "\"downSince\":null"));
}

TEST_F(FleetServeTest, AServerAwayAtTheStartIsWaitedForAndARefusedStringIsNot) {
  // Nothing listens on the port: the view starts, says it has no copy yet,
  // and answers no query with an empty line.
  std::string away = "host=127.0.0.1 port=" + std::to_string(PgCluster::freePort()) +
                     " user=postgres dbname=postgres connect_timeout=5";
  serve(away, 60000);
  auto [stateStatus, stateBody] = get("/api/fleet");
  EXPECT_EQ(stateStatus, 200);
  EXPECT_NE(stateBody.find("\"reachable\":false"), std::string::npos) << stateBody;
  EXPECT_NE(stateBody.find("\"copiedAt\":null"), std::string::npos) << stateBody;
  for (const char* path : {"/api/units", "/api/stations", "/api/yield", "/api/compare?value=snr"}) {
    auto [status, body] = get(path);
    EXPECT_EQ(status, 503) << path;
    EXPECT_NE(body.find("the central database has not been read yet"), std::string::npos) << path << ": " << body;
  }

  // A string libpq refuses never starts the view.
  for (const std::string& refused : {std::string("host=127.0.0.1 nonsense=1"), away + " sslmode=bogus"}) {
    station::FleetSettings settings;
    settings.conninfo = refused;
    station::FleetSource source(settings);
    std::string error;
    EXPECT_FALSE(source.start(&error)) << refused;
    EXPECT_NE(error.find("invalid"), std::string::npos) << error;
  }
}

TEST(FleetCommandLine, RefusesWhatTheLineViewCannotServe) {
  std::string seq = std::string(QUORIN_SOURCE_DIR) + "/config/sequences/short.json";
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"--fleet 'host=127.0.0.1 nonsense=1'", "bad --fleet: invalid connection option \"nonsense\""},
      {"--fleet 'host=127.0.0.1 port=1 sslmode=bogus'", "bad --fleet: invalid sslmode value: \"bogus\""},
      {"--fleet 'host=127.0.0.1 port=abc'", "bad --fleet: invalid integer value \"abc\" for connection option \"port\""},
      {"--fleet 'dbname=x' --sequence " + seq, "takes only --listen and --allow"},
      {"--fleet 'dbname=x' --engine 127.0.0.1:6062", "takes only --listen and --allow"},
      {"--fleet ''", "--fleet needs a connection string"},
      {"--fleet 'dbname=x' --listen 0.0.0.0:18999", "needs --allow"},
  };
  for (const Case& c : cases) {
    std::string command = std::string(QUORIN_STATION_BIN) + " serve " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 64) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
