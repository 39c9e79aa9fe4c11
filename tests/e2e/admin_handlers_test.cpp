// The administration handlers in process: every refusal text, the factory
// self-test descriptions the shortcuts build, the registration rules and the
// identity reads, read back from the exact reply datagrams.
#include <string>
#include <vector>

#include "config/serial_numbers.h"
#include "core/ui_fixture.h"
#include "device/ump_client.h"

namespace {

class AdminHandlers : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    initSearchRunner(&server()->searchRunner, &server()->umpManager);
    initCpuidRunner(&server()->cpuidRunner);
    initBoardRegRunner(&server()->boardRegRunner, config_.get());
    initFacSipTestRunner(&server()->facSipTestRunner);
    clearText(g_boardsn);
    clearText(g_devicesn);
  }
  // A target connection that sends nowhere (no runner here reaches a device).
  void withTarget() {
    UmpClient* client = &server()->umpManager.clients[0];
    client->socket = -1;
    client->status = UCS_AS_NEW_DEV;
    server()->umpManager.count = 1;
    server()->umpManager.target = client;
  }
  // Request, then the reply lines; the task (if one started) is left running.
  std::vector<std::string> run(const std::string& text) {
    server()->curRunner = nullptr;
    request(text);
    return replies();
  }
  std::string selfTestStarted() {
    if (server()->curRunner != &server()->facSipTestRunner.head) return "<no self-test>";
    return server()->facSipTestRunner.parameters;
  }
};

using Lines = std::vector<std::string>;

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
  copyText(g_devicesn, "QDP-0001");
  EXPECT_EQ(run("t register board QDB-A1-0002"), (Lines{"t ACK", "t ERR 存在devicesn,不允许注册"}));
  clearText(g_devicesn);
  EXPECT_EQ(run("t register board QDB"), Lines{"t ACK"});
  EXPECT_STREQ(server()->boardRegRunner.boardModel, "");  // fewer than two hyphens
}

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
  proxyServerOnTimer(server());  // the property request goes out
  std::vector<uint8_t> answer(24, 0);
  answer[0] = 0x53;
  answer[12] = 0x06;
  const uint8_t payload[] = {1, 5, 11, 'Q', 'D', 'B', '-', 'A', '1', '-', '0', '0', '0', '7'};
  answer.insert(answer.end(), payload, payload + sizeof(payload));
  onDevicePacket(server(), answer.data(), static_cast<int>(answer.size()));
  EXPECT_STREQ(g_boardsn, "QDB-A1-0007");
  proxyServerOnTimer(server());
  EXPECT_EQ(replies(), Lines{"g1 OK QDB-A1-0007"});
  EXPECT_EQ(server()->curRunner, nullptr);
  EXPECT_EQ(run("g2 register board QDB-A1-0007"), (Lines{"g2 ACK", "g2 OK 注册成功"}));
}

TEST_F(AdminHandlers, CommandsNotBuiltYetSayWhy) {
  withTarget();
  for (const char* text : {"t test port", "t load rssi /tmp/x", "t save /tmp/x", "t upgrade mcu m u", "t reboot",
                           "t led 1", "t clean", "t cleardevicesn", "t getprop 1 5", "t setprop 1 5 1 1"}) {
    EXPECT_EQ(run(text), (Lines{"t ACK", "t ERR command not available yet"})) << text;
  }
}

}  // namespace
