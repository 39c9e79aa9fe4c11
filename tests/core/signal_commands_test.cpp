// The RF signal commands as the station sees them: every refusal text in the
// order the checks are made, and which task each accepted request starts
// with which values.
#include <lxi.h>

#include <cstring>
#include <string>

#include "support/private_network.h"
#include "ui_fixture.h"

namespace {

// One row of the refusal table: the request text, the value put into server()->reloadState,
// whether a target is set, and the text expected after "ERR " in the second reply.
struct RefusalCase {
  const char* name;
  std::string request;
  int reloadState;
  bool target;
  const char* refusal;
};

class SignalCommandsTest : public UiFixture {
 protected:
  void SetUp() override {
    // The analyzer tasks open the analyzer when they start; here nothing
    // answers at the configured address, in a network of the test's own.
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
    // The static flag survives across tests in one process, so lxi_init runs only in the first
    // SetUp.
    static bool lxiReady = false;
    if (!lxiReady) lxi_init();
    lxiReady = true;
    UiFixture::SetUp();
    // The runners are set up on the server that UiFixture::SetUp has just zeroed. The
    // analyzer-based runners share one analyzer and this test's config, so they read the sections
    // that validSections fills.
    ProxyServer* s = server();
    initAnalyzer(&s->analyzer);
    initPrepareRunner(&s->prepareRunner);
    initRadioOffRunner(&s->radioOffRunner);
    initTxToneRunner(&s->txToneRunner, &s->analyzer, config_.get());
    initTxSpectrumRunner(&s->txSpectrumRunner, &s->analyzer, config_.get());
    initPhaseNoiseRunner(&s->phaseNoiseRunner, &s->analyzer, config_.get());
    initAgingRunner(&s->agingRunner, config_.get());
    copyText(config_->analyzerIP, "127.0.0.12");
  }

  // When ready is true the target is the first slot of the client table; otherwise it is null, and
  // the "without target" cases rely on that.
  void setTarget(bool ready) { server()->umpManager.target = ready ? &server()->umpManager.clients[0] : nullptr; }
  // The tests below show where the values land: freqBias {2412, 8, 14, 15} gives tone.freq 2412
  // and gainA 14, phaseNoise {5500, 10, 13, 12} gives gainB 12 and maxGain 10, and flatness {5180,
  // 18, 80} gives duty 80.
  void validSections() {
    config_->freqBias = {2412, 8, 14, 15};
    config_->phaseNoise = {5500, 10, 13, 12};
    config_->flatness = {5180, 18, 80};
    config_->aging = {5745, 12, 60};
    // The TX loss entry is at 5180, the flatness frequency; without it, "start spectrum flatness"
    // is refused.
    insertSimpleFloatPair(&config_->txPaths, 5180, 31.5f);
  }
};

TEST_F(SignalCommandsTest, RefusalsInTheOrderOfTheChecks) {
  // Sections keep the values initFabConfig gave them, so every configured-section check fails.
  // Some rows fix the order of the checks: "t1 start" with reloadState 2 and no target still gets
  // the reload text, and "t1 start nothing" without a target gets the not-ready text rather than
  // unknown-function.
  const RefusalCase cases[] = {
      {"start after failed reload", "t1 start", 2, false, "配置文件载入失败!"},
      {"start without function", "t1 start", 0, true, "start指令参数不全!"},
      {"start without target", "t1 start nothing", 0, false, "待测设备未就绪"},
      {"tone without type", "t1 start tone", 0, true, "未知单音测试类型"},
      {"tone of unknown type", "t1 start tone pink", 0, true, "未知单音测试类型"},
      {"freqBias not configured", "t1 start tone freqBias", 0, true, "非法频偏测试配置"},
      {"phaseNoise tone not configured", "t1 start tone phaseNoise", 0, true, "非法相噪测试配置"},
      {"spectrum without type", "t1 start spectrum", 0, true, "未知频谱测试类型"},
      {"spectrum of unknown type", "t1 start spectrum ripple", 0, true, "未知频谱测试类型"},
      {"flatness not configured", "t1 start spectrum flatness", 0, true, "非法平坦度测试配置"},
      {"aging not configured", "t1 start aging", 0, true, "非法老化测试配置"},
      {"unknown function", "t1 start radio", 0, true, "start指令指定了未知功能!"},
      {"stop without function", "t1 stop", 2, true, "stop指令未指定功能!"},
      {"stop without target", "t1 stop light", 0, false, "待测设备未就绪"},
      {"stop of unknown function", "t1 stop light", 0, true, "stop指令指定了未知功能!"},
      {"stop aging is not a stop function", "t1 stop aging", 0, true, "stop指令指定了未知功能!"},
      {"prepare without target", "t1 prepare", 0, false, "target device not ready"},
      {"phase noise not configured", "t1 measure phaseNoise", 0, true, "非法相噪测试配置"},
      {"phase noise after failed reload", "t1 measure phaseNoise", 2, true, "配置文件载入失败!"},
  };
  // State carries over from case to case; only reloadState and the target are reset, and replies()
  // drains the socket so each case sees only its own two lines.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    server()->reloadState = c.reloadState;
    setTarget(c.target);
    request(c.request);
    EXPECT_EQ(replies(), (Replies{"t1 ACK", std::string("t1 ERR ") + c.refusal}));
    EXPECT_EQ(server()->curRunner, nullptr);
  }
}

