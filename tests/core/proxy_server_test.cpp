// The service loop's tick and deposit rules, driven by a task of the tests'
// own: one loop pass at a time, no sleeps.
#include <cstring>
#include <string>

#include "config/clock.h"
#include "discovery/mdns_tool.h"
#include "discovery/netns_child.h"
#include "ui_fixture.h"

namespace {

// A scripted task: each tick returns the next code of its script and, when
// asked, writes a progress line first.
struct ScriptTask {
  RunnerHead head;
  int32_t codes[8];
  const char* progress[8];
  const char* finalReply;
  int step;
  int textEvents;
  std::string lastText;
};

int32_t scriptOnTimer(void* userData) {
  auto* t = static_cast<ScriptTask*>(userData);
  t->head.ticks++;
  int i = t->step++;
  if (t->progress[i] != nullptr) setRunnerProgress(&t->head, t->progress[i]);
  if (t->codes[i] != 0) {
    formatText(t->head.reply, sizeof(t->head.reply), "%s OK %s", t->head.session, t->finalReply);
    t->head.result = t->codes[i];
  }
  return t->head.result;
}

void scriptOnText(void* userData, const char* text) {
  auto* t = static_cast<ScriptTask*>(userData);
  t->textEvents++;
  t->lastText = text;
}

int64_t gFakeMicros = 0;
int64_t fakeMonotonic() { return gFakeMicros; }

class TickTest : public UiFixture {
 protected:
  void start(const char* session) {
    memset(&task_.head, 0, sizeof(task_.head));
    for (auto& c : task_.codes) c = 0;
    for (auto& p : task_.progress) p = nullptr;
    task_.finalReply = "done";
    task_.step = 0;
    task_.textEvents = 0;
    task_.head.userData = &task_;
    task_.head.onTimer = scriptOnTimer;
    initRunnerSession(&task_.head, session, nullptr, "script");
    server()->curRunner = &task_.head;
  }
  ScriptTask task_;
};

TEST_F(TickTest, TaskFinishingOnItsFirstTickSendsItsReplyOnce) {
  start("t1");
  task_.codes[0] = 1;
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({"t1 OK done"}));
  EXPECT_EQ(server()->curRunner, nullptr);
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({}));
}

TEST_F(TickTest, OnlyTheLaterOfTwoProgressLinesReachesTheDeposit) {
  start("t1");
  setRunnerProgress(&task_.head, "first");
  setRunnerProgress(&task_.head, "second");
  proxyServerOnTimer(server());
  EXPECT_STREQ(server()->deposit.reply, "t1 WIP second");
  EXPECT_STREQ(task_.head.reply, "");
  request("t1 ?");
  EXPECT_EQ(replies(), Replies({"t1 WIP second"}));
  request("t1 ?");
  EXPECT_EQ(replies(), Replies({"t1 OK "}));
}

TEST_F(TickTest, ProgressIsDepositedOnceAndReplacedByANewerLine) {
  start("t1");
  task_.progress[0] = "10%";
  task_.progress[2] = "90%";
  proxyServerOnTimer(server());
  EXPECT_STREQ(server()->deposit.reply, "t1 WIP 10%");
  proxyServerOnTimer(server());  // nothing new: the deposit stays
  EXPECT_STREQ(server()->deposit.reply, "t1 WIP 10%");
  proxyServerOnTimer(server());
  EXPECT_STREQ(server()->deposit.reply, "t1 WIP 90%");
  EXPECT_EQ(replies(), Replies({}));
}

TEST_F(TickTest, DepositOfAnEarlierTaskIsDroppedWhenAnotherSessionTicks) {
  copyText(server()->deposit.session, "old");
  copyText(server()->deposit.reply, "old WIP stale");
  start("new");
  proxyServerOnTimer(server());
  EXPECT_STREQ(server()->deposit.session, "");
  request("old ?");
  EXPECT_EQ(replies(), Replies({"old OK "}));
}

