// quorin-station against the real engine and the simulated bench, each test
// in a network namespace of its own: what the station prints, how it exits,
// what it records, and that its records agree with the engine's own task
// rows. Runs that wait for long calibrations are one test each.
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

// Device 127.0.0.2 reads path A 9 dB high in its first RSSI run only; device
// 127.0.0.3 always does.
const char* kScenario = R"({
  "seed": 3,
  "devices": [
    {"address": "127.0.0.2", "boardSn": "QB-1", "deviceSn": "", "cpuId": "0c1d2e3f405162738495a6b7",
     "moduleSn": "QM-1", "testAnswers": {"*": "OK"}, "fabAnswers": {"*": {"result": 0}},
     "facSipAnswers": {"*": "OK"}, "restartMs": 3000,
     "rxRuns": [{"rssiErrorA": -9}]},
    {"address": "127.0.0.3", "boardSn": "QB-2", "deviceSn": "", "cpuId": "0c1d2e3f405162738495a6b8",
     "testAnswers": {"*": "OK"}, "rssiErrorA": -9}
  ],
  "instruments": {
    "analyzer": {"address": "127.0.0.10", "idn": "Simulated Instruments,SA-9000,SIM0001,1.0", "peak": "-12.30"},
    "generator": {"address": "127.0.0.11", "idn": "Simulated Instruments,SG-3000,SIM0002,1.0"}
  }
})";

const char* kRssiStep =
    R"({"name": "rssi A", "command": "measure rssiA 5180", "timeout": 60, "values": ["rssiOffset", "snr"],
        "limits": {"rssiOffset": {"low": -6, "high": 6, "unit": "dB"}, "snr": {"low": 30, "unit": "dB"}}})";

// Runs one query on a read-only connection and renders the result as text, so tests can compare
// whole tables with a single string. Returns "<error>" when the database cannot be opened or the
// query cannot be prepared, and an empty string when the query yields no rows.
std::string sqlText(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "<error>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      // The buffer is cleared only once the query is prepared, so a query that finds no rows ("")
      // can be told apart from one that never ran ("<error>").
      out.clear();
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const unsigned char* t = sqlite3_column_text(s, i);
          // Columns are joined with "|" and a SQL NULL shows as "<null>"; for example, the row
          // (unit, 1, connect, 1, PASS) becomes "unit|1|connect|1|PASS".
          out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        out += "\n";
      }
    }
    sqlite3_finalize(s);
  }
  // Called even when the open failed, because sqlite3_open_v2 may still hand back a handle that
  // needs releasing.
  sqlite3_close(handle);
  return out;
}

