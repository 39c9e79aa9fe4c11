// The administration handlers in process: every refusal text, the factory
// self-test descriptions the shortcuts build, the registration rules and the
// identity reads, read back from the exact reply datagrams.
#include <string>
#include <vector>

#include "config/serial_numbers.h"
#include "core/ui_fixture.h"
#include "device/ump_client.h"

namespace {

// Each test gets the base fixture's server with every administration runner initialised on it and
// both stored serial numbers emptied; without a call to withTarget the server has no device, so
// the tests can check both the refusals for a missing device and the tasks that start once one is
// present.
class AdminHandlers : public UiFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the runners below are initialised on its server and
    // configuration.
    UiFixture::SetUp();
    initSearchRunner(&server()->searchRunner, &server()->umpManager);
    initCpuidRunner(&server()->cpuidRunner);
    initBoardRegRunner(&server()->boardRegRunner, config_.get());
    initFacSipTestRunner(&server()->facSipTestRunner);
    initGetPropRunner(&server()->getPropRunner);
    initSetPropRunner(&server()->setPropRunner);
    initSaveRunner(&server()->saveRunner);
    initLoadRunner(&server()->loadRunner);
    initUpgradeRunner(&server()->upgradeRunner, config_.get());
    initReboorRunner(&server()->rebootRunner);
    initButtonRunner(&server()->buttonRunner);
    initLedRunner(&server()->ledRunner);
    initCleanRunner(&server()->cleanRunner);
    initClearDeviceRunner(&server()->clearDeviceRunner);
    initTestPortRunner(&server()->testPortRunner);
    initMeshRunner(&server()->meshRunner);
    // Registration answers depend on these two globals, so a number left over from an earlier test
    // would turn a fresh registration into "already registered" or "devicesn present".
    clearText(g_boardsn);
    clearText(g_devicesn);
  }
  // A target connection that sends nowhere (no runner here reaches a device).
  void withTarget() {
    UmpClient* client = &server()->umpManager.clients[0];
    // A socket of -1 keeps any packet a runner might build from reaching a real device.
    client->socket = -1;
    client->status = UCS_AS_NEW_DEV;
    // Both the count and the target pointer are set, so handlers that test either one see a
    // present device.
    server()->umpManager.count = 1;
    server()->umpManager.target = client;
  }
  // Request, then the reply lines; the task (if one started) is left running.
  std::vector<std::string> run(const std::string& text) {
    // Clearing the current task first means a non-null value after the request can only come from
    // this request, not from a task an earlier call left running.
    server()->curRunner = nullptr;
    request(text);
    return replies();
  }
  std::string selfTestStarted() {
    // Any other current task yields a marker text, so a failed comparison shows what happened
    // instead of stale parameters.
    if (server()->curRunner != &server()->facSipTestRunner.head) return "<no self-test>";
    return server()->facSipTestRunner.parameters;
  }
};

using Lines = std::vector<std::string>;

// One shortcut request and its expected outcome, either a self-test description or a refusal text.
struct ShortcutCase {
  const char* request;
  const char* description;  // null: refused with `refusal`
  const char* refusal;
};