TEST_F(SignalCommandsTest, FlatnessNeedsTheTxLossOfItsFrequency) {
  validSections();
  // This leaves a single entry one above the flatness frequency of 5180, which shows that the
  // lookup needs the exact frequency.
  config_->txPaths.count = 0;
  insertSimpleFloatPair(&config_->txPaths, 5181, 31.5f);
  setTarget(true);
  request("t1 start spectrum flatness");
  EXPECT_EQ(replies(), (Replies{"t1 ACK", "t1 ERR 未定义指定频率的TX线损!"}));
  EXPECT_EQ(server()->curRunner, nullptr);
}

TEST_F(SignalCommandsTest, AcceptedRequestsStartTheirTaskWithTheirValues) {
  validSections();
  setTarget(true);
  ProxyServer* s = server();
  UmpClient* target = s->umpManager.target;

  // The trailing "extra" is ignored, as is "whatever" after aging further down.
  request("t1 start tone freqBias extra");
  EXPECT_EQ(s->curRunner, &s->txToneRunner.head);
  EXPECT_STREQ(s->txToneRunner.toneType, "freqBias");
  EXPECT_EQ(s->txToneRunner.tone.freq, 2412);
  EXPECT_EQ(s->txToneRunner.tone.gainA, 14);
  EXPECT_EQ(s->txToneRunner.head.target, target);
  // The analyzer is not reachable: the task still became current and fails
  // at its first tick.
  EXPECT_STREQ(s->txToneRunner.head.reply, "t1 ERR 无法连接频谱仪");

  // Clearing curRunner frees the slot for the next request; each block checks the runner that its
  // own request has just filled.
  s->curRunner = nullptr;
  request("t2 start tone phaseNoise");
  EXPECT_EQ(s->curRunner, &s->txToneRunner.head);
  EXPECT_STREQ(s->txToneRunner.toneType, "phaseNoise");
  EXPECT_EQ(s->txToneRunner.tone.freq, 5500);
  EXPECT_EQ(s->txToneRunner.tone.gainB, 12);

  s->curRunner = nullptr;
  request("t3 start spectrum flatness");
  EXPECT_EQ(s->curRunner, &s->txSpectrumRunner.head);
  EXPECT_STREQ(s->txSpectrumRunner.spectrumType, "flatness");
  EXPECT_EQ(s->txSpectrumRunner.spectrum.duty, 80);

  s->curRunner = nullptr;
  request("t4 start aging whatever");
  EXPECT_EQ(s->curRunner, &s->agingRunner.head);
  EXPECT_EQ(s->agingRunner.aging.freq, 5745);
  EXPECT_STREQ(s->agingRunner.head.command, "start aging");

  s->curRunner = nullptr;
  request("t5 measure phaseNoise");
  EXPECT_EQ(s->curRunner, &s->phaseNoiseRunner.head);
  EXPECT_EQ(s->phaseNoiseRunner.tone.maxGain, 10);
  EXPECT_STREQ(s->phaseNoiseRunner.head.session, "t5");

  s->curRunner = nullptr;
  request("t6 prepare");
  EXPECT_EQ(s->curRunner, &s->prepareRunner.head);
  EXPECT_STREQ(s->prepareRunner.head.command, "prepare");

  // Only the acknowledges so far: every task answers at its end.
  EXPECT_EQ(replies(), (Replies{"t1 ACK", "t2 ACK", "t3 ACK", "t4 ACK", "t5 ACK", "t6 ACK"}));
}

TEST_F(SignalCommandsTest, StopWorksAfterAFailedReload) {
  setTarget(true);
  // "t1 stop" was refused with stop's own text even at reloadState 2, and here both stops start
  // the radio-off task, so stop does not look at the reload.
  server()->reloadState = 2;
  for (const char* what : {"tone", "spectrum"}) {
    server()->curRunner = nullptr;
    request(std::string("t1 stop ") + what);
    EXPECT_EQ(replies(), Replies{"t1 ACK"});
    EXPECT_EQ(server()->curRunner, &server()->radioOffRunner.head);
    EXPECT_STREQ(server()->radioOffRunner.head.command, "radioOff");
  }
}

}  // namespace