TEST_F(TickTest, IndirectFinalReplyGoesToTheDeposit) {
  start("t1");
  task_.codes[0] = -12;
  task_.head.replyDirect = false;
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Replies({}));
  EXPECT_EQ(server()->curRunner, nullptr);
  request("t1 ?");
  EXPECT_EQ(replies(), Replies({"t1 OK done"}));
}

TEST_F(TickTest, FinalReplyGoesToTheSenderOfTheMostRecentDatagram) {
  start("t1");
  task_.codes[1] = 1;
  sockaddr_in otherAddr{};
  int other = openLoopbackUdp(&otherAddr);
  // The second sender's query arrives through the loop, which records it
  // as the peer of every later reply.
  const char query[] = "zz ?";
  sendto(other, query, strlen(query), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress), sizeof(sockaddr_in));
  setMonotonicSource(fakeMonotonic);
  gFakeMicros = 5000000;
  server()->lastTickMicros = gFakeMicros;
  runProxyPass(server(), 10000);
  EXPECT_EQ(drain(other), Replies({"zz OK "}));
  gFakeMicros += kTickMicros;
  runProxyPass(server(), 0);  // tick 1
  gFakeMicros += kTickMicros;
  runProxyPass(server(), 0);  // tick 2 ends the task
  setMonotonicSource(nullptr);
  EXPECT_EQ(drain(other), Replies({"t1 OK done"}));
  EXPECT_EQ(replies(), Replies({}));
  close(other);
}

// Ticks are spaced by the monotonic clock, not by quiet: a datagram does
// not stop a due tick, and no tick comes before 10 ms have passed.
TEST_F(TickTest, TicksKeepTheirPaceWhileDatagramsKeepArriving) {
  setMonotonicSource(fakeMonotonic);
  gFakeMicros = 1000000;
  server()->lastTickMicros = gFakeMicros;
  start("t1");
  sockaddr_in clientAddr{};
  int client = openLoopbackUdp(&clientAddr);
  const char query[] = "t1 ?";
  // A datagram every 4 ms for 100 ms: ten ticks are due, each after 10 ms.
  int ticksAt[32];
  int ticks = 0;
  for (int pass = 1; pass <= 25; ++pass) {
    gFakeMicros += 4000;
    sendto(client, query, strlen(query), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress), sizeof(sockaddr_in));
    runProxyPass(server(), 10000);
    if (task_.step > ticks) ticksAt[ticks++] = pass;
  }
  EXPECT_EQ(ticks, 8);  // at 12, 24 (+12), ... ms: every third pass, 4 ms passes never closer than 10 ms
  for (int i = 1; i < ticks; ++i) EXPECT_GE((ticksAt[i] - ticksAt[i - 1]) * 4000, kTickMicros) << i;
  EXPECT_EQ(drain(client).size(), 25u);
  // A pass before the next tick is due serves its datagram and ticks not.
  int before = task_.step;
  gFakeMicros += 1000;
  sendto(client, query, strlen(query), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress), sizeof(sockaddr_in));
  runProxyPass(server(), 10000);
  EXPECT_EQ(task_.step, before);
  setMonotonicSource(nullptr);
  close(client);
}

TEST_F(TickTest, EventsReachOnlyTheCurrentTasksFilledSlots) {
  onTestResponse(server(), 1, "OK");  // no task: nothing happens
  start("t1");
  onTestResponse(server(), 1, "OK");  // slot empty: skipped
  EXPECT_EQ(task_.textEvents, 0);
  task_.head.onTestResponse = scriptOnText;
  task_.head.onFabResponse = scriptOnText;
  onTestResponse(server(), 7, "VALUE:-57");
  EXPECT_EQ(task_.lastText, "VALUE:-57");
  onFabResponse(server(), 8, "{\"ok\":1}");
  EXPECT_EQ(task_.lastText, "{\"ok\":1}");
  onFacSipTestResponse(server(), 9, "ignored");
  EXPECT_EQ(task_.textEvents, 2);
}

