// Sensitivity check: 51 ticks for the generator to settle, "test_run_rssi",
// then a statistics query 101 ticks after each answer until the good or the
// bad readings reach their configured count, and "test_stop". The generator
// power is set once at start and never changed.
#include "runners/sense_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"

namespace {

void sendRequest(SenseRunner* runner, const char* text) {
  copyText(runner->request, text);
  logRunner(&runner->head, "%ld: send request - %s\n", consoleTimestamp(), runner->request);
  requestClientTestOper(runner->head.target, runner->request);
}

void finalize(SenseRunner* runner) {
  requestClientTestOper(runner->head.target, "test_stop");
  switchRunnerStatus(&runner->head, SENSE_STOPPING);
}

void fail(SenseRunner* runner, int32_t code, const char* text) {
  presetRunner(&runner->head, code, text);
  finalize(runner);
}

void onStartAnswer(SenseRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  TestResponse answer;
  if (!parseTestResponse(text, &answer)) {
    logRunner(head, "  ERR: un-expect device response - %s\n", text);
    abortRunner(head, -1, "RX结果解析错误");
  } else if (answer.ok) {
    logRunner(head, "%ld: start rx OK, will query rssi\n", consoleTimestamp());
    switchRunnerStatus(head, SENSE_WAITING);
  } else {
    abortRunner(head, -2, "启动RX失败！");
  }
}

void onStatisticsAnswer(SenseRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  TestResponse answer;
  RxObserve observe;
  if (!parseTestResponse(text, &answer)) {
    fail(runner, -1, "RSSI解析错误");
    return;
  }
  if (!answer.ok) {
    fail(runner, -2, "RSSI读取操作失败");
    return;
  }
  if (!parseRxObserve(answer.json, &observe)) {
    fail(runner, -13, "未知RSSI结果");
    return;
  }
  if (judgeSenseReading(&observe) == SENSE_UNUSABLE) {
    logRunner(head, "%ld: got response '%s', rssi not ready\n", consoleTimestamp(), answer.json);
    if (++runner->invalidCount > kSenseInvalidLimit) {
      fail(runner, -14, "太多无效rssi读数");
    } else {
      switchRunnerStatus(head, SENSE_WAITING);
    }
    return;
  }
  logRunner(head, "%ld: got response '%s', process observed rssi\n", consoleTimestamp(), answer.json);
  if (runner->path == 'A' && observe.rssi_a < observe.rssi_b) {
    fail(runner, -18, "A路rssi小于B路，射频线接错？");
  } else if (runner->path != 'A' && observe.rssi_b < observe.rssi_a) {
    fail(runner, -18, "B路rssi小于A路，射频线接错？");
  } else {
    onSenseObserved(runner, runner->path == 'A' ? observe.rssi_a : observe.rssi_b, observe.wrong, observe.total);
  }
}

void onStopAnswer(SenseRunner* runner, const char* text) {
  RunnerHead* head = &runner->head;
  TestResponse answer;
  if (!parseTestResponse(text, &answer)) {
    logRunner(head, "  ERR: un-expect device response - %s\n", text);
    abortRunner(head, -1, "停止测试结果解析错误");
  } else if (!answer.ok) {
    abortRunner(head, -2, "stop device rssi failed");
  } else {
    logRunner(head, "%ld: got response OK, task finished\n", consoleTimestamp());
    submitRunner(head);
  }
}

}  // namespace

SenseJudgement judgeSenseReading(const RxObserve* observe) {
  if (observe->fch != 1 || observe->total <= 0) return SENSE_UNUSABLE;
  // 64-bit: a device's wrong count must not overflow the comparison.
  return static_cast<int64_t>(observe->total) < static_cast<int64_t>(observe->wrong) * 100 ? SENSE_BAD : SENSE_GOOD;
}

