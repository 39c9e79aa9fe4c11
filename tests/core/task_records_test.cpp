// The engine's records: every task that starts gets exactly one row, written
// where its final line goes out or where the UI interrupts it; requests that
// start no task get none; a store that fails never changes a reply.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "config/serial_numbers.h"
#include "core/ui_fixture.h"
#include "device/ump_client.h"

namespace {

// Everything printed on stdout while it lives.
class ConsoleCapture {
 public:
  // stdout is flushed first so that output buffered earlier is not captured. The temp file is
  // unlinked at once and lives on only through fd_, and dup keeps the real stdout in saved_.
  ConsoleCapture() {
    fflush(stdout);
    char name[] = "/tmp/quorin-console-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~ConsoleCapture() { restore(); }
  // The capture ends before the read, so the flush inside restore puts the last buffered bytes
  // into the file; output after this goes to the real stdout again.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // This runs at most once: saved_ becomes -1 after the first call, so the destructor does nothing
  // after text() has run.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

class TaskRecords : public UiFixture {
 protected:
  // g_boardsn and g_devicesn are globals that keep earlier values, so they are cleared. The store
  // and the logs go into a fresh temp directory, and the one client, which has no socket, becomes
  // the target that each row names.
  void SetUp() override {
    UiFixture::SetUp();
    initSearchRunner(&server()->searchRunner, &server()->umpManager);
    initCpuidRunner(&server()->cpuidRunner);
    initBoardRegRunner(&server()->boardRegRunner, config_.get());
    initFacSipTestRunner(&server()->facSipTestRunner);
    clearText(g_boardsn);
    clearText(g_devicesn);
    char pattern[] = "/tmp/task-records-XXXXXX";
    dir_ = mkdtemp(pattern);
    db_ = dir_ + "/results.db";
    copyText(config_->logDir, dir_.c_str());
    copyText(config_->resultsDb, db_.c_str());
    UmpClient* client = &server()->umpManager.clients[0];
    client->socket = -1;
    client->status = UCS_AS_NEW_DEV;
    inet_pton(AF_INET, "127.0.0.2", &client->ip);
    server()->umpManager.count = 1;
    server()->umpManager.target = client;
  }
  // The store is closed before the directory that holds the database file is removed.
  void TearDown() override {
    closeProxyResults(server());
    UiFixture::TearDown();
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The store is opened read-only, so a missing file is not created. The result is "<error>" when
  // opening or preparing fails and empty when there are no rows; otherwise it has one line per
  // row, with columns joined by '|' and NULL shown as "<null>".
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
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
    sqlite3_close(db);
    return out;
  }

  // The cpuid task as the device's answer leaves it: a success line and a
  // number in the head's table.
  void answerCpuid(const char* session, const char* cpuId) {
    RunnerHead* head = &server()->cpuidRunner.head;
    formatText(head->reply, sizeof(head->reply), "%s OK %s", session, cpuId);
    addRunnerMeasurement(head, "answerTicks", 3, "ticks");
    switchRunnerStatus(head, RUNNER_OK);
    // result becomes the row's result_code: t1 is expected with 1.
    head->result = 1;
  }

  std::string dir_;
  std::string db_;
};

// A float reading is recorded as the decimal that was measured, not as the
// float widened to double; doubles and counts are recorded as they are.
TEST(RunnerMeasurements, FloatsAreRecordedAsTheirShortestDecimal) {
  // 0.1f widened to double is 0.100000001490116..., yet the test expects 0.1. The second check
  // makes sure that each recorded double still narrows back to the same float.
  RunnerHead head{};
  const std::pair<float, double> floats[] = {
      {19.26f, 19.26}, {20.0f, 20}, {-46.75f, -46.75}, {0.1f, 0.1}, {-31.2f, -31.2}, {1.17549435e-38f, 1.1754944e-38},
  };
  for (const auto& [value, recorded] : floats) {
    head.measurementCount = 0;
    addRunnerMeasurement(&head, "carrier", value, "dBm");
    EXPECT_EQ(head.measurements[0].value, recorded) << value;
    EXPECT_EQ(static_cast<float>(head.measurements[0].value), value);
  }
  head.measurementCount = 0;
  addRunnerMeasurement(&head, "freq", 5500001234.75, "Hz");
  // Both values fit a double exactly, so they are stored unchanged.
  addRunnerMeasurement(&head, "code", INT32_MAX, "");
  EXPECT_EQ(head.measurements[0].value, 5500001234.75);
  EXPECT_EQ(head.measurements[1].value, 2147483647.0);
}

TEST_F(TaskRecords, OneRowPerTaskWithTheLinesTheUiGot) {
  openProxyResults(server());
  ASSERT_TRUE(isResultsStoreOpen(&server()->taskRecord.store));
  // These are set before any task runs, so all three rows carry these two numbers.
  copyText(g_boardsn, "QB-A100-0001");
  copyText(g_devicesn, "QD-0042");

  // A task that succeeds; its own row already carries the CPU id it read.
  request("t1 cpuid\r\n");
  EXPECT_EQ(replies(), Replies({"t1 ACK"}));
  // The reply stays at ACK until a timer tick sees the finished runner; that tick sends the final
  // line and writes t1's row.
  answerCpuid("t1", "0a1b2c3d");
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({"t1 OK 0a1b2c3d"}));

  // A task that fails, with the operator's Chinese text.
  request("t2 cpuid");
  replies();
  // The -2 becomes result_code and the outcome becomes ERR. The row's cpu_id still reads 0a1b2c3d,
  // the value t1 read.
  abortRunner(&server()->cpuidRunner.head, -2, "读取失败: 设备无应答");
  proxyServerOnTimer(server());
  // The ERR line is kept so that the reply column can be compared with exactly what the UI got.
  Replies failed = replies();
  ASSERT_EQ(failed.size(), 1u);

  // A task the UI interrupts.
  request("t3 getsn board");
  replies();
  // The interrupt writes t3's row, with outcome INTERRUPTED, result 0 and t4's OK line as the
  // reply; t4 gets no row of its own.
  request("t4 interrupt");
  EXPECT_EQ(replies(), Replies({"t4 ACK", "t4 OK 任务 t3 已被中断"}));

  // request keeps the text as sent, "\r\n" included, while session holds only the tag, and t3's
  // command column holds "board". station <> '' and started_ms <= ended_ms come back as 1.
  EXPECT_EQ(query("SELECT session, command, request, target, board_sn, device_sn, cpu_id, outcome, result_code,"
                  " reply, run_log, station <> '', engine_version, started_ms <= ended_ms FROM tasks ORDER BY id"),
            "t1|cpuid|t1 cpuid\r\n|127.0.0.2|QB-A100-0001|QD-0042|0a1b2c3d|OK|1|t1 OK 0a1b2c3d||1|9.du63175|1\n"
            "t2|cpuid|t2 cpuid|127.0.0.2|QB-A100-0001|QD-0042|0a1b2c3d|ERR|-2|" +
                failed[0] +
                "||1|9.du63175|1\n"
                "t3|board|t3 getsn board|127.0.0.2|QB-A100-0001|QD-0042|0a1b2c3d|INTERRUPTED|0|t4 OK 任务 t3 已被中断||"
                "1|9.du63175|1\n");
  EXPECT_EQ(failed[0], "t2 ERR 读取失败: 设备无应答");
  // Only t1 added a measurement; its value 3 reads back as 3.0.
  EXPECT_EQ(query("SELECT t.session, m.name, m.value, m.unit FROM measurements m JOIN tasks t ON t.id = m.task_id"),
            "t1|answerTicks|3.0|ticks\n");
}

TEST_F(TaskRecords, RequestsThatStartNoTaskLeaveNoRow) {
  openProxyResults(server());
  request("t1 cpuid");
  // None of these starts a task: a second cpuid while t1 runs, an unknown word, a tag alone, and
  // two other requests.
  const char* refusals[] = {"t2 cpuid", "t2 ?", "t3 nosuchcommand", "onlyatag", "t5 version"};
  for (const char* r : refusals) request(r);  // t1 is still running: refused or answered at once
  answerCpuid("t1", "77");
  proxyServerOnTimer(server());
  // After t1 has ended, version, getprop and an interrupt with nothing to interrupt still add no
  // row.
  request("t6 version");
  request("t7 getprop");
  request("t8 interrupt");  // nothing to interrupt
  replies();
  EXPECT_EQ(query("SELECT session, request FROM tasks"), "t1|t1 cpuid\n");
}

TEST_F(TaskRecords, AWriteThatFailsChangesNoReply) {
  openProxyResults(server());
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &locker), SQLITE_OK);
  // A second connection holds an exclusive lock, so the engine's insert for t1 fails.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  request("t1 cpuid");
  answerCpuid("t1", "0a");
  ConsoleCapture console;
  // The tick that finishes t1 attempts the write. The failure shows only as a console line, and
  // the UI still gets "t1 OK 0a".
  proxyServerOnTimer(server());
  std::string text = console.text();
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 0a"}));
  EXPECT_NE(text.find("  ERR: task t1 not recorded - "), std::string::npos) << text;
  sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  // The next task is recorded again.
  request("t2 cpuid");
  answerCpuid("t2", "0b");
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({"t2 ACK", "t2 OK 0b"}));
  // t1 is never written later: once the lock is released, only t2 is in the table.
  EXPECT_EQ(query("SELECT session FROM tasks"), "t2\n");
}

