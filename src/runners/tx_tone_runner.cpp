// TX tone task: analyzer to phase-noise mode at start, then the tone, 301
// ticks of settling and the analyzer's auto tune.
#include "runners/tx_tone_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

// The failure text shared by the start wait below; the device's answer texts in the response
// handler are separate.
const char* const kStartFailed = "启动单音发射失败";
// While the runner is TX_TONE_STARTING, isRequestDue gets this wait: kTxToneStartTicks (100) ticks
// for the device's confirmation, failing with code -12 and kStartFailed.
const RunnerWait kToneStarted = {TX_TONE_STARTING, kTxToneStartTicks, -12, kStartFailed, false};

}  // namespace

// The request is formatted into the caller's buffer, so the text sent stays readable in the
// runner's operation field afterwards; formatText cuts it at capacity rather than overrunning.
void sendToneOperation(UmpClient* target, char* operation, size_t capacity, const ToneCtrl* tone) {
  formatText(operation, capacity, "test_singletune freq=%d&max_rf=%d&a_gain=%d&b_gain=%d", tone->freq, tone->maxGain,
             tone->gainA, tone->gainB);
  consoleLine("  DBG: send oper - %s", operation);
  requestClientTestOper(target, operation);
}

// Only wires the record and its two callbacks; session data is set by startTxToneRunner.
void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config) {
  initRunnerRecord(runner, txToneRunnerOnTimer);
  runner->analyzer = analyzer;
  runner->config = config;
  runner->head.onTestResponse = txToneRunnerOnTestResponse;
}

// The tone is copied by value, so the caller's control need not outlive this call; the tone itself
// is requested later, from the timer.
void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* target, const char* toneType,
                       const ToneCtrl* tone) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "start tone");
  copyText(runner->toneType, toneType);
  runner->tone = *tone;
  clearText(runner->operation);
  consoleLine("  switch analyzer to phase noise mode");
  // Because of the &&, setPhaseNoiseAnalysis runs only when openTaskAnalyzer returned true; a
  // negative result aborts with -11.
  if (openTaskAnalyzer(head, runner->analyzer, runner->config->analyzerIP) &&
      setPhaseNoiseAnalysis(runner->analyzer) < 0) {
    abortRunner(head, -11, "设置频谱仪相噪模式失败");
  }
}

// Two phases: isRequestDue decides when the tone request goes out, and once the response handler
// has moved the runner to TX_TONE_SETTLING the else branch waits out the settling.
int32_t txToneRunnerOnTimer(void* userData) {
  auto* runner = static_cast<TxToneRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (isRequestDue(head, &kToneStarted)) {
    sendToneOperation(head->target, runner->operation, sizeof(runner->operation), &runner->tone);
  } else if (head->status == TX_TONE_SETTLING && head->ticks > kTxToneSettleTicks) {
    consoleLine("  request analyzer to auto tune");
    requestAutoTune(runner->analyzer);
    // The runner completes right after the auto tune request, without waiting for the analyzer to
    // answer.
    completeRunner(head, nullptr);
  }
  return head->result;
}

void txToneRunnerOnTestResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<TxToneRunner*>(userData)->head;
  // Answers that arrive in any other status are ignored, so a repeated or late confirmation cannot
  // restart the settling.
  if (head->status != TX_TONE_STARTING) return;
  if (!acceptTestAnswer(head, text, "设备操作失败", "设备操作结果解析错误")) return;
  consoleLine("  tx tone started, wait for stable");
  // This status change is what lets the timer's settling branch run.
  switchRunnerStatus(head, TX_TONE_SETTLING);
}
