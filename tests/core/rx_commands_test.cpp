// The receive calibrations of "measure" as the station sees them: every
// refusal in the order the checks are made, and the values each accepted
// request starts its task with.
#include <lxi.h>

#include <cstring>
#include <string>

#include "support/private_network.h"
#include "ui_fixture.h"

namespace {

class RxCommandsTest : public UiFixture {
 protected:
  void SetUp() override {
    // The tasks open the generator when they start; here nothing answers at
    // the configured address, in a network of the test's own.
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
    static bool lxiReady = false;
    if (!lxiReady) lxi_init();
    lxiReady = true;
    UiFixture::SetUp();
    ProxyServer* s = server();
    initGenerator(&s->generator);
    initRssiRunner(&s->rssiRunner, &s->generator, config_.get());
    initSenseRunner(&s->senseRunner, &s->generator, config_.get());
    copyText(config_->generatorIP, "127.0.0.12");
  }

  void setTarget(bool ready) { server()->umpManager.target = ready ? &server()->umpManager.clients[0] : nullptr; }
  void validSections() {
    config_->rssi = {-62, -48, -90, -10};
    config_->sensitivity = {5500, -65, 2, 4};
    insertSimpleIntPair(&config_->rxPaths, 5180, 30);
    insertSimpleIntPair(&config_->rxPaths, 5500, 32);
  }
};

TEST_F(RxCommandsTest, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    const char* request;
    int reloadState;
    bool target;
    bool sections;
    const char* refusal;
  } cases[] = {
      {"after failed reload", "t1 measure rssiA 5180", 2, true, true, "配置文件载入失败!"},
      {"no function", "t1 measure", 0, false, true, "测量指令缺少待测功能!"},
      {"no target", "t1 measure rssiA 5180", 0, false, true, "待测设备未就绪"},
      {"rssi without frequency", "t1 measure rssiB", 0, true, false, "in-sufficient rssi measure settings!"},
      {"frequency not a number", "t1 measure rssiA x5180", 0, true, false, "非法RX频率 'x5180'"},
      {"no RX loss before the section", "t1 measure rssiA 5185", 0, true, false, "未定义指定频率的RX线损!"},
      {"rssi section invalid", "t1 measure rssiA 5180", 0, true, false, "rssi测试配置错误!"},
      {"sensitivity section invalid", "t1 measure senseA", 0, true, false, "灵敏度测试配置错误!"},
      {"unknown function", "t1 measure rssiC 5180", 0, true, true, "unknown measure function!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initFabConfig(config_.get());
    insertSimpleIntPair(&config_->rxPaths, 5180, 30);
    if (c.sections) validSections();
    server()->reloadState = c.reloadState;
    setTarget(c.target);
    request(c.request);
    EXPECT_EQ(replies(), (Replies{"t1 ACK", std::string("t1 ERR ") + c.refusal}));
    EXPECT_EQ(server()->curRunner, nullptr);
  }
}

// The section is checked before the loss of its frequency.
TEST_F(RxCommandsTest, SensitivityNeedsTheRxLossOfItsFrequency) {
  validSections();
  config_->sensitivity.freq = 5510;
  setTarget(true);
  request("t1 measure senseB");
  EXPECT_EQ(replies(), (Replies{"t1 ACK", "t1 ERR 未定义指定频率的RX线损!"}));
  EXPECT_EQ(server()->curRunner, nullptr);
}

TEST_F(RxCommandsTest, AcceptedRequestsStartTheirTaskWithTheirValues) {
  validSections();
  setTarget(true);
  ProxyServer* s = server();
  UmpClient* target = s->umpManager.target;

  request("r1 measure rssiA 5180 ignored");
  RssiRunner* rssi = &s->rssiRunner;
  EXPECT_EQ(s->curRunner, &rssi->head);
  EXPECT_EQ(rssi->head.target, target);
  EXPECT_STREQ(rssi->head.command, "measure rssi");
  EXPECT_EQ(rssi->path, 'A');
  EXPECT_EQ(rssi->freq, 5180);
  EXPECT_EQ(rssi->power, -62);
  EXPECT_EQ(rssi->loss, 30);
  EXPECT_EQ(rssi->expect, -48);
  // Nothing answers at the generator's address: the task is current and
  // fails at its first tick.
  EXPECT_STREQ(rssi->head.reply, "r1 ERR 信号发生器打开失败！");

  s->curRunner = nullptr;
  request("r2 measure rssiB 5500");
  EXPECT_EQ(rssi->path, 'B');
  EXPECT_EQ(rssi->loss, 32);

  s->curRunner = nullptr;
  request("s1 measure senseB 5180");  // its own arguments are not read
  SenseRunner* sense = &s->senseRunner;
  EXPECT_EQ(s->curRunner, &sense->head);
  EXPECT_STREQ(sense->head.command, "measure sense");
  EXPECT_STREQ(sense->head.session, "s1");
  EXPECT_EQ(sense->path, 'B');
  EXPECT_EQ(sense->freq, 5500);
  EXPECT_EQ(sense->power, -65);
  EXPECT_EQ(sense->loss, 32);

  s->curRunner = nullptr;
  request("s2 measure senseA");
  EXPECT_EQ(sense->path, 'A');
  EXPECT_EQ(replies(), (Replies{"r1 ACK", "r2 ACK", "s1 ACK", "s2 ACK"}));
}

}  // namespace
