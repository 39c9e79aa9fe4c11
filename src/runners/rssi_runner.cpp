// RSSI calibration: "test_run_rssi" on the first tick, then a statistics
// query 81 ticks after each answer, one power correction per reading, and
// "test_stop" once the loop is stable or has failed. Every path that has
// started the device's receiver ends through "test_stop", so the receiver is
// always stopped; the prepared outcome becomes the task's outcome only when
// the device confirms the stop.
#include "runners/rssi_runner.h"

#include <cstdint>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

void logUnexpected(RssiRunner* runner, const char* text) {
  logRunner(&runner->head, "  ERR: un-expect device response - %s\n", text);
}

// This answer decides whether the receiver runs. Only a success moves on to RSSI_WAITING, where
// rxTaskTick sends the first statistics query.
void onStartAnswer(RssiRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  TestResponse answer;
  if (!parseTestResponse(text, &answer)) {
    logUnexpected(runner, text);
    // The start answer could not be read, but the receiver may have started, so the failure ends
    // through "test_stop".
    failRxTask(head, -1, "RX结果解析错误");
  } else if (answer.ok) {
    logRunner(head, "%ld: start rx OK, will query rssi\n", consoleTimestamp());
    switchRunnerStatus(head, RSSI_WAITING);
  } else {
    // The receiver did not start: nothing to stop.
    logUnexpected(runner, text);
    abortRunner(head, -2, "启动RX失败！");
  }
}

void onStatisticsAnswer(RssiRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  TestResponse answer;
  RxObserve observe;
  // An unreadable or refused answer, or one without the statistics fields, ends the run through
  // "test_stop". Only a reading goes on.
  switch (readRxStatistics(text, &answer, &observe)) {
    case RX_ANSWER_UNREADABLE:
      logUnexpected(runner, text);
      failRxTask(head, -1, "RSSI解析错误");
      return;
    case RX_ANSWER_REFUSED:
      logUnexpected(runner, answer.error);
      failRxTask(head, -2, "RSSI读取操作失败");
      return;
    case RX_ANSWER_UNKNOWN:
      logUnexpected(runner, answer.json);
      failRxTask(head, -13, "未知RSSI结果");
      return;
    case RX_ANSWER_READING:
      break;
  }
  int32_t reading = 0;
  // Readings with fch other than 1 only count toward kRssiInvalidLimit. The cable check and the
  // power loop see just fch 1 readings.
  if (observe.fch != 1) {
    onUnusableRxReading(head, &runner->invalidCount, kRssiInvalidLimit, answer.json);
  } else if (checkRxCables(head, &observe, runner->path, -16, answer.json, &reading)) {
    onRssiObserved(runner, reading, observe.snr);
  }
}

void onStopAnswer(RssiRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  if (!acceptLoggedTestAnswer(head, text, "stop device rssi failed", "停止测试结果解析错误")) return;
  logRunner(head, "%ld: got response OK, task finished\n", consoleTimestamp());
  // The outcome submitted here is the one prepared earlier, either the stable result or a
  // failRxTask code. The log is closed after it.
  submitRunner(head);
  closeRunnerLog(head);
}

}  // namespace

// historyIndex is the slot the next reading fills, so the newest entry sits at offset -1.
// historyCount stops growing at 64 once the ring wraps.
void addHistoryItem(RssiRunner* runner, int32_t value) {
  runner->history[runner->historyIndex] = value;
  runner->historyIndex = (runner->historyIndex + 1) % kRssiHistorySize;
  if (runner->historyCount < kRssiHistorySize) ++runner->historyCount;
}

int32_t calcHistoryIndex(const RssiRunner* runner, int32_t offset) {
  // One correction each way is enough for offsets from -64 to 64. Example: historyIndex 2 with
  // offset -3 gives -1, then 63.
  int32_t index = runner->historyIndex + offset;
  if (index < 0) index += kRssiHistorySize;
  if (index >= kRssiHistorySize) index -= kRssiHistorySize;
  return index;
}

RssiStability rssiStability(const RssiRunner* runner, int64_t now) {
  if (runner->freq <= 0) return RSSI_UNSTABLE;
  // lastOperTime starts at startTime, so when no power change is ever made, the run is stable 4000
  // ms after it began.
  if (now - runner->lastOperTime >= kRssiIdleStableMs) return RSSI_STABLE_IDLE;
  // Three readings at least: the entry two before the newest must be one
  // this run measured, not the zero the ring started with.
  if (now - runner->startTime > kRssiFluctuationAfterMs && runner->historyCount >= 3 &&
      runner->history[calcHistoryIndex(runner, -1)] == runner->history[calcHistoryIndex(runner, -3)]) {
    return RSSI_STABLE_FLUCTUATION;
  }
  return RSSI_UNSTABLE;
}

RssiPowerAction planRssiPower(int32_t power, int64_t delta, const RssiConfig* range, int64_t now, int64_t lastOperTime,
                              int32_t* next) {
  // In 64 bits: the delta comes from the device's reading, which may be any
  // 32-bit value.
  int64_t wanted = power + delta;
  *next = static_cast<int32_t>(wanted > INT32_MAX ? INT32_MAX : wanted < INT32_MIN ? INT32_MIN : wanted);
  // Example: power -50 and delta 3 give -47; inside [minPower, maxPower], with the last change 200
  // ms ago, the result is RSSI_POWER_TOO_CLOSE.
  if (wanted < range->minPower || wanted > range->maxPower) return RSSI_POWER_OUT_OF_RANGE;
  if (now - lastOperTime <= kRssiOperGapMs) return RSSI_POWER_TOO_CLOSE;
  return *next == power ? RSSI_POWER_KEEP : RSSI_POWER_SET;
}