// --- the runner framework itself ---

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&head_, 0, sizeof(head_));
    initRunnerSession(&head_, "s7", nullptr, "measure rssi");
  }
  RunnerHead head_;
};

TEST_F(RunnerTest, InitSessionResetsTheRunButNotTicks) {
  head_.ticks = 42;
  head_.status = RUNNER_FAILED;
  head_.result = -3;
  copyText(head_.reply, "old");
  initRunnerSession(&head_, "s8", nullptr, "cmd");
  EXPECT_EQ(head_.ticks, 42);
  EXPECT_EQ(head_.status, RUNNER_NEW);
  EXPECT_EQ(head_.result, 0);
  EXPECT_STREQ(head_.reply, "");
  EXPECT_TRUE(head_.replyDirect);
  EXPECT_STREQ(head_.session, "s8");
}

TEST_F(RunnerTest, PresetAndSubmit) {
  presetRunner(&head_, 0, "ignored");
  EXPECT_STREQ(head_.presetReply, "");
  head_.status = 3;
  submitRunner(&head_);
  EXPECT_EQ(head_.result, 0);
  EXPECT_EQ(head_.status, 3);

  presetRunner(&head_, 1, "-57");
  submitRunner(&head_);
  EXPECT_EQ(head_.status, RUNNER_OK);
  EXPECT_STREQ(head_.reply, "s7 OK -57");

  presetRunner(&head_, -2, "设备失败");
  submitRunner(&head_);
  EXPECT_EQ(head_.status, RUNNER_FAILED);
  EXPECT_STREQ(head_.reply, "s7 ERR 设备失败");
}

TEST_F(RunnerTest, AbortWithTimeoutCode) {
  head_.ticks = 999;
  abortRunner(&head_, 200, "TIMEOUT");
  EXPECT_EQ(head_.status, RUNNER_FAILED);
  EXPECT_EQ(head_.result, 200);
  EXPECT_EQ(head_.ticks, 0);
  EXPECT_STREQ(head_.reply, "s7 ERR TIMEOUT");
}

TEST_F(RunnerTest, LongReplyIsCutTo511Characters) {
  std::string text(600, 'x');
  abortRunner(&head_, -1, text.c_str());
  EXPECT_EQ(strlen(head_.reply), 511u);
  setRunnerProgress(&head_, text.c_str());
  EXPECT_EQ(strlen(head_.reply), 511u);
}

TEST_F(RunnerTest, RunLogIsOpenedOnceTruncatedOnRestartAndGetsLogLines) {
  char dir[] = "/tmp/quorin-runlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(openRunnerLog(&head_, dir, "s7"));
  FILE* first = head_.logFile;
  EXPECT_TRUE(openRunnerLog(&head_, dir, "other"));
  EXPECT_EQ(head_.logFile, first);
  logRunner(&head_, "%d: line one\n", 1);
  closeRunnerLog(&head_);
  EXPECT_EQ(head_.logFile, nullptr);
  ASSERT_TRUE(openRunnerLog(&head_, dir, "s7"));
  logRunner(&head_, "again\n");
  closeRunnerLog(&head_);
  std::string path = std::string(dir) + "/s7.log";
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "again\n");
  EXPECT_FALSE(openRunnerLog(&head_, "/nonexistent/dir", "s7"));
  EXPECT_EQ(head_.logFile, nullptr);
  unlink(path.c_str());
  rmdir(dir);
}

// A configuration without a log directory gives tasks no run log, never
// one at the root of the file system.
TEST_F(RunnerTest, NoLogDirectoryNoRunLog) {
  const char* const directories[] = {"", nullptr};
  for (const char* directory : directories) {
    EXPECT_FALSE(openRunnerLog(&head_, directory, "quorin-no-dir"));
    EXPECT_EQ(head_.logFile, nullptr);
  }
  EXPECT_NE(access("/quorin-no-dir.log", F_OK), 0);
  logRunner(&head_, "console only\n");  // still fine without a log
}