// Exit status and captured output of one program run; a status of -1 means the program did not
// exit normally.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Returns the last non-empty line without its newline, skipping trailing newlines. For "a\nFAIL
// x\n\n", end lands on 'x' and start on the first '\n', which gives "FAIL x". Text that is empty
// or holds only newlines gives "".
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Each test starts its own bench and engine after SetUp has written the configuration. A test that
// never calls startBenchAndEngine runs the station with no engine at all.
class StationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-station");
    ASSERT_FALSE(dir_.empty());
    std::string missing;
    // results.db in the log directory, for the engine and the station alike;
    // the station's name from the configuration.
    std::string config = benche2e::stationConfig(
        dir_, {{"\"resultsDb\": \"../logs/results.db\",", "\"stationId\": \"line3-st2\","}}, &missing);
    // Any of the listed texts that the station configuration lacks comes back in missing, and the
    // test stops here.
    ASSERT_EQ(missing, "") << "not in the station configuration";
    config_ = dir_ + "/fab.cfg";
    // Every record query in the tests reads this file, which both the engine and the station
    // write.
    db_ = dir_ + "/results.db";
    std::ofstream(config_) << config;
  }
  // Both processes are stopped even in tests that never started them. The whole temporary
  // directory, database included, is then removed.
  void TearDown() override {
    engine_.stop(SIGTERM);
    bench_.stop(SIGTERM);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The version request blocks until the engine answers on the UI socket, so the station never
  // starts against an engine that is still coming up.
  void startBenchAndEngine(const std::string& scenario = kScenario) {
    ASSERT_TRUE(benche2e::startBenchsim(&bench_, dir_, scenario)) << bench_.output();
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config_}, dir_ + "/engine.out"));
    UiClient ui;
    ASSERT_TRUE(benche2e::engineAnswersVersion(ui));
  }

  // The steps are pasted verbatim into the "unit" and "cleanup" arrays, so callers pass
  // comma-separated JSON objects. The name "e2e" and version "3" are what the JSON traveller is
  // checked against later.
  std::string writeSequence(const std::string& unitSteps, const std::string& cleanup = "") {
    std::string path = dir_ + "/sequence.json";
    std::ofstream(path) << "{\"name\": \"e2e\", \"version\": \"3\", \"unit\": [" << unitSteps << "], \"cleanup\": ["
                        << cleanup << "]}";
    return path;
  }

  // Runs the station's "run" subcommand as operator "ana" and sends its output to
  // station-<sn>.out. Extra arguments such as "--var" pairs go after the fixed ones.
  void startStation(ChildProcess* station, const std::string& sequence, const std::string& sn,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QUORIN_STATION_BIN, "run",   "--sequence", sequence, "--sn", sn,
                                     "--config",         config_, "--operator", "ana"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(station->start(argv, dir_ + "/station-" + sn + ".out"));
  }

  // Blocks until the station exits. In these tests status 0 is PASS, 1 is FAIL, 2 is ERROR and 3
  // comes from an interrupted run.
  ProgramRun runStation(const std::string& sequence, const std::string& sn,
                        const std::vector<std::string>& extra = {}) {
    ChildProcess station;
    startStation(&station, sequence, sn, extra);
    ProgramRun run;
    run.status = station.wait();
    run.out = station.output();
    return run;
  }

  // Every argument is wrapped in single quotes for the shell. Standard output goes to results.out
  // and standard error is discarded; a run ended by a signal reports -1.
  ProgramRun results(const std::vector<std::string>& args) {
    std::string command = std::string(QUORIN_RESULTS_BIN) + " --db '" + db_ + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > '" + dir_ + "/results.out' 2>/dev/null";
    ProgramRun run;
    int st = system(command.c_str());
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.out = readWholeFile(dir_ + "/results.out");
    return run;
  }

  // "phase index name attempt outcome" of every recorded attempt of the unit.
  std::string attempts(int unit) {
    return sqlText(db_, "SELECT phase, step_index, name, attempt, outcome FROM unit_steps WHERE unit_id = " +
                            std::to_string(unit) + " ORDER BY id");
  }

  std::string dir_, config_, db_;
  ChildProcess bench_;
  ChildProcess engine_;
};

// A JSON null gives "<null>", and an absent or non-string member gives "<missing>", so a wrong
// type fails the comparison visibly instead of crashing.
std::string text(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "<null>" : "<missing>";
}

