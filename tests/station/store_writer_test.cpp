// The store writer: a unit's steps are committed on the writer's thread in
// groups of whole steps, and everything (the verdict last) is in the store
// when unitEnded returns - also when the run ends right after its last
// step. A writer stopped dead in the middle of a group leaves whole steps
// only.
#include "store_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using station::AttemptResult;
using station::StepOutcome;

// What another process sees of the store.
class Reader {
 public:
  explicit Reader(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~Reader() { sqlite3_close(db_); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
      } else if (rc == SQLITE_DONE) {
        out = "<none>";
      }
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Step `index` with `attempts` attempts (all but the last FAIL), each with
// `values` values.
std::vector<AttemptResult> stepOf(int index, int attempts, int values) {
  std::vector<AttemptResult> list;
  for (int n = 1; n <= attempts; ++n) {
    AttemptResult a;
    a.index = index;
    a.name = "step " + std::to_string(index);
    a.request = "measure rssiA 5180";
    a.hasReply = true;
    a.reply = "OK 1 40";
    a.outcome = n == attempts ? StepOutcome::Pass : StepOutcome::Fail;
    a.attempt = n;
    a.startedMs = 1700000000000 + index;
    a.endedMs = a.startedMs + 1;
    a.session = "qs1-u" + std::to_string(index) + "-" + std::to_string(n);
    for (int v = 0; v < values; ++v) {
      station::ValueResult value;
      value.name = "v" + std::to_string(v);
      value.value = v;
      a.values.push_back(value);
    }
    list.push_back(a);
  }
  return list;
}

const station::UnitIdentity kUnit{"QB-1", "station-3", "quick", "1", "ab12", "ana"};

class StoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/store-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/results.db";
    memset(&store_, 0, sizeof(store_));
    ASSERT_EQ(openResultsStore(&store_, path_.c_str()), RESULTS_OK) << store_.error;
  }
  void TearDown() override {
    closeResultsStore(&store_);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Steps whose rows are not all there: a count of attempts or of values
  // per attempt that differs from what the step had.
  std::string brokenSteps(int attempts, int values) {
    std::string a = std::to_string(attempts), v = std::to_string(values);
    return Reader(path_).text(
        "SELECT (SELECT count(*) FROM (SELECT step_index FROM unit_steps GROUP BY step_index HAVING count(*) != " + a +
        ")) + (SELECT count(*) FROM unit_steps s WHERE (SELECT count(*) FROM unit_values v WHERE v.step_id = s.id) "
        "!= " +
        v + ")");
  }

  std::string dir_;
  std::string path_;
  ResultsStore store_;
};

// The run ends right after its last step: unitEnded returns with every step
// and the verdict committed, the writer still alive, nothing left queued.
TEST_F(StoreWriterTest, EverythingIsCommittedWhenUnitEndedReturns) {
  station::StoreWriter writer(&store_);
  ASSERT_TRUE(writer.begin(kUnit, 1700000000000));
  const int kSteps = 300;
  station::Step step;
  for (int i = 1; i <= kSteps; ++i) writer.stepEnded(step, stepOf(i, i % 3 == 0 ? 2 : 1, 2));
  station::UnitResult result;
  result.sn = "QB-1";
  result.verdict = station::Verdict::Fail;
  result.hasFailedStep = true;
  result.failedStep = "step 7";
  result.reason = "v1 = 1 outside [2, 3]";
  result.endedMs = 1700000009000;
  writer.unitEnded(result);

  Reader r(path_);
  EXPECT_EQ(r.text("SELECT count(DISTINCT step_index) || '/' || count(*) FROM unit_steps"), "300/400");
  EXPECT_EQ(r.text("SELECT count(*) FROM unit_values"), "800");
  EXPECT_EQ(r.text("SELECT verdict || '|' || failed_step || '|' || ended_ms FROM units"), "FAIL|step 7|1700000009000");
  // Committed in the order the steps ended.
  EXPECT_EQ(r.text("SELECT count(*) FROM unit_steps a JOIN unit_steps b ON b.id = a.id + 1"
                   " WHERE b.step_index < a.step_index"),
            "0");
}

TEST_F(StoreWriterTest, AWriterEndedWithoutAVerdictStillCommitsItsSteps) {
  {
    station::StoreWriter writer(&store_);
    ASSERT_TRUE(writer.begin(kUnit, 1700000000000));
    station::Step step;
    for (int i = 1; i <= 5; ++i) writer.stepEnded(step, stepOf(i, 1, 1));
  }
  Reader r(path_);
  EXPECT_EQ(r.text("SELECT count(*) FROM unit_steps"), "5");
  EXPECT_EQ(r.text("SELECT ifnull(verdict, 'none') FROM units"), "none");
}

TEST_F(StoreWriterTest, OneWriterRecordsOneUnitAfterAnother) {
  station::StoreWriter writer(&store_);
  station::Step step;
  for (int unit = 1; unit <= 2; ++unit) {
    ASSERT_TRUE(writer.begin(kUnit, 1700000000000 + unit));
    for (int i = 1; i <= 3; ++i) writer.stepEnded(step, stepOf(i, 1, 1));
    station::UnitResult result;
    result.endedMs = 1700000009000 + unit;
    writer.unitEnded(result);
  }
  Reader r(path_);
  EXPECT_EQ(r.text("SELECT group_concat(n, ',') FROM (SELECT u.verdict || ':' || count(s.id) AS n FROM units u"
                   " JOIN unit_steps s ON s.unit_id = u.id GROUP BY u.id ORDER BY u.id)"),
            "PASS:3,PASS:3");
}

TEST_F(StoreWriterTest, AClosedStoreRecordsNothingAndDoesNotBlock) {
  ResultsStore closed;
  memset(&closed, 0, sizeof(closed));
  station::StoreWriter writer(&closed);
  EXPECT_FALSE(writer.begin(kUnit, 1700000000000));
  station::Step step;
  writer.stepEnded(step, stepOf(1, 1, 1));
  writer.unitEnded(station::UnitResult{});
  Reader r(path_);
  EXPECT_EQ(r.text("SELECT count(*) FROM units"), "0");
}

// The station killed with SIGKILL while its writer commits groups of many
// steps (steps come far faster than commits): the store is sound and holds
// a prefix of the steps, each with all its attempts and all their values.
TEST_F(StoreWriterTest, KilledMidGroupLeavesWholeStepsOnly) {
  closeResultsStore(&store_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ResultsStore store;
    memset(&store, 0, sizeof(store));
    if (openResultsStore(&store, path_.c_str()) != RESULTS_OK) _exit(1);
    station::StoreWriter writer(&store);
    if (!writer.begin(kUnit, 1700000000000)) _exit(1);
    station::Step step;
    for (int i = 1;; ++i) writer.stepEnded(step, stepOf(i, 2, 3));
  }
  // Wait until groups are being committed (a count, not a time).
  int64_t seen = 0;
  for (int i = 0; i < 20000 && seen < 2000; ++i) {
    usleep(1000);
    std::string t = Reader(path_).text("SELECT count(*) FROM unit_steps");
    if (t != "<error>" && t != "<none>") seen = std::stoll(t);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";
  ASSERT_GE(seen, 2000);

  Reader r(path_);
  EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(brokenSteps(2, 3), "0");
  EXPECT_EQ(r.text("SELECT count(DISTINCT step_index) = max(step_index) FROM unit_steps"), "1") << "a gap";
  EXPECT_EQ(r.text("SELECT ifnull(verdict, 'none') FROM units"), "none");
}

}  // namespace