void onSenseObserved(SenseRunner* runner, int32_t reading, int32_t wrong, int32_t total) {
  RunnerHead* head = &runner->head;
  const SenseConfig* limits = &runner->fabConfig->sensitivity;
  logRunner(head, "%ld: power=%d load=%d observed=%d per=%d/%d\n", consoleTimestamp(), runner->power, runner->loss,
            reading, wrong, total);
  RxObserve counts{1, 0, 0, 0, wrong, total};
  if (judgeSenseReading(&counts) == SENSE_BAD) {
    if (++runner->badReadings < limits->badCount) {
      switchRunnerStatus(head, SENSE_WAITING);
      return;
    }
    logRunner(head, "%ld: percentage of bad package exceeds limit, stop test!\n", consoleTimestamp());
    char text[128];
    formatText(text, sizeof(text), "0 - 失败次数过多，不合格！ good=%d bad=%d", runner->goodReadings,
               runner->badReadings);
    fail(runner, -17, text);
    return;
  }
  runner->sensitivity = runner->power - runner->loss;
  if (++runner->goodReadings < limits->goodCount) {
    switchRunnerStatus(head, SENSE_WAITING);
    return;
  }
  char text[32];
  formatText(text, sizeof(text), "%d", runner->sensitivity);
  presetRunner(head, 1, text);
  addRunnerMeasurement(head, "sensitivity", runner->sensitivity, "dBm");
  finalize(runner);
}

void initSenseRunner(SenseRunner* runner, Generator* generator, FabConfig* config) {
  memset(runner, 0, sizeof(*runner));
  bindRunner(&runner->head, runner, senseRunnerOnTimer);
  runner->head.onTestResponse = senseRunnerOnTestResponse;
  runner->instrument = generator;
  runner->fabConfig = config;
}

void startSenseRunner(SenseRunner* runner, const char* session, UmpClient* target, int32_t path, int32_t freq,
                      int32_t power, float loss) {
  RunnerHead* head = &runner->head;
  initRunnerSession(head, session, target, "measure sense");
  // The settle wait counts ticks in the new status: a count left over from
  // the previous run (an interrupted one, or the tick that ended it) would
  // shorten it.
  switchRunnerStatus(head, RUNNER_NEW);
  // No log directory (a configuration without "logDir"): no run log, rather
  // than a file at the root of the file system.
  if (runner->fabConfig->logDir[0] != '\0') openRunnerLog(head, runner->fabConfig->logDir, session);
  clearText(runner->request);
  runner->path = path;
  runner->freq = freq;
  runner->power = power;
  runner->loss = static_cast<int32_t>(loss);
  runner->sensitivity = 0;
  runner->badReadings = 0;
  runner->goodReadings = 0;
  runner->invalidCount = 0;
  logRunner(head, "%ld: start sense test - freq=%dMHz load=%d power=%d\n", consoleTimestamp(), freq, runner->loss,
            power);
  if (checkOpenGenerator(runner->instrument, runner->fabConfig->generatorIP) < 0) {
    abortRunner(head, -11, "信号发生器打开失败！");
  } else if (setGeneratorPowerFreq(runner->instrument, freq, power) < 0) {
    abortRunner(head, -11, "设置信号发生器功率、频率失败！");
  }
}

int32_t senseRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SenseRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  switch (head->status) {
    case RUNNER_NEW:
      if (head->ticks > kSenseSettleTicks) {
        char text[64];
        formatText(text, sizeof(text), "test_run_rssi freq=%d", runner->freq);
        sendRequest(runner, text);
        switchRunnerStatus(head, SENSE_STARTING);
      }
      break;
    case SENSE_STARTING:
      if (head->ticks > kSenseStartTicks) abortRunner(head, -12, "RX oper timed out");
      break;
    case SENSE_WAITING:
      if (head->ticks > kSenseQueryGapTicks) {
        sendRequest(runner, "test_get_rssi");
        switchRunnerStatus(head, SENSE_QUERYING);
      }
      break;
    case SENSE_QUERYING:
      if (head->ticks > kSenseFetchTicks) fail(runner, -13, "rssi fetch timed out");
      break;
    case SENSE_STOPPING:
      if (head->ticks > kSenseStopTicks) abortRunner(head, -13, "stop rssi timed out");
      break;
    default:
      break;
  }
  return head->result;
}

void senseRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<SenseRunner*>(userData);
  switch (runner->head.status) {
    case SENSE_STARTING:
      onStartAnswer(runner, text);
      break;
    case SENSE_QUERYING:
      onStatisticsAnswer(runner, text);
      break;
    case SENSE_STOPPING:
      onStopAnswer(runner, text);
      break;
    default:
      break;
  }
}
