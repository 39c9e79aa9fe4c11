// TX spectrum task: analyzer to spectrum mode at start, then one request.
#include "runners/tx_spectrum_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

namespace {

const char* const kStartFailed = "启动频谱发射失败";

}  // namespace

void initTxSpectrumRunner(TxSpectrumRunner* runner, Analyzer* analyzer, FabConfig* config) {
  memset(runner, 0, sizeof(*runner));
  runner->analyzer = analyzer;
  runner->config = config;
  runner->head.userData = runner;
  runner->head.onTimer = txSpectrumRunnerOnTimer;
  runner->head.onTestResponse = txSpectrumRunnerOnTestResponse;
}

void startTxSpectrumRunner(TxSpectrumRunner* runner, const char* session, UmpClient* target, const char* spectrumType,
                           const SpectrumCtrl* spectrum, float txLoss) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "start spectrum");
  copyText(runner->spectrumType, spectrumType);
  runner->spectrum = *spectrum;
  clearText(runner->operation);
  // The station's operators know this console line; it is printed as it
  // always was, although the mode set here is spectrum analysis.
  consoleLine("  switch analyzer to phase noise mode");
  if (checkOpenAnalyzer(runner->analyzer, runner->config->analyzerIP) < 0) {
    abortRunner(head, -11, "无法连接频谱仪");
  } else if (setSpectrumAnalysis(runner->analyzer, spectrum->freq, txLoss) < 0) {
    abortRunner(head, -11, "设置频谱仪频谱模式失败");
  }
}

int32_t txSpectrumRunnerOnTimer(void* userData) {
  auto* runner = static_cast<TxSpectrumRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    const SpectrumCtrl* s = &runner->spectrum;
    formatText(runner->operation, sizeof(runner->operation), "test_run_tssi freq=%d&output=%d&duty_ratio=%d", s->freq,
               s->power, s->duty);
    requestClientTestOper(head->target, runner->operation);
    switchRunnerStatus(head, TX_SPECTRUM_STARTING);
  } else if (head->status == TX_SPECTRUM_STARTING && head->ticks > kTxSpectrumStartTicks) {
    abortRunner(head, -12, kStartFailed);
  }
  return head->result;
}

void txSpectrumRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<TxSpectrumRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != TX_SPECTRUM_STARTING) return;
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) {
    formatText(head->reply, sizeof(head->reply), "%s OK", head->session);
    switchRunnerStatus(head, RUNNER_OK);
    head->result = 1;
    return;
  }
  consoleLine("  ERR: un-expect device response - %s", text);
  if (parsed) {
    abortRunner(head, -2, "设备操作失败");
  } else {
    abortRunner(head, -1, "设备操作结果解析失败");
  }
}
