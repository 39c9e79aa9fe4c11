// The UI protocol as the station sees it: exact reply bytes for protocol
// requests, refusals and the commands served by the dispatcher itself.
#include <cstring>
#include <string>

#include "config/serial_numbers.h"
#include "ui_fixture.h"

namespace {

// A task of the tests' own: it runs until told otherwise.
struct IdleTask {
  RunnerHead head;
};

// Returns the header's result field, which startIdleTask leaves at zero, so the task's outcome
// only changes when a test writes that field.
int32_t idleOnTimer(void* userData) { return static_cast<IdleTask*>(userData)->head.result; }

// The memset comes first so it cannot wipe what initRunnerSession sets; making the header the
// server's curRunner is what turns the engine busy for the requests that follow.
void startIdleTask(ProxyServer* server, IdleTask* task, const char* session) {
  memset(task, 0, sizeof(*task));
  task->head.userData = task;
  task->head.onTimer = idleOnTimer;
  initRunnerSession(&task->head, session, nullptr, "idle");
  server->curRunner = &task->head;
}

// One request with the exact reply datagrams expected for it, in order.
struct Case {
  const char* name;
  std::string request;
  Replies expected;
};

class DispatcherTest : public UiFixture {};

// Fewer than two tokens get an error under an empty tag, an empty datagram gets no reply at all, a
// trailing CR LF is not taken as an argument, an analyzer probe without an address sends nothing,
// and setprop or getprop with these token counts give only the acknowledge.
TEST_F(DispatcherTest, RequestsAnsweredByTheDispatcher) {
  const Case cases[] = {
      {"version", "t1 version", {"t1 ACK", "t1 OK 9.du63175"}},
      {"version with extra tokens", "t1 version a b c", {"t1 ACK", "t1 OK 9.du63175"}},
      {"crlf ending is not an argument", "t1 version\r\n", {"t1 ACK", "t1 OK 9.du63175"}},
      {"single token", "t1", {" ERR UI指令不完整"}},
      {"single token with trailing blank", "t1 ", {" ERR UI指令不完整"}},
      {"empty datagram text", "", {}},
      {"unknown word", "t1 dance", {"t1 NAK unknown command 'dance'"}},
      {"two blanks make an empty command word", "t1  version", {"t1 NAK unknown command ''"}},
      {"command words are case-sensitive", "t1 Version", {"t1 NAK unknown command 'Version'"}},
      {"progress query with nothing deposited", "s1 ?", {"s1 OK "}},
      {"interrupt with no task", "t2 interrupt", {"t2 ACK", "t2 OK 当前没有要中断的任务!"}},
      {"check without a target", "t3 check", {"t3 ACK", "t3 ERR check指令缺少目标!"}},
      {"check of an unknown device", "t3 check toaster", {"t3 ACK", "t3 ERR 未知设备'toaster'!"}},
      {"analyzer probe without address sends nothing", "t4 ta1", {}},
      {"setprop with five tokens gives only the acknowledge", "t5 setprop 1 2 3", {"t5 ACK"}},
      {"setprop with seven tokens gives only the acknowledge", "t5 setprop 1 2 3 4 5", {"t5 ACK"}},
      {"getprop with five tokens gives only the acknowledge", "t5 getprop 1 2 3", {"t5 ACK"}},
  };
  for (const Case& c : cases) {
    request(c.request);
    EXPECT_EQ(replies(), c.expected) << c.name;
  }
}

// Both the echoed tag and the command word quoted in the refusal are cut to their first 63
// characters.
TEST_F(DispatcherTest, LongTagAndCommandAreCutTo63Characters) {
  std::string tag(70, 'T');
  std::string word(80, 'w');
  request(tag + " " + word);
  Replies got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(63, 'T') + " NAK unknown command '" + std::string(63, 'w') + "'");
}