void onRssiObserved(RssiRunner* runner, int32_t reading, int32_t snr) {
  RunnerHead* head = &runner->head;
  // Device readings are any 32-bit value: the differences are taken in 64 bits.
  int64_t delta = static_cast<int64_t>(runner->expect) - reading;
  logRunner(head, "  observed %d, expect %d!\n", reading, runner->expect);
  runner->observed = reading;
  addHistoryItem(runner, reading);
  // Example: power 0, loss 5, observed -63 give R = 0 - 5 + 63 = 58.
  int64_t offset = static_cast<int64_t>(runner->power) - runner->loss - runner->observed;
  int64_t now = currentMSecsSinceEpoch();
  RssiStability stability = rssiStability(runner, now);
  if (stability == RSSI_STABLE_IDLE) {
    logRunner(head, "%ld: stable after long no-operation, last oper=%ld\n", static_cast<long>(now),
              static_cast<long>(runner->lastOperTime));
  } else if (stability == RSSI_STABLE_FLUCTUATION) {
    logRunner(head, "%ld: stable after fluctuation\n", static_cast<long>(now));
  }
  // On a stable result, success is only prepared here, with "58 12" for an offset of 58 and an SNR
  // of 12. It is reported once the device confirms "test_stop".
  if (stability != RSSI_UNSTABLE) {
    logRunner(head, "%ld: signal source is stablized at %d, stop test!\n", static_cast<long>(now), runner->power);
    char text[64];
    formatText(text, sizeof(text), "%lld %d", static_cast<long long>(offset), snr);
    presetRunner(head, 1, text);
    addRunnerMeasurement(head, "rssiOffset", static_cast<double>(offset), "dB");
    addRunnerMeasurement(head, "snr", snr, "dB");
    stopRx(head);
    return;
  }
  int32_t next = 0;
  RssiPowerAction action =
      planRssiPower(runner->power, delta, &runner->fabConfig->rssi, now, runner->lastOperTime, &next);
  // An out-of-range step logs nothing here and leaves the power unchanged; the loop keeps
  // querying.
  if (action != RSSI_POWER_OUT_OF_RANGE) {
    logRunner(head, "%ld: R = %d - %d - %d = %lld\n", static_cast<long>(now), runner->power, runner->loss,
              runner->observed, static_cast<long long>(offset));
  }
  if (action == RSSI_POWER_SET) {
    // The generator's answer is not examined: the next reading shows
    // whether the level changed.
    setGeneratorPower(runner->instrument, next);
    runner->power = next;
    runner->lastOperTime = now;
    logRunner(head, "%ld: set power to %d\n", static_cast<long>(now), next);
  } else if (action == RSSI_POWER_KEEP) {
    logRunner(head, "%ld: keep power at %d\n", static_cast<long>(now), next);
  } else if (action == RSSI_POWER_TOO_CLOSE) {
    logRunner(head, "    %ld is too close to last oper %ld\n", static_cast<long>(now),
              static_cast<long>(runner->lastOperTime));
  }
  // Every unstable path returns to waiting, so the next query follows after the query gap.
  switchRunnerStatus(head, RSSI_WAITING);
}

void initRssiRunner(RssiRunner* runner, Generator* generator, FabConfig* config) {
  initRunnerRecord(runner, rssiRunnerOnTimer);
  runner->head.onTestResponse = rssiRunnerOnTestResponse;
  runner->instrument = generator;
  runner->fabConfig = config;
}

void startRssiRunner(RssiRunner* runner, const char* session, UmpClient* target, int32_t path, int32_t freq,
                     int32_t power, float loss, int32_t expect) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "measure rssi");
  openRunnerLog(head, runner->fabConfig->logDir, session);
  clearText(runner->request);
  runner->path = path;
  runner->freq = freq;
  runner->power = power;
  // The cast truncates toward zero: 5.7 becomes 5, and -0.5 becomes 0.
  runner->loss = static_cast<int32_t>(loss);
  runner->expect = expect;
  runner->observed = 0;
  runner->invalidCount = 0;
  // The ring and its count are cleared, so the fluctuation rule cannot compare with readings from
  // an earlier run.
  memset(runner->history, 0, sizeof(runner->history));
  runner->historyIndex = 0;
  runner->historyCount = 0;
  runner->startTime = currentMSecsSinceEpoch();
  runner->lastOperTime = runner->startTime;
  logRunner(head, "%ld: start rssi test - freq=%dMHz load=%d power=%d expect=%d\n",
            static_cast<long>(runner->startTime), freq, runner->loss, power, expect);
  // The generator is opened and set to freq and power before the first tick sends "test_run_rssi";
  // a failure aborts with -11.
  setUpRxGenerator(head, runner->instrument, runner->fabConfig->generatorIP, freq, power);
}

int32_t rssiRunnerOnTimer(void* userData) {
  auto* runner = static_cast<RssiRunner*>(userData);
  rxTaskTick(&runner->head, runner->request, sizeof(runner->request), runner->freq, &kRssiTimings);
  return runner->head.result;
}

void rssiRunnerOnTestResponse(void* userData, const char* text) {
  // Each answer is handled by the step that matches the runner's status when it arrives.
  static const AnswerStep<RssiRunner> kSteps[] = {
      {RSSI_STARTING, onStartAnswer}, {RSSI_QUERYING, onStatisticsAnswer}, {RSSI_STOPPING, onStopAnswer}};
  routeAnswer(static_cast<RssiRunner*>(userData), text, kSteps);
}
