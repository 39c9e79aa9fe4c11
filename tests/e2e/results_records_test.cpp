// The results store behind the real engine and the simulated bench: one row
// per task (a success, a failure and an interrupted task), none for
// requests that start no task, exports that carry the UI's lines byte for
// byte, and a SIGKILL in the middle of a burst of tasks.
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

const char* kScenario = R"({
  "seed": 5,
  "devices": [
    {"address": "127.0.0.2", "boardSn": "", "deviceSn": "",
     "cpuId": "0c1d2e3f405162738495a6b7",
     "register": "silent",
     "facSipAnswers": {"2": "ERROR:GPIO 短路", "*": "OK"}}
  ]
})";

std::string sqlText(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "<error>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      out.clear();
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const unsigned char* t = sqlite3_column_text(s, i);
          out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        out += "\n";
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return out;
}

class ResultsRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-records");
    ASSERT_FALSE(dir_.empty());
    db_ = dir_ + "/results.db";
    // The example configuration with this test's own log directory; the
    // store then defaults to results.db in it.
    std::string missing;
    std::string config = benche2e::stationConfig(dir_, {{"\"resultsDb\": \"../logs/results.db\",", ""}}, &missing);
    ASSERT_EQ(missing, "") << "not in the station configuration";
    config_ = dir_ + "/fab.cfg";
    std::ofstream(config_) << config;
    ASSERT_TRUE(benche2e::startBenchsim(&bench_, dir_, kScenario)) << bench_.output();
    startEngine();
  }
  void TearDown() override {
    engine_.stop(SIGTERM);
    bench_.stop(SIGTERM);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  void startEngine() {
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config_}, dir_ + "/engine.out"));
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
  }

  // The acknowledge, then the final line.
  std::string ask(const std::string& session, const std::string& text) {
    return benche2e::askAfterAck(*ui_, session, text);
  }

  void addDevice() {
    ASSERT_EQ(ask("a1", "add 127.0.0.2"), "a1 OK 127.0.0.2");
    ASSERT_TRUE(benche2e::outputShows(engine_, " client->status = UCS_AS_", 30000)) << engine_.output();
  }

  std::string dir_;
  std::string db_;
  std::string config_;
  ChildProcess bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

TEST_F(ResultsRecords, EveryTaskIsOneRowWithTheLinesTheUiGot) {
  addDevice();
  std::string ok = ask("t1", "cpuid");
  EXPECT_EQ(ok, "t1 OK 0c1d2e3f405162738495a6b7");
  std::string failed = ask("t2", "gpio");
  EXPECT_EQ(failed, "t2 ERR ERROR:GPIO 短路");
  // The device never answers the registration (it has no board serial
  // number yet, so the task starts).
  ui_->send("t3 register board QB-A100-0009");
  EXPECT_EQ(ui_->receive(), "t3 ACK");
  // Requests that start no task while t3 waits for its silent device.
  ui_->send("b1 cpuid");
  EXPECT_EQ(ui_->receive(), "b1 ERR 指令 t3 尚未结束");
  ui_->send("t4 interrupt");
  EXPECT_EQ(ui_->receive(), "t4 ACK");
  std::string interrupted = ui_->receive();
  EXPECT_EQ(interrupted, "t4 OK 任务 t3 已被中断");
  ui_->send("v1 nosuch");
  EXPECT_EQ(ui_->receive(), "v1 NAK unknown command 'nosuch'");
  EXPECT_EQ(ask("v2", "version"), "v2 OK 9.du63175");
  EXPECT_EQ(engine_.stop(SIGTERM), 4);
  EXPECT_NE(engine_.output().find("  results to " + db_ + "\n"), std::string::npos) << engine_.output();

  EXPECT_EQ(sqlText(db_,
                    "SELECT session, command, request, target, board_sn, cpu_id, outcome, reply FROM tasks "
                    "ORDER BY id"),
            "t1|cpuid|t1 cpuid|127.0.0.2||0c1d2e3f405162738495a6b7|OK|" + ok + "\n" +
                "t2|fac_sip_test|t2 gpio|127.0.0.2||0c1d2e3f405162738495a6b7|ERR|" + failed + "\n" +
                // The interrupted registration was never confirmed, so the
                // board number it stored went back to what it was (none);
                // the number it tried is in its request line.
                "t3|register board|t3 register board QB-A100-0009|127.0.0.2||0c1d2e3f405162738495a6b7|"
                "INTERRUPTED|" +
                interrupted + "\n");
  EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");

  // The export carries the UI's lines byte for byte, read back by a
  // standard JSON reader.
  std::string cmd = std::string(QUORIN_RESULTS_BIN) + " --config '" + config_ +
                    "' export --format jsonl | python3 -c 'import json,sys\n"
                    "for l in sys.stdin.buffer.read().decode(\"utf-8\").splitlines():\n"
                    "    sys.stdout.buffer.write((json.loads(l)[\"reply\"] + \"\\n\").encode(\"utf-8\"))' > '" +
                    dir_ + "/replies'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(readWholeFile(dir_ + "/replies"), ok + "\n" + failed + "\n" + interrupted + "\n");
}

// SIGKILL right after a task's final line, while its row is being written:
// the store passes the integrity check, holds every earlier task and at most
// loses that one, and the next engine opens it and records on.
TEST_F(ResultsRecords, KillDuringABurstLosesAtMostTheTaskBeingWritten) {
  addDevice();
  const int kTasks = 25;
  for (int i = 1; i <= kTasks; ++i) {
    std::string session = "k" + std::to_string(i);
    ASSERT_EQ(ask(session, "cpuid"), session + " OK 0c1d2e3f405162738495a6b7");
  }
  engine_.stop(SIGKILL);
  EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");
  int rows = std::stoi(sqlText(db_, "SELECT count(*) FROM tasks"));
  EXPECT_GE(rows, kTasks - 1);
  EXPECT_LE(rows, kTasks);
  EXPECT_EQ(sqlText(db_, "SELECT count(*) FROM tasks WHERE session <> 'k' || id"), "0\n");

  startEngine();
  addDevice();
  EXPECT_EQ(ask("n1", "cpuid"), "n1 OK 0c1d2e3f405162738495a6b7");
  EXPECT_EQ(engine_.stop(SIGTERM), 4);
  EXPECT_EQ(std::stoi(sqlText(db_, "SELECT count(*) FROM tasks")), rows + 1);
  EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