TEST_F(AdminHandlers, SelfTestShortcutsBuildTheirDescriptions) {
  withTarget();
  const ShortcutCase cases[] = {
      {"t gpio", "type=\"2\" start=\"1\"", nullptr},
      {"t extopen tx", "type=\"3\" trx=\"tx\"", nullptr},
      {"t extopen rx", "type=\"3\" trx=\"rx\"", nullptr},
      {"t extopen", nullptr, "extopen指令缺少参数: tx/rx"},
      {"t extopen TX", nullptr, "extopen参数错误，只支持 tx 或 rx"},
      {"t channel A", "type=\"3\" path=\"a\"", nullptr},
      {"t channel a", "type=\"3\" path=\"a\"", nullptr},
      {"t channel B", "type=\"3\" path=\"b\"", nullptr},
      {"t channel b", "type=\"3\" path=\"b\"", nullptr},
      {"t channel", nullptr, "channel指令缺少参数: A/B"},
      {"t channel c", nullptr, "channel参数错误，只支持 A 或 B"},
      {"t channel AB", nullptr, "channel参数错误，只支持 A 或 B"},
      {"t bypass a 2 1", "type=\"3\" path=\"a\" band=\"2.4\" bypass=\"1\"", nullptr},
      {"t bypass B 5 0", "type=\"3\" path=\"b\" band=\"5\" bypass=\"0\"", nullptr},
      {"t bypass a 2", nullptr, "bypass指令缺少参数: <A/B> <2/5> <0/1>"},
      {"t bypass c 7 9", nullptr, "bypass路径参数错误，只支持 A 或 B"},
      {"t bypass a 7 9", nullptr, "bypass频段参数错误，只支持 2 或 5"},
      {"t bypass a 5 9", nullptr, "bypass控制参数错误，只支持 0 或 1"},
      {"t bypass a 2.4 1", nullptr, "bypass频段参数错误，只支持 2 或 5"},
      {"t getsn model", "type=\"6\" cmd=\"10\"", nullptr},
      {"t getsn device", "type=\"6\" cmd=\"9\"", nullptr},
      {"t register model QDM-01", "type=\"5\" sn=\"QDM-01\"", nullptr},
      {"t register device QDP-0042", "type=\"8\" sn=\"QDP-0042\"", nullptr},
  };
  // An accepted shortcut only acknowledges and starts the "fac_sip_test" task aimed at the target;
  // a refused one adds an ERR line and starts nothing. Paths are case-blind for channel and
  // bypass, extopen is not ("TX" is refused), and the bypass band "2" becomes "2.4" while "2.4"
  // itself is refused.
  for (const ShortcutCase& c : cases) {
    Lines lines = run(c.request);
    if (c.description != nullptr) {
      EXPECT_EQ(lines, Lines{"t ACK"}) << c.request;
      EXPECT_EQ(selfTestStarted(), c.description) << c.request;
      EXPECT_STREQ(server()->facSipTestRunner.head.command, "fac_sip_test");
      EXPECT_EQ(server()->facSipTestRunner.head.target, server()->umpManager.target);
    } else {
      EXPECT_EQ(lines, (Lines{"t ACK", std::string("t ERR ") + c.refusal})) << c.request;
      EXPECT_EQ(server()->curRunner, nullptr) << c.request;
    }
  }
}

// No target is set here. The refusal text varies by command: self-tests and board registration say
// the device under test is not ready, identity reads say not ready or not logged in. "t extopen"
// without its argument still gets the target refusal, so that check comes first, while a bare "t
// register" is refused for its missing content before any target check.
TEST_F(AdminHandlers, DeviceCommandsNeedATarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"t gpio", "t ERR 待测设备未就绪"},
      {"t extopen tx", "t ERR 待测设备未就绪"},
      {"t channel A", "t ERR 待测设备未就绪"},
      {"t bypass a 2 1", "t ERR 待测设备未就绪"},
      {"t extopen", "t ERR 待测设备未就绪"},
      {"t cpuid", "t ERR 目标设备未就绪或未登陆!"},
      {"t getsn board", "t ERR 目标设备未就绪或未登陆!"},
      {"t register board QDB-1", "t ERR 目标设备未就绪"},
      {"t register", "t ERR 未指定注册内容!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.first), (Lines{"t ACK", c.second})) << c.first;
    EXPECT_EQ(server()->curRunner, nullptr) << c.first;
  }
}

// None of these refusals may store a board number or start a task.
TEST_F(AdminHandlers, RegistrationRefusals) {
  withTarget();
  const std::pair<const char*, const char*> cases[] = {
      {"t register product QDB-1", "未知注册对象!"},
      {"t register model", "in-complete board registration command!"},
      {"t register device", "in-complete device registration command!"},
      {"t register board", "in-complete device registration command!"},
      {"t register board QD1-0001", "有小写字母"},
      {"t register board QdB-0001", "有小写字母"},
      {"t register board 1QD-0001", "有小写字母"},
      {"t register board QD", "有小写字母"},
      {"t register model qdm-1", "有小写字母"},
      {"t register device QD_-1", "有小写字母"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.first), (Lines{"t ACK", std::string("t ERR ") + c.second})) << c.first;
    EXPECT_EQ(server()->curRunner, nullptr) << c.first;
    EXPECT_STREQ(g_boardsn, "") << c.first;
  }
}