TEST_F(TaskRecords, AStoreThatCannotBeOpenedCostsOneLineAndNothingElse) {
  // A text file at the store's path does not open as a database.
  std::ofstream(db_) << "not a database, just text\n";
  ConsoleCapture console;
  openProxyResults(server());
  std::string text = console.text();
  EXPECT_FALSE(isResultsStoreOpen(&server()->taskRecord.store));
  // rfind at 0 tests the prefix, and the newline check that follows makes the output exactly one
  // line.
  EXPECT_EQ(text.rfind("  ERR: results store " + db_ + " not opened (", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  request("t1 cpuid");
  answerCpuid("t1", "0a");
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 0a"}));
}

TEST_F(TaskRecords, AnEmptyNameMeansNoStoreAndNoFile) {
  // With an empty name, nothing is printed and no file appears at db_, even after a task
  // completes.
  clearText(config_->resultsDb);
  ConsoleCapture console;
  openProxyResults(server());
  EXPECT_EQ(console.text(), "");
  request("t1 cpuid");
  answerCpuid("t1", "0a");
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 0a"}));
  EXPECT_NE(access(db_.c_str(), F_OK), 0);
}

// "reload" of a configuration that names another store moves the records
// there; one that names the same store keeps the open connection.
TEST_F(TaskRecords, ReloadFollowsANewStoreName) {
  std::string text;
  {
    // The configuration is read from the source tree. withStore replaces the resultsDb and logDir
    // entries, matched by their exact text, and writes the result into the temp directory.
    std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto withStore = [&](const std::string& name) {
    std::string t = text;
    size_t at = t.find("\"resultsDb\": \"../logs/results.db\"");
    t.replace(at, strlen("\"resultsDb\": \"../logs/results.db\""), "\"resultsDb\": \"" + name + "\"");
    at = t.find("\"logDir\": \"../logs\"");
    t.replace(at, strlen("\"logDir\": \"../logs\""), "\"logDir\": \"" + dir_ + "\"");
    std::ofstream(dir_ + "/fab.cfg") << t;
  };
  withStore(dir_ + "/first.db");
  // The console output of loading and reloading is caught and dropped; quiet.text() further down
  // ends the capture before the checks.
  ConsoleCapture quiet;
  ASSERT_TRUE(loadFabConfig(config_.get(), (dir_ + "/fab.cfg").c_str()));
  openProxyResults(server());
  request("t1 cpuid");
  answerCpuid("t1", "01");
  proxyServerOnTimer(server());
  withStore(dir_ + "/second.db");
  // The reload is expected to pick up the rewritten file: t2's row lands in second.db, while t1
  // stays alone in first.db.
  request("r1 reload");
  request("t2 cpuid");
  answerCpuid("t2", "02");
  proxyServerOnTimer(server());
  quiet.text();
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 01", "r1 ACK", "r1 OK 配置文件已载入", "t2 ACK", "t2 OK 02"}));
  // query always reads db_, so db_ is pointed at each store in turn.
  db_ = dir_ + "/first.db";
  EXPECT_EQ(query("SELECT session FROM tasks"), "t1\n");
  db_ = dir_ + "/second.db";
  EXPECT_EQ(query("SELECT session FROM tasks"), "t2\n");
}

}  // namespace