// A retry that passes, a failed step with onFail continue, the cleanup after
// the failure; then the traveller as JSON against the engine's own task rows,
// and as JUnit XML read by a standard XML parser.
TEST_F(StationE2e, RetryContinueCleanupAndTheTravellerAgreesWithTheEngine) {
  startBenchAndEngine();
  std::string rssi = kRssiStep;
  // size() - 1 is the position of the step's closing brace, so the retry count becomes a member of
  // the step object. One retry allows the second, passing attempt recorded below.
  rssi.insert(rssi.size() - 1, ", \"retries\": 1");
  std::string sequence =
      writeSequence(R"({"name": "connect", "command": "add 127.0.0.2", "reply": "127.0.0.2"},)" + rssi +
                        R"(, {"name": "board serial", "command": "getsn board", "reply": "QB-9", "onFail": "continue"},
             {"name": "cpu id", "command": "cpuid", "reply": "0c1d2e3f405162738495a6b7"})",
                    R"({"name": "radio off", "command": "stop tone"})");
  ProgramRun run = runStation(sequence, "QB-1");
  EXPECT_EQ(run.status, 1) << run.out;
  // The "continue" on board serial lets cpu id still run, yet the unit keeps FAIL with board
  // serial as its failed step.
  EXPECT_EQ(lastLine(run.out), "FAIL QB-1 at \"board serial\": reply \"OK QB-1\", expected \"QB-9\"") << run.out;
  EXPECT_NE(run.out.find("rssi A (attempt 1)    FAIL"), std::string::npos) << run.out;
  EXPECT_EQ(attempts(1),
            "unit|1|connect|1|PASS\n"
            "unit|2|rssi A|1|FAIL\n"
            "unit|2|rssi A|2|PASS\n"
            "unit|3|board serial|1|FAIL\n"
            "unit|4|cpu id|1|PASS\n"
            "cleanup|1|radio off|1|PASS\n");
  EXPECT_EQ(sqlText(db_, "SELECT sn, station, verdict, failed_step, operator FROM units"),
            "QB-1|line3-st2|FAIL|board serial|ana\n");
  // The engine writes a task's row just after its final line has gone out,
  // so the station may have ended before the cleanup's row is there.
  for (int waited = 0; waited < 10000 && sqlText(db_, "SELECT id FROM tasks WHERE session = 'qs1-c1-1'").empty();
       waited += 10) {
    usleep(10000);
  }

  ProgramRun json = results({"unit", "1", "--format", "json"});
  ASSERT_EQ(json.status, 0);
  // cJSON_Parse returns null on malformed output, which the next line asserts against; the deleter
  // frees the tree on every exit path.
  std::unique_ptr<cJSON, void (*)(cJSON*)> unit(cJSON_Parse(json.out.c_str()), cJSON_Delete);
  ASSERT_NE(unit, nullptr) << json.out;
  EXPECT_EQ(text(unit.get(), "sn"), "QB-1");
  EXPECT_EQ(text(unit.get(), "verdict"), "FAIL");
  EXPECT_EQ(text(unit.get(), "failedStep"), "board serial");
  EXPECT_EQ(text(unit.get(), "sequence"), "e2e");
  EXPECT_EQ(text(unit.get(), "sequenceVersion"), "3");
  EXPECT_EQ(text(unit.get(), "sequenceSha256").size(), 64u);
  const cJSON* steps = cJSON_GetObjectItemCaseSensitive(unit.get(), "steps");
  // Six entries, one per recorded attempt: four unit steps, with rssi A twice, plus the cleanup
  // step.
  ASSERT_EQ(cJSON_GetArraySize(steps), 6);
  std::string withoutTask;
  for (const cJSON* step = steps->child; step != nullptr; step = step->next) {
    const cJSON* taskId = cJSON_GetObjectItemCaseSensitive(step, "taskId");
    // A step with no numeric taskId never reached the engine as a task; the names of such steps
    // are collected and checked below.
    if (!cJSON_IsNumber(taskId)) {
      withoutTask += text(step, "name") + "\n";
      continue;
    }
    // The engine's row for the attempt holds the same request and reply,
    // each with the attempt's tag in front.
    std::string row = sqlText(db_, "SELECT session, request, reply FROM tasks WHERE id = " +
                                       std::to_string(static_cast<long long>(taskId->valuedouble)));
    // The session is the first field. The expected row repeats it as the prefix of both the
    // request and the reply, for example "s|s cpuid|s OK ...".
    std::string session = row.substr(0, row.find('|'));
    EXPECT_EQ(row,
              session + "|" + session + " " + text(step, "request") + "|" + session + " " + text(step, "reply") + "\n")
        << text(step, "name");
  }
  EXPECT_EQ(withoutTask, "connect\n") << sqlText(db_, "SELECT id, session, request FROM tasks")
                                      << "\"add\" is answered at once and starts no task";
  // Index 1 is the first rssi A attempt, the one with the 9 dB error, so its rssiOffset must be
  // recorded as failing with the step's low limit of -6.
  const cJSON* rssiValues = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(steps, 1), "values");
  ASSERT_EQ(cJSON_GetArraySize(rssiValues), 2);
  const cJSON* offset = cJSON_GetArrayItem(rssiValues, 0);
  EXPECT_EQ(text(offset, "name"), "rssiOffset");
  EXPECT_EQ(text(offset, "unit"), "dB");
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(offset, "pass")));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(offset, "low")->valuedouble, -6);

  ProgramRun junit = results({"unit", "1", "--format", "junit"});
  ASSERT_EQ(junit.status, 0);
  std::ofstream(dir_ + "/unit.xml") << junit.out;
  // The script takes the root's first child as the test suite. It prints the suite's tag, name and
  // test, failure and error counts, the number of testcases, and the tags of every testcase child
  // other than system-out.
  std::string check =
      "python3 -c \"import sys, xml.etree.ElementTree as E; s = E.parse(sys.argv[1]).getroot()[0]; "
      "c = s.findall('testcase'); "
      "print(s.tag, s.get('name'), s.get('tests'), s.get('failures'), s.get('errors'), len(c), "
      "[x.tag for t in c for x in t if x.tag != 'system-out'])\" '" +
      dir_ + "/unit.xml' > '" + dir_ + "/xml.out'";
  // Exits non-zero if the XML does not parse, so malformed JUnit output fails here.
  ASSERT_EQ(system(check.c_str()), 0) << junit.out;
  EXPECT_EQ(readWholeFile(dir_ + "/xml.out"), "testsuite QB-1 5 1 0 5 ['failure']\n") << junit.out;
}

