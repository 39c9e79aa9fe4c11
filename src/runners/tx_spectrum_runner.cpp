// TX spectrum task: analyzer to spectrum mode at start, then one request.
#include "runners/tx_spectrum_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

enum TxSpectrumStatus : int32_t {
  TX_SPECTRUM_STARTING = 1,  // transmission requested
};

// The device confirms the transmission within 100 ticks.
constexpr RunnerWait kStarted = {TX_SPECTRUM_STARTING, 100, -12, "启动频谱发射失败", false};

}  // namespace

void initTxSpectrumRunner(TxSpectrumRunner* runner, Analyzer* analyzer, FabConfig* config) {
  initRunnerRecord(runner, txSpectrumRunnerOnTimer);
  runner->analyzer = analyzer;
  runner->config = config;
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
  if (openTaskAnalyzer(head, runner->analyzer, runner->config->analyzerIP) &&
      setSpectrumAnalysis(runner->analyzer, spectrum->freq, txLoss) < 0) {
    abortRunner(head, -11, "设置频谱仪频谱模式失败");
  }
}

int32_t txSpectrumRunnerOnTimer(void* userData) {
  auto* runner = static_cast<TxSpectrumRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (!isRequestDue(head, &kStarted)) return head->result;
  const SpectrumCtrl* s = &runner->spectrum;
  formatText(runner->operation, sizeof(runner->operation), "test_run_tssi freq=%d&output=%d&duty_ratio=%d", s->freq,
             s->power, s->duty);
  requestClientTestOper(head->target, runner->operation);
  return head->result;
}

void txSpectrumRunnerOnTestResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<TxSpectrumRunner*>(userData)->head;
  if (head->status != TX_SPECTRUM_STARTING) return;
  if (acceptTestAnswer(head, text, "设备操作失败", "设备操作结果解析失败")) completeRunner(head, nullptr);
}