// The run log is named after the UI's session tag; no tag may place it
// outside the log directory, and the ping of "add" must not inherit it.
TEST_F(RunnerTest, RunLogNameStaysInTheLogDirectory) {
  const struct {
    const char* tag;
    const char* fileName;
  } cases[] = {
      {"t7", "t7.log"},
      {"a.b-c_d", "a.b-c_d.log"},
      {"测试1", "测试1.log"},
      {"../../x", "_._.._x.log"},
      {"/etc/passwd", "_etc_passwd.log"},
      {".hidden", "_hidden.log"},
      {"a\\b\tc", "a_b_c.log"},
      {"", ".log"},
  };
  for (const auto& c : cases) {
    char name[128];
    runLogFileName(c.tag, name, sizeof(name));
    EXPECT_STREQ(name, c.fileName) << c.tag;
  }
  char dir[] = "/tmp/quorin-runlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(openRunnerLog(&head_, dir, "../escape"));
  EXPECT_NE(fcntl(fileno(head_.logFile), F_GETFD) & FD_CLOEXEC, 0);
  closeRunnerLog(&head_);
  std::string inside = std::string(dir) + "/_._escape.log";
  EXPECT_EQ(access(inside.c_str(), F_OK), 0);
  unlink(inside.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// Datagrams as they come off the socket: an empty one is ignored, one longer
// than the receive buffer is cut to 6143 bytes and still served.
TEST_F(TickTest, OversizedAndEmptyDatagramsThroughTheSocket) {
  sockaddr_in clientAddr{};
  int client = openLoopbackUdp(&clientAddr);
  auto deliver = [&](const std::string& datagram) {
    sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress),
           sizeof(sockaddr_in));
    runProxyPass(server(), 10000);
    return drain(client);
  };
  EXPECT_EQ(deliver(""), Replies({}));
  std::string big = "t1 version " + std::string(9000, 'x');
  EXPECT_EQ(deliver(big), Replies({"t1 ACK", "t1 OK 9.du63175"}));
  // The byte after the 6143rd is never read: a tag ending exactly there is
  // answered as cut.
  std::string edge = std::string(6141, 'a') + " ?" + "ZZZZ";
  Replies r = deliver(edge);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 1023u) << "the reply line is bounded by its buffer";
  close(client);
}

}  // namespace