TEST_F(AdminHandlers, BoardRegistrationRules) {
  withTarget();
  // Only upper-case letters and "-" are looked at, and only the first three.
  EXPECT_EQ(run("t register board --Q-x7-0001"), Lines{"t ACK"});
  EXPECT_EQ(server()->curRunner, &server()->boardRegRunner.head);
  EXPECT_STREQ(server()->boardRegRunner.boardSn, "--Q-x7-0001");
  EXPECT_STREQ(server()->boardRegRunner.boardModel, "--Q");
  EXPECT_STREQ(g_boardsn, "--Q-x7-0001");
  // Same number again: answered at once, whatever became of the first task.
  EXPECT_EQ(run("t register board --Q-x7-0001"), (Lines{"t ACK", "t OK 注册成功"}));
  EXPECT_EQ(server()->curRunner, nullptr);
  EXPECT_EQ(run("t register board QDB-A1-0002"), (Lines{"t ACK", "t ERR 该设备已注册"}));
  // A "check" forgets the numbers.
  run("t check");
  EXPECT_STREQ(g_boardsn, "");
  // A stored device number blocks board registration outright, even with the board number emptied.
  copyText(g_devicesn, "QDP-0001");
  EXPECT_EQ(run("t register board QDB-A1-0002"), (Lines{"t ACK", "t ERR 存在devicesn,不允许注册"}));
  clearText(g_devicesn);
  EXPECT_EQ(run("t register board QDB"), Lines{"t ACK"});
  // A number without hyphens still starts the task, only with an empty model.
  EXPECT_STREQ(server()->boardRegRunner.boardModel, "");  // fewer than two hyphens
}

// Unlike "getsn model" and "getsn device", which run as factory self-tests, these words go to the
// identity-read task, which keeps the word both as its item and as its command name.
TEST_F(AdminHandlers, IdentityReads) {
  withTarget();
  const std::pair<const char*, const char*> cases[] = {
      {"t cpuid", "cpuid"},       {"t getsn board", "board"},     {"t getsn module", "module"},
      {"t getsn cpuid", "cpuid"}, {"t getsn device2", "device2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.first), Lines{"t ACK"}) << c.first;
    EXPECT_EQ(server()->curRunner, &server()->cpuidRunner.head) << c.first;
    EXPECT_STREQ(server()->cpuidRunner.item, c.second);
    EXPECT_STREQ(server()->cpuidRunner.head.command, c.second);
  }
  EXPECT_EQ(run("t getsn"), (Lines{"t ACK", "t ERR getsn指令缺少参数: model/device/board/module/cpuid"}));
  EXPECT_EQ(server()->curRunner, nullptr);
}

// "getsn board" stores the board number before it replies, so "register
// board" with the same number is answered by its handler at once.
TEST_F(AdminHandlers, GetSnBoardThenRegisterSameNumber) {
  withTarget();
  EXPECT_EQ(run("g1 getsn board"), Lines{"g1 ACK"});
  RunnerHead* task = server()->curRunner;
  ASSERT_EQ(task, &server()->cpuidRunner.head);
  // The first timer tick sends the property request; only then does a device answer make sense to
  // the task.
  proxyServerOnTimer(server());  // the property request goes out
  // A 24-byte header followed by the payload holding the board number text, fed in as if it had
  // come from the device.
  std::vector<uint8_t> answer(24, 0);
  answer[0] = 0x53;
  answer[12] = 0x06;
  const uint8_t payload[] = {1, 5, 11, 'Q', 'D', 'B', '-', 'A', '1', '-', '0', '0', '0', '7'};
  answer.insert(answer.end(), payload, payload + sizeof(payload));
  onDevicePacket(server(), answer.data(), static_cast<int>(answer.size()));
  // The packet handler stores the number before any reply is sent, which is what lets the later
  // registration be answered at once.
  EXPECT_STREQ(g_boardsn, "QDB-A1-0007");
  // The next tick completes the task and sends its reply.
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Lines{"g1 OK QDB-A1-0007"});
  EXPECT_EQ(server()->curRunner, nullptr);
  EXPECT_EQ(run("g2 register board QDB-A1-0007"), (Lines{"g2 ACK", "g2 OK 注册成功"}));
}

