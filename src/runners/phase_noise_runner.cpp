// Phase-noise task: tone, 601 ticks of settling, auto tune, 401 ticks of
// tuning, two trace reads, "test_stop", and the reply on the stop's
// confirmation.
//
// Every path that reaches the reading step stops the tone: a failed read
// ends the task in that tick with the stop request on its way. Values that
// were not measured are never reported: a trace shorter than the positions
// the reply reads fails like a trace that cannot be read. The wait for the
// stop's confirmation is bounded, so a device that never confirms cannot
// hold the station.
#include "runners/phase_noise_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/tx_tone_runner.h"

namespace {

const char* const kStartFailed = "启动单音发射失败";
const RunnerWait kToneStarted = {PHASE_NOISE_STARTING, kPhaseNoiseStartTicks, -12, kStartFailed, false};
const RunnerWait kStopped = {PHASE_NOISE_STOPPING, kPhaseNoiseStopTicks, -12, "停止单音发射失败", false};

// Reads both traces; on success prepares the reply and records the values.
void readTraces(PhaseNoiseRunner* runner) {
  RunnerHead* head = &runner->head;
  double trace[kPhaseNoiseTraceValues] = {};
  double carrier[kPhaseNoiseCarrierValues] = {};
  if (queryLogPlot(runner->analyzer, 6, trace, kPhaseNoiseTraceValues) < kPhaseNoiseTraceMinimum) {
    abortRunner(head, -13, "读取频谱仪Trace失败");
    return;
  }
  if (queryLogPlot(runner->analyzer, 1, carrier, kPhaseNoiseCarrierValues) < kPhaseNoiseCarrierMinimum) {
    abortRunner(head, -13, "读取频谱仪中心频率失败");
    return;
  }
  char values[128];
  formatText(values, sizeof(values), "%.2f %.2f %.2f %.2f", carrier[1], trace[9], trace[13], trace[17]);
  presetRunner(head, 1, values);
  addRunnerMeasurement(head, "carrierFreq", carrier[1], "Hz");
  addRunnerMeasurement(head, "phaseNoise1", trace[9], "dBc/Hz");
  addRunnerMeasurement(head, "phaseNoise2", trace[13], "dBc/Hz");
  addRunnerMeasurement(head, "phaseNoise3", trace[17], "dBc/Hz");
}

}  // namespace

void initPhaseNoiseRunner(PhaseNoiseRunner* runner, Analyzer* analyzer, FabConfig* config) {
  initRunnerRecord(runner, phaseNoiseRunnerOnTimer);
  runner->analyzer = analyzer;
  runner->config = config;
  runner->head.onTestResponse = phaseNoiseRunnerOnTestResponse;
}

void startPhaseNoiseRunner(PhaseNoiseRunner* runner, const char* session, UmpClient* target, const ToneCtrl* tone) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "measure phaseNoise");
  runner->tone = *tone;
  clearText(runner->operation);
  if (openTaskAnalyzer(head, runner->analyzer, runner->config->analyzerIP) &&
      setPhaseNoiseAnalysis(runner->analyzer) < 0) {
    abortRunner(head, -11, "设置频谱仪相噪模式失败");
  }
  consoleLine("  switched analyzer to phase noise mode");
}

int32_t phaseNoiseRunnerOnTimer(void* userData) {
  auto* runner = static_cast<PhaseNoiseRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (isRequestDue(head, &kToneStarted)) {
    sendToneOperation(head->target, runner->operation, sizeof(runner->operation), &runner->tone);
    return head->result;
  }
  switch (head->status) {
    case PHASE_NOISE_SETTLING:
      if (head->ticks > kPhaseNoiseSettleTicks) {
        requestAutoTune(runner->analyzer);
        switchRunnerStatus(head, PHASE_NOISE_TUNING);
      }
      break;
    case PHASE_NOISE_TUNING:
      if (head->ticks > kPhaseNoiseTuneTicks) {
        readTraces(runner);
        requestClientTestOper(head->target, "test_stop");
        // After a failed read the task ends in this tick (result is set);
        // only a successful reading waits for the stop's confirmation.
        if (head->result == 0) switchRunnerStatus(head, PHASE_NOISE_STOPPING);
      }
      break;
    default:
      endLateWait(head, &kStopped);
      break;
  }
  return head->result;
}

void phaseNoiseRunnerOnTestResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<PhaseNoiseRunner*>(userData)->head;
  if (head->status != PHASE_NOISE_STARTING && head->status != PHASE_NOISE_STOPPING) return;
  if (!acceptTestAnswer(head, text, "设备操作失败", "设备操作结果解析错误")) return;
  if (head->status == PHASE_NOISE_STARTING) {
    consoleLine("  TX tone started!");
    switchRunnerStatus(head, PHASE_NOISE_SETTLING);
  } else {
    submitRunner(head);
  }
}