// The deposited reply goes only to the query whose tag matches the deposit's session, and only
// once: the second "s1 ?" finds the deposit gone and gets the empty OK.
TEST_F(DispatcherTest, ProgressQueryEchoesTheWholeTagAndDeliversTheDepositOnce) {
  copyText(server()->deposit.session, "s1");
  copyText(server()->deposit.reply, "s1 WIP 50%");
  request("s2 ?");
  EXPECT_EQ(replies(), Replies({"s2 OK "}));
  request("s1 ?");
  EXPECT_EQ(replies(), Replies({"s1 WIP 50%"}));
  request("s1 ?");
  EXPECT_EQ(replies(), Replies({"s1 OK "}));
}

TEST_F(DispatcherTest, EmptyDepositNeverMatchesAnEmptyTag) {
  // A leading blank makes an empty tag; the empty deposit must not be "sent".
  request(" ?");
  // The echoed empty tag makes the reply begin with a blank.
  EXPECT_EQ(replies(), Replies({" OK "}));
}

// While curRunner is set, every request except "?" and "interrupt" is refused with the running
// session's name; interrupt clears curRunner, after which version is served again.
TEST_F(DispatcherTest, BusyEngineRefusesEverythingButQueryAndInterrupt) {
  IdleTask task;
  startIdleTask(server(), &task, "s1");
  request("s2 version");
  EXPECT_EQ(replies(), Replies({"s2 ERR 指令 s1 尚未结束"}));
  request("s2 nonsense");
  EXPECT_EQ(replies(), Replies({"s2 ERR 指令 s1 尚未结束"}));
  request("s2 ?");
  EXPECT_EQ(replies(), Replies({"s2 OK "}));
  request("s2 interrupt");
  EXPECT_EQ(replies(), Replies({"s2 ACK", "s2 OK 任务 s1 已被中断"}));
  EXPECT_EQ(server()->curRunner, nullptr);
  request("s3 version");
  EXPECT_EQ(replies(), Replies({"s3 ACK", "s3 OK 9.du63175"}));
}

// mkdtemp gives each run its own directory for the run log that openRunnerLog creates.
TEST_F(DispatcherTest, InterruptClosesTheRunLogAndDropsThePendingReply) {
  IdleTask task;
  startIdleTask(server(), &task, "s1");
  char dir[] = "/tmp/quorin-dispatch-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(openRunnerLog(&task.head, dir, "s1"));
  setRunnerProgress(&task.head, "half way");
  request("s2 interrupt");
  // Interrupt must close the run log before answering.
  EXPECT_EQ(task.head.logFile, nullptr);
  EXPECT_EQ(replies(), Replies({"s2 ACK", "s2 OK 任务 s1 已被中断"}));
  // The progress set before the interrupt must not reach the station on the next timer pass.
  proxyServerOnTimer(server());  // nothing left to deliver
  EXPECT_EQ(replies(), Replies({}));
  // The log is named after the session inside the given directory, which is what this cleanup
  // relies on.
  std::string log = std::string(dir) + "/s1.log";
  unlink(log.c_str());
  rmdir(dir);
}

// A check without a target still empties both stored serial numbers; the replies are drained but
// not checked, since only the cleared globals are under test.
TEST_F(DispatcherTest, CheckEmptiesTheStoredSerialNumbers) {
  copyText(g_boardsn, "BRD-1-2");
  copyText(g_devicesn, "DEV-1-2");
  request("t1 check");
  EXPECT_STREQ(g_boardsn, "");
  EXPECT_STREQ(g_devicesn, "");
  replies();
}

// A failed reload answers with the path it tried, records state 2 and leaves analyzerIP, and so
// the loaded configuration, as it was.
TEST_F(DispatcherTest, ReloadFailureKeepsTheConfigurationAndRecordsState2) {
  copyText(config_->path, "/nonexistent/quorin/fab.cfg");
  copyText(config_->analyzerIP, "10.1.1.1");
  request("t1 reload");
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 ERR 载入 /nonexistent/quorin/fab.cfg 失败"}));
  EXPECT_EQ(server()->reloadState, 2);
  EXPECT_STREQ(config_->analyzerIP, "10.1.1.1");
}

// The example configuration is loaded first so the reload has a loadable configuration behind it.
TEST_F(DispatcherTest, ReloadSuccessRecordsState1) {
  std::string cfg = std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg";
  ASSERT_TRUE(loadFabConfig(config_.get(), cfg.c_str())) << "the example configuration must load";
  request("t1 reload");
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 配置文件已载入"}));
  EXPECT_EQ(server()->reloadState, 1);
}

