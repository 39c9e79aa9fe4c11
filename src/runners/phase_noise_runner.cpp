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
#include "runners/tx_tone_runner.h"

namespace {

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
  memset(runner, 0, sizeof(*runner));
  runner->analyzer = analyzer;
  runner->config = config;
  runner->head.userData = runner;
  runner->head.onTimer = phaseNoiseRunnerOnTimer;
  runner->head.onTestResponse = phaseNoiseRunnerOnTestResponse;
}

void startPhaseNoiseRunner(PhaseNoiseRunner* runner, const char* session, UmpClient* target, const ToneCtrl* tone) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "measure phaseNoise");
  runner->tone = *tone;
  clearText(runner->operation);
  if (checkOpenAnalyzer(runner->analyzer, runner->config->analyzerIP) < 0) {
    abortRunner(head, -11, "无法连接频谱仪");
  } else if (setPhaseNoiseAnalysis(runner->analyzer) < 0) {
    abortRunner(head, -11, "设置频谱仪相噪模式失败");
  }
  consoleLine("  switched analyzer to phase noise mode");
}

int32_t phaseNoiseRunnerOnTimer(void* userData) {
  auto* runner = static_cast<PhaseNoiseRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  switch (head->status) {
    case RUNNER_NEW:
      formatToneOperation(runner->operation, sizeof(runner->operation), &runner->tone);
      consoleLine("  DBG: send oper - %s", runner->operation);
      requestClientTestOper(head->target, runner->operation);
      switchRunnerStatus(head, PHASE_NOISE_STARTING);
      break;
    case PHASE_NOISE_STARTING:
      if (head->ticks > kPhaseNoiseStartTicks) abortRunner(head, -12, kTxToneStartFailed);
      break;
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
    case PHASE_NOISE_STOPPING:
      if (head->ticks > kPhaseNoiseStopTicks) abortRunner(head, -12, "停止单音发射失败");
      break;
    default:
      break;
  }
  return head->result;
}

void phaseNoiseRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<PhaseNoiseRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != PHASE_NOISE_STARTING && head->status != PHASE_NOISE_STOPPING) return;
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) {
    if (head->status == PHASE_NOISE_STARTING) {
      consoleLine("  TX tone started!");
      switchRunnerStatus(head, PHASE_NOISE_SETTLING);
    } else {
      submitRunner(head);
    }
    return;
  }
  consoleLine("  ERR: un-expect device response - %s", text);
  if (parsed) {
    abortRunner(head, -2, "设备操作失败");
  } else {
    abortRunner(head, -1, "设备操作结果解析错误");
  }
}