TEST_F(StationE2e, OutOfLimitUnitFailsAtItsStep) {
  startBenchAndEngine();
  std::string sequence = writeSequence(R"({"name": "connect", "command": "add 127.0.0.3"},)" + std::string(kRssiStep) +
                                       R"(, {"name": "cpu id", "command": "cpuid"})");
  ProgramRun run = runStation(sequence, "QB-2");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(lastLine(run.out), "FAIL QB-2 at \"rssi A\": rssiOffset = 9 dB outside [-6, 6]") << run.out;
  // The step that failed has no "continue", so the step after it is recorded as SKIPPED rather
  // than run.
  EXPECT_EQ(attempts(1), "unit|1|connect|1|PASS\nunit|2|rssi A|1|FAIL\nunit|3|cpu id|1|SKIPPED\n");
  // rssiOffset 9.0 lies outside [-6, 6], while snr 40.0 meets the lower limit of 30.
  EXPECT_EQ(sqlText(db_, "SELECT name, value, pass FROM unit_values ORDER BY position"),
            "rssiOffset|9.0|0\nsnr|40.0|1\n");
}

TEST_F(StationE2e, SigintDuringACalibrationInterruptsCleansUpAndRecordsAborted) {
  startBenchAndEngine();
  std::string sequence = writeSequence(
      R"({"name": "connect", "command": "add 127.0.0.2"}, {"name": "tone", "command": "start tone phaseNoise"},
         {"name": "phase noise", "command": "measure phaseNoise", "timeout": 120})",
      R"({"name": "radio off", "command": "stop tone"})");
  ChildProcess station;
  startStation(&station, sequence, "QB-1");
  // In these tests a unit step's session is tagged u<step>-<attempt> and a cleanup step's
  // c<step>-<attempt>. The station is interrupted only once the third step's attempt has reached
  // the engine.
  ASSERT_TRUE(benche2e::outputShows(engine_, "session=qs1-u3-1 command=measure", 60000)) << engine_.output();
  // SIGINT gives exit status 3. The station then sends an interrupt in the step's session with
  // "-int" appended.
  EXPECT_EQ(station.stop(SIGINT), 3) << station.output();
  EXPECT_EQ(lastLine(station.output()), "ABORTED QB-1 at \"phase noise\": aborted");
  EXPECT_NE(engine_.output().find("session=qs1-u3-1-int command=interrupt"), std::string::npos) << engine_.output();
  EXPECT_EQ(attempts(1),
            "unit|1|connect|1|PASS\nunit|2|tone|1|PASS\nunit|3|phase noise|1|ERROR\ncleanup|1|radio off|1|PASS\n");
  EXPECT_EQ(sqlText(db_, "SELECT verdict FROM units"), "ABORTED\n");
  EXPECT_TRUE(benche2e::outputShows(engine_, "qs1-c1-1")) << "the cleanup reached the engine";
  // The engine's own row for the interrupted measurement agrees with the station's ERROR.
  EXPECT_EQ(sqlText(db_, "SELECT outcome FROM tasks WHERE session = 'qs1-u3-1'"), "INTERRUPTED\n");
}

// Another client's task holds the engine: the station's request is refused
// ("指令 %s 尚未结束"), which cannot be judged, and the station does not
// interrupt a task that is not its own.
TEST_F(StationE2e, EngineBusyWithAnotherClientsTaskEndsInError) {
  startBenchAndEngine();
  UiClient ui;
  ASSERT_EQ(benche2e::collectReplies(ui, "t0 add 127.0.0.2", 20000), (benche2e::Lines{"t0 ACK", "t0 OK 127.0.0.2"}));
  // The reboot is acknowledged but left running, so the engine is still busy with session "other"
  // when the station sends its request.
  ui.send("other reboot");
  ASSERT_EQ(ui.receive(), "other ACK");
  std::string sequence = writeSequence(R"({"name": "cpu id", "command": "cpuid"})");
  ProgramRun run = runStation(sequence, "QB-1");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lastLine(run.out), "ERROR QB-1 at \"cpu id\": engine busy: 指令 other 尚未结束");
  // The running task belongs to another client, so the station sends no interrupt for it.
  EXPECT_EQ(engine_.output().find("command=interrupt"), std::string::npos) << engine_.output();
  EXPECT_EQ(sqlText(db_, "SELECT outcome, reply FROM unit_steps"), "ERROR|ERR 指令 other 尚未结束\n");
}