namespace {

// The loop waits the 10 ms tick only while a tick can do something.
// An interrupted search must not keep its mDNS listener: the loop would keep
// parsing LAN answers and waking every tick while nothing runs.
TEST_F(TickTest, InterruptedSearchLetsTheLoopIdleAgain) {
  NetnsChildResult r = runInNetns([this] {
    if (!addVethPair("px0", "10.79.0.1/24", "px1", "10.79.0.2/24")) return 91;
    initSearchRunner(&server()->searchRunner, &server()->umpManager);
    request("s1 check target");
    proxyServerOnTimer(server());
    bool searching = isMdnsInSearch();
    long busyWait = proxyWaitMicros(server());
    request("i1 interrupt");
    bool stillSearching = isMdnsInSearch();
    long idleWait = proxyWaitMicros(server());
    printf("searching=%d busy=%ld after=%d idle=%ld\n", searching, busyWait, stillSearching, idleWait);
    return searching && busyWait == kTickMicros && !stillSearching && idleWait == kIdleWaitMicros ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// With "uiAllow" set, a sender outside the list gets no reply, changes
// nothing (not even where a running task's answer goes) and is named on
// the console once a minute at most; a listed sender is served as before.
TEST_F(TickTest, UiAllowListDropsOtherSenders) {
  ASSERT_TRUE(parseUiAllowEntry("10.20.0.0/24", &config_->uiAllow[0]));
  config_->uiAllowCount = 1;
  start("t1");
  sockaddr_in clientAddr{};
  int client = openLoopbackUdp(&clientAddr);
  testing::internal::CaptureStdout();
  for (const char* text : {"x1 interrupt", "x2 version"}) {
    sendto(client, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress), sizeof(sockaddr_in));
    runProxyPass(server(), 10000);
  }
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(drain(client).empty());
  EXPECT_EQ(server()->curRunner, &task_.head) << "a refused sender interrupted the task";
  EXPECT_EQ(server()->uiPeer.sin_port, peerAddr_.sin_port) << "a refused sender took the task's replies";
  const std::string line = "  ERR: ui request from 127.0.0.1 dropped: sender not in uiAllow\n";
  EXPECT_NE(console.find(line), std::string::npos) << console;
  EXPECT_EQ(console.find(line), console.rfind(line)) << "more than one line for one sender";

  ASSERT_TRUE(parseUiAllowEntry("127.0.0.0/8", &config_->uiAllow[1]));
  config_->uiAllowCount = 2;
  const char version[] = "x3 version";
  server()->curRunner = nullptr;
  sendto(client, version, strlen(version), 0, reinterpret_cast<sockaddr*>(&server()->uiAddress), sizeof(sockaddr_in));
  runProxyPass(server(), 10000);
  EXPECT_EQ(drain(client), Replies({"x3 ACK", "x3 OK 9.du63175"}));
  close(client);
}

TEST_F(TickTest, LongerWaitOnlyWhileNothingNeedsATick) {
  EXPECT_EQ(proxyWaitMicros(server()), kIdleWaitMicros);
  start("t1");
  EXPECT_EQ(proxyWaitMicros(server()), kTickMicros);
  server()->curRunner = nullptr;
  UmpManager& manager = server()->umpManager;
  manager.count = 1;
  const struct {
    int32_t status;
    long wait;
  } cases[] = {
      {UCS_INIT, kTickMicros},           {UCS_LOGGED_IN, kTickMicros},      {UCS_WAITING, kIdleWaitMicros},
      {UCS_AS_NEW_DEV, kIdleWaitMicros}, {UCS_AS_OLD_DEV, kIdleWaitMicros},
  };
  for (const auto& c : cases) {
    manager.clients[0].status = c.status;
    EXPECT_EQ(proxyWaitMicros(server()), c.wait) << c.status;
  }
  manager.count = 0;
}

}  // namespace

namespace {

// The wait that reaches select: a tick's wait is cut to the next tick, the
// idle wait is kept whole whenever the last tick was.
TEST(SelectWait, OnlyATicksWaitIsCutToTheNextTick) {
  const struct {
    const char* name;
    long timeout;
    int64_t sinceLastTick;
    long wait;
  } cases[] = {
      {"tick, just ticked", kTickMicros, 0, kTickMicros},
      {"tick, 4 ms after the last", kTickMicros, 4000, 6000},
      {"tick, overdue", kTickMicros, 25000, 0},
      {"shorter than the tick", 2000, 1000, 2000},
      {"idle, just ticked", kIdleWaitMicros, 0, kIdleWaitMicros},
      {"idle, 4 ms after the last tick", kIdleWaitMicros, 4000, kIdleWaitMicros},
      {"idle, long after the last tick", kIdleWaitMicros, 900000, kIdleWaitMicros},
  };
  for (const auto& c : cases) {
    const int64_t now = 5000000;
    EXPECT_EQ(selectWaitMicros(c.timeout, now - c.sinceLastTick, now), c.wait) << c.name;
  }
}

// An idle engine's loop over a quiet second on the real clock: it wakes for
// its idle wait (four times a second), not for every tick. A loaded machine
// can only make it wake less often.
TEST_F(TickTest, IdleLoopWakesOnlyForItsIdleWait) {
  ASSERT_EQ(proxyWaitMicros(server()), kIdleWaitMicros);
  const int64_t start = monotonicMicros();
  int passes = 0;
  while (monotonicMicros() - start < 1000000) {
    ASSERT_EQ(runProxyPass(server(), proxyWaitMicros(server())), 0);
    ++passes;
  }
  EXPECT_LE(passes, 10);
}

}  // namespace