// requestSession is set first because a refusal is sent under that tag. A leading number is
// accepted silently ("12abc" gives 12), while text with no number sends an ERR naming the
// argument's label and the text.
TEST_F(DispatcherTest, ParseIntArgRefusesTextThatIsNotANumber) {
  copyText(server()->requestSession, "t9");
  int value = 7;
  EXPECT_TRUE(parseIntArg(server(), "TX频率", "5180", &value));
  EXPECT_EQ(value, 5180);
  EXPECT_TRUE(parseIntArg(server(), "TX频率", "12abc", &value));
  EXPECT_EQ(value, 12);
  EXPECT_EQ(replies(), Replies({}));
  EXPECT_FALSE(parseIntArg(server(), "最大增益", "max", &value));
  EXPECT_EQ(replies(), Replies({"t9 ERR 非法最大增益 'max'"}));
}

// The output is the text before the count-th separator counted from the end ("A-B-C-D" with 2
// gives "A-B"); with too few separators, none in the text, or an empty separator it is empty. The
// "junk" fill shows the output is always written.
TEST(ExtractSubstringTest, CutsBeforeTheCountedSeparatorFromTheEnd) {
  struct {
    const char* text;
    const char* sep;
    int count;
    const char* expected;
  } cases[] = {
      {"A-B-C-D", "-", 2, "A-B"}, {"A-B-C-D", "-", 1, "A-B-C"},
      {"A-B-C-D", "-", 3, "A"},   {"A-B-C-D", "-", 4, ""},
      {"ABC", "-", 1, ""},        {"", "-", 1, ""},
      {"A-B", "", 1, ""},         {"QRN-X100-0001", "-", 2, "QRN"},
  };
  for (const auto& c : cases) {
    char out[128] = "junk";
    extractSubstring(c.text, c.sep, c.count, out);
    EXPECT_STREQ(out, c.expected) << c.text << " / " << c.count;
  }
  // Output is capped at 127 characters plus the terminator, so 200 leading x's come back as 127.
  std::string longText = std::string(200, 'x') + "-a-b";
  char out[128];
  extractSubstring(longText.c_str(), "-", 2, out);
  EXPECT_EQ(std::string(out), std::string(127, 'x'));
  extractSubstring(nullptr, "-", 1, out);
  EXPECT_STREQ(out, "");
}

TEST_F(DispatcherTest, HostileDatagramsNeverCrash) {
  // 6143 bytes of separators and words, NUL bytes inside, 64 tokens and
  // more, bytes above 127: the sanitizer build checks every access.
  std::string many;
  // Two hundred extra words give far more tokens than the split keeps; version ignores them and
  // answers as usual.
  for (int i = 0; i < 200; ++i) many += "w" + std::to_string(i) + " ";
  request("t1 version " + many);
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 9.du63175"}));
  request(std::string(6143, ' '));
  replies();
  request(std::string(6143, 'x'));
  EXPECT_EQ(replies(), Replies({" ERR UI指令不完整"}));
  std::string binary;
  // The formula yields bytes from 1 to 255, never 0, so the whole 6143 bytes reach the handler.
  for (int i = 0; i < 6143; ++i) binary.push_back(static_cast<char>((i * 37 + 11) % 255 + 1));
  request(binary);
  replies();
  // handleRequest reads only up to the embedded NUL, so " trailing" is never seen.
  std::string withNul = "t1 version";
  withNul.push_back('\0');
  withNul += " trailing";
  std::vector<char> buf(withNul.begin(), withNul.end());
  buf.push_back('\0');
  handleRequest(server(), buf.data());
  EXPECT_EQ(replies(), Replies({"t1 ACK", "t1 OK 9.du63175"}));
  // Bytes above 127 are echoed unchanged, both in the tag and in the quoted word.
  request("\xff\xfe \xc3\x28");
  EXPECT_EQ(replies(), Replies({"\xff\xfe NAK unknown command '\xc3\x28'"}));
}

}  // namespace