// The engine dies and comes back while a step waits: that step gets no final
// line (ERROR), the cleanup goes to the engine that answers now, and the
// unit is recorded.
TEST_F(StationE2e, EngineRestartingMidUnitEndsInErrorWithTheCleanupRun) {
  startBenchAndEngine();
  std::string sequence = writeSequence(
      R"({"name": "connect", "command": "add 127.0.0.2"}, {"name": "reboot", "command": "reboot", "timeout": 4},
         {"name": "cpu id", "command": "cpuid"})",
      R"({"name": "radio off", "command": "stop tone"})");
  ChildProcess station;
  startStation(&station, sequence, "QB-1");
  // The kill waits until the reboot step is inside the engine, so that step can never receive its
  // final line.
  ASSERT_TRUE(benche2e::outputShows(engine_, "session=qs1-u2-1 command=reboot", 30000)) << engine_.output();
  engine_.stop(SIGKILL);
  ChildProcess restarted;
  // A local process that TearDown does not know about, which is why the test stops it itself at
  // the end.
  ASSERT_TRUE(restarted.start({QUORIN_BIN, config_}, dir_ + "/engine-restarted.out"));
  EXPECT_EQ(station.wait(), 2) << station.output();
  EXPECT_EQ(lastLine(station.output()), "ERROR QB-1 at \"reboot\": no final line within 4 s");
  EXPECT_EQ(sqlText(db_, "SELECT name, outcome FROM unit_steps WHERE phase <> 'cleanup'"),
            "connect|PASS\nreboot|ERROR\ncpu id|SKIPPED\n");
  // The cleanup step is recorded exactly once, after the reboot step timed out.
  EXPECT_EQ(sqlText(db_, "SELECT COUNT(*) FROM unit_steps WHERE phase = 'cleanup'"), "1\n");
  EXPECT_NE(restarted.output().find("session=qs1-c1-1 command=stop"), std::string::npos) << restarted.output();
  EXPECT_EQ(sqlText(db_, "SELECT verdict, failed_step FROM units"), "ERROR|reboot\n");
  restarted.stop(SIGTERM);
}

TEST_F(StationE2e, EngineNotRunningEndsInErrorAndIsRecorded) {
  // No engine is started in this test. Both steps time out after one second and are recorded as
  // ERROR, and the unit row is still written.
  std::string sequence = writeSequence(R"({"name": "cpu id", "command": "cpuid", "timeout": 1})",
                                       R"({"name": "radio off", "command": "stop tone", "timeout": 1})");
  ProgramRun run = runStation(sequence, "QB-1");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lastLine(run.out), "ERROR QB-1 at \"cpu id\": engine not answering");
  EXPECT_EQ(attempts(1), "unit|1|cpu id|1|ERROR\ncleanup|1|radio off|1|ERROR\n");
  EXPECT_EQ(sqlText(db_, "SELECT verdict FROM units"), "ERROR\n");
}

// The demo sequence as `make demo` runs it: every step passes, every value
// inside its limits.
TEST_F(StationE2e, DemoSequencePassesWithEveryValueInsideItsLimits) {
  startBenchAndEngine(readWholeFile(std::string(QUORIN_SOURCE_DIR) + "/tools/benchsim/scenarios/demo.json"));
  std::string cal = dir_ + "/rssi.cal";
  // A 32-byte header followed by 16 payload bytes: byte 0 is set to 1, byte 4 holds the payload
  // length of 16, and "rssi" sits at offset 8. The payload bytes run from 0 to 15.
  std::string record(32 + 16, '\0');
  record[0] = 1;
  record[4] = 16;
  record.replace(8, 4, "rssi");
  for (int i = 0; i < 16; ++i) record[32 + i] = static_cast<char>(i);
  std::ofstream(cal, std::ios::binary) << record;
  // The "--var" pairs fill in the demo sequence's target address and the paths of the calibration
  // file and its read-back.
  ProgramRun run = runStation(
      std::string(QUORIN_SOURCE_DIR) + "/config/sequences/demo.json", "QB-A100-0001",
      {"--var", "target=127.0.0.2", "--var", "calFile=" + cal, "--var", "loadedFile=" + dir_ + "/rssi.loaded"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(lastLine(run.out), "PASS QB-A100-0001");
  EXPECT_EQ(sqlText(db_, "SELECT COUNT(*) FROM unit_steps WHERE outcome <> 'PASS'"), "0\n");
  EXPECT_EQ(sqlText(db_, "SELECT COUNT(*) FROM unit_values WHERE pass = 0"), "0\n");
  // The loaded-back file must match the saved record byte for byte.
  EXPECT_EQ(readWholeFile(dir_ + "/rssi.loaded"), record);
}

}  // namespace