// Thirty-two lower-case hex digits, the only MD5 form upgrade accepts.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

TEST_F(AdminHandlers, ServiceCommandRefusals) {
  withTarget();
  // 9 + 119 = 128 characters, one past the 127 the refusal names; the path is 5 + 507 = 512.
  const std::string longUrl = "http://h/" + std::string(119, 'u');  // 128 characters
  const std::string longPath = "/tmp/" + std::string(507, 'p');     // 512 characters
  const std::pair<std::string, std::string> cases[] = {
      {"t test", "test指令未指定功能!"},
      {"t test fac_sip", "fac_sip测试指令未指定参数!"},
      {"t test speaker", "test指令指定了未知功能!"},
      {"t load rssi", "load!"},
      {"t load gain /tmp/x", "load指令指定了未知数据!"},
      {"t load rssi " + longPath, "无法打开要保存的文件"},
      {"t save", "save指令参数不足!"},
      {"t save " + longPath, "无法打开文件 '" + longPath + "'"},
      {"t upgrade mcu " + kMd5, "upgrade指令参数不足!"},
      {"t upgrade dsp " + kMd5 + " http://h/a", "upgrade指令指定了未知升级目标!"},
      {"t upgrade app 0123 http://h/a", "upgrade指令的MD5必须是32位十六进制数字"},
      {"t upgrade ram " + kMd5 + "0 http://h/a", "upgrade指令的MD5必须是32位十六进制数字"},
      {"t upgrade mcu " + kMd5 + " " + longUrl, "upgrade指令的URL无效或超过127个字符"},
      {"t upgrade rom " + kMd5 + " " + longUrl, "upgrade指令的URL无效或超过127个字符"},
      {"t getprop 1ff 1", "非法属性页 '1ff'"},
      {"t getprop 3 zz", "非法属性标签 'zz'"},
      {"t setprop x 9 1 200", "非法属性页 'x'"},
      {"t setprop 1 9 1 -5", "非法属性值 '-5'"},
      {"t setprop 1 9 1 256", "非法属性值 '256'"},
      {"t setprop 1 9 2 65536", "非法属性值 '65536'"},
      {"t setprop 1 9 one 1", "非法属性长度 'one'"},
      {"t led", "led指令缺少参数"},
      {"t led 1 2 3", "wrong usage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.first), (Lines{"t ACK", "t ERR " + c.second})) << c.first;
    EXPECT_EQ(server()->curRunner, nullptr) << c.first;
  }
  // Other token counts of "setprop" get the acknowledge only.
  EXPECT_EQ(run("t setprop 1 9 1"), Lines{"t ACK"});
  EXPECT_EQ(run("t setprop 1 9 1 2 3"), Lines{"t ACK"});
}

// No target is set. Most service commands give the device-not-ready text; getprop and setprop give
// the not-logged-in text. "m" is no MD5, yet the target refusal comes first.
TEST_F(AdminHandlers, ServiceCommandsNeedATarget) {
  for (const char* text : {"t test port", "t load rssi /tmp/x", "t save /tmp/x", "t upgrade mcu m u", "t reboot",
                           "t led 1", "t clean", "t cleardevicesn"}) {
    EXPECT_EQ(run(text), (Lines{"t ACK", "t ERR 待测设备未就绪"})) << text;
    EXPECT_EQ(server()->curRunner, nullptr) << text;
  }
  for (const char* text : {"t getprop 1 5", "t setprop 1 5 1 1"}) {
    EXPECT_EQ(run(text), (Lines{"t ACK", "t ERR 目标设备未就绪或未登陆!"})) << text;
  }
}

TEST_F(AdminHandlers, ServiceCommandsStartTheirTasks) {
  withTarget();
  copyText(config_->logDir, "/nonexistent-quorin-logs");
  ProxyServer* s = server();
  struct Case {
    std::string request;
    RunnerHead* task;
    const char* command;
  };
  // Each task is given a command name of its own, e.g. "cleardevicesn" runs as "clearDevice" and
  // load keeps the data name.
  const Case cases[] = {
      {"t test port", &s->testPortRunner.head, "test port"},
      {"t test button", &s->buttonRunner.head, "test button"},
      {"t test mesh", &s->meshRunner.head, "test mesh"},
      {"t load tssi_200m_2tx /tmp/t.bin", &s->loadRunner.head, "load tssi_200m_2tx"},
      {"t save /tmp/s.bin", &s->saveRunner.head, "save"},
      {"t upgrade mcu " + kMd5 + " http://h/m.bin", &s->upgradeRunner.head, "upgrade mcu"},
      {"t upgrade app " + kMd5 + " http://h/a.img", &s->upgradeRunner.head, "upgrade app"},
      {"t getprop 3 1c", &s->getPropRunner.head, "getprop"},
      {"t setprop 1 9 2 4660", &s->setPropRunner.head, "setprop"},
      {"t reboot", &s->rebootRunner.head, "reboot"},
      {"t led 99", &s->ledRunner.head, "led"},
      {"t clean", &s->cleanRunner.head, "clean"},
      {"t cleardevicesn", &s->clearDeviceRunner.head, "clearDevice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.request), Lines{"t ACK"}) << c.request;
    EXPECT_EQ(server()->curRunner, c.task) << c.request;
    EXPECT_STREQ(c.task->command, c.command) << c.request;
    EXPECT_EQ(c.task->target, server()->umpManager.target) << c.request;
  }
  // Upgrades share one runner, so its fields hold the last upgrade case (app, target 3, its URL).
  // The port test uses 10 samples when the request gives none, the getprop tag "1c" is read as hex
  // (0x1c), and the setprop value 4660 is read as decimal.
  EXPECT_EQ(s->testPortRunner.sampleCount, 10);
  EXPECT_STREQ(s->loadRunner.pcPath, "/tmp/t.bin");
  EXPECT_STREQ(s->saveRunner.pcPath, "/tmp/s.bin");
  EXPECT_EQ(s->upgradeRunner.upgradeTarget, 3);
  EXPECT_EQ(s->upgradeRunner.md5, kMd5);
  EXPECT_STREQ(s->upgradeRunner.url, "http://h/a.img");
  EXPECT_EQ(s->getPropRunner.page, 3u);
  EXPECT_EQ(s->getPropRunner.tag, 0x1cu);
  EXPECT_EQ(s->setPropRunner.width, 2);
  EXPECT_EQ(s->setPropRunner.value, 4660u);
  EXPECT_EQ(s->ledRunner.ledMode, 99);

  // "setprop" prints the numbers it read and the value as the request wrote it.
  testing::internal::CaptureStdout();
  // A "0x" prefix on the page is accepted and read as 1, and the tag is again hex.
  EXPECT_EQ(run("t setprop 0x1 1c 4 0200"), Lines{"t ACK"});
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("page = 1, tag = 1c, data = 200, len = 4\ndata = 0200\n"), std::string::npos) << console;
  EXPECT_EQ(s->setPropRunner.page, 1u);
  EXPECT_EQ(s->setPropRunner.tag, 0x1cu);

  // "upgrade ram|rom" and "test fac_sip" are factory self-tests.
  EXPECT_EQ(run("t upgrade ram " + kMd5 + " http://h/r.bin"), Lines{"t ACK"});
  EXPECT_EQ(selfTestStarted(), "type=\"1\" url=\"http://h/r.bin\" md5=\"" + kMd5 + "\"");
  EXPECT_EQ(run("t upgrade rom " + kMd5 + " http://h/o.bin"), Lines{"t ACK"});
  EXPECT_EQ(selfTestStarted(), "type=\"4\" url=\"http://h/o.bin\" md5=\"" + kMd5 + "\"");
  EXPECT_EQ(run("t test fac_sip type=9 a=1 b"), Lines{"t ACK"});
  EXPECT_EQ(selfTestStarted(), "type=9 a=1 b");
}

}  // namespace
