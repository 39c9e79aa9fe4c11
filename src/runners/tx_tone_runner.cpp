// TX tone task: analyzer to phase-noise mode at start, then the tone, 301
// ticks of settling and the analyzer's auto tune.
#include "runners/tx_tone_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

void formatToneOperation(char* operation, size_t capacity, const ToneCtrl* tone) {
  formatText(operation, capacity, "test_singletune freq=%d&max_rf=%d&a_gain=%d&b_gain=%d", tone->freq, tone->maxGain,
             tone->gainA, tone->gainB);
}

void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config) {
  memset(runner, 0, sizeof(*runner));
  runner->analyzer = analyzer;
  runner->config = config;
  runner->head.userData = runner;
  runner->head.onTimer = txToneRunnerOnTimer;
  runner->head.onTestResponse = txToneRunnerOnTestResponse;
}

void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* target, const char* toneType,
                       const ToneCtrl* tone) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "start tone");
  copyText(runner->toneType, toneType);
  runner->tone = *tone;
  clearText(runner->operation);
  consoleLine("  switch analyzer to phase noise mode");
  if (checkOpenAnalyzer(runner->analyzer, runner->config->analyzerIP) < 0) {
    abortRunner(head, -11, "无法连接频谱仪");
  } else if (setPhaseNoiseAnalysis(runner->analyzer) < 0) {
    abortRunner(head, -11, "设置频谱仪相噪模式失败");
  }
}

int32_t txToneRunnerOnTimer(void* userData) {
  auto* runner = static_cast<TxToneRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    formatToneOperation(runner->operation, sizeof(runner->operation), &runner->tone);
    consoleLine("  DBG: send oper - %s", runner->operation);
    requestClientTestOper(head->target, runner->operation);
    switchRunnerStatus(head, TX_TONE_STARTING);
  } else if (head->status == TX_TONE_STARTING && head->ticks > kTxToneStartTicks) {
    abortRunner(head, -12, kTxToneStartFailed);
  } else if (head->status == TX_TONE_SETTLING && head->ticks > kTxToneSettleTicks) {
    consoleLine("  request analyzer to auto tune");
    requestAutoTune(runner->analyzer);
    formatText(head->reply, sizeof(head->reply), "%s OK", head->session);
    switchRunnerStatus(head, RUNNER_OK);
    head->result = 1;
  }
  return head->result;
}

void txToneRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<TxToneRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != TX_TONE_STARTING) return;
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) {
    consoleLine("  tx tone started, wait for stable");
    switchRunnerStatus(head, TX_TONE_SETTLING);
    return;
  }
  consoleLine("  ERR: un-expect device response - %s", text);
  if (parsed) {
    abortRunner(head, -2, "设备操作失败");
  } else {
    abortRunner(head, -1, "设备操作结果解析错误");
  }
}
