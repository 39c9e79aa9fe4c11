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
#include "runners/device_task.h"

namespace {

// The start answer decides the first step: unparsable text fails with -1, a refusal fails with -2,
// and an ok moves to SENSE_WAITING. From there, rxTaskTick sends the first "test_get_rssi" once
// the query gap has passed.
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
  // Each answer that is not the six statistics fails through failRxTask, which prepares the
  // failure and also stops the receiver.
  switch (readRxStatistics(text, &answer, &observe)) {
    case RX_ANSWER_UNREADABLE:
      failRxTask(head, -1, "RSSI解析错误");
      return;
    case RX_ANSWER_REFUSED:
      failRxTask(head, -2, "RSSI读取操作失败");
      return;
    case RX_ANSWER_UNKNOWN:
      failRxTask(head, -13, "未知RSSI结果");
      return;
    case RX_ANSWER_READING:
      break;
  }
  // Each reading is judged once, here.
  SenseJudgement judgement = judgeSenseReading(&observe);
  // reading is set only when checkRxCables passes. That function has already failed the task with
  // -18 when the chosen path reads less than the other one.
  int32_t reading = 0;
  if (judgement == SENSE_UNUSABLE) {
    // An unusable reading does not count as good or bad; it only adds to invalidCount against
    // kSenseInvalidLimit.
    onUnusableRxReading(head, &runner->invalidCount, kSenseInvalidLimit, answer.json);
  } else if (checkRxCables(head, &observe, runner->path, -18, answer.json, &reading)) {
    onSenseObserved(runner, reading, judgement, observe.wrong, observe.total);
  }
}

// Only an ok stop answer submits the outcome prepared earlier, whether that is the preset success
// from onSenseObserved or the failure prepared by failRxTask. A stop that fails or cannot be
// parsed replaces that outcome with -2 or -1.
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

void onSenseObserved(SenseRunner* runner, int32_t reading, SenseJudgement judgement, int32_t wrong, int32_t total) {
  RunnerHead* head = &runner->head;
  const SenseConfig* limits = &runner->fabConfig->sensitivity;
  logRunner(head, "%ld: power=%d load=%d observed=%d per=%d/%d\n", consoleTimestamp(), runner->power, runner->loss,
            reading, wrong, total);
  // Bad readings below badCount only go back to waiting for the next query. For example, with
  // badCount 3 the third bad reading fails the task with -17, reporting both counts.
  if (judgement == SENSE_BAD) {
    if (++runner->badReadings < limits->badCount) {
      switchRunnerStatus(head, SENSE_WAITING);
      return;
    }
    logRunner(head, "%ld: percentage of bad package exceeds limit, stop test!\n", consoleTimestamp());
    char text[128];
    formatText(text, sizeof(text), "0 - 失败次数过多，不合格！ good=%d bad=%d", runner->goodReadings,
               runner->badReadings);
    failRxTask(head, -17, text);
    return;
  }
  // power and loss stay fixed for the whole run, so every good reading gives the same value. For
  // example, power -90 and loss 5 give -95. The measured RSSI in reading is only logged.
  runner->sensitivity = runner->power - runner->loss;
  if (++runner->goodReadings < limits->goodCount) {
    switchRunnerStatus(head, SENSE_WAITING);
    return;
  }
  // When goodCount is reached, the success text and the measurement are prepared before stopRx.
  // They are submitted only by onStopAnswer after the device confirms the stop.
  char text[32];
  formatText(text, sizeof(text), "%d", runner->sensitivity);
  presetRunner(head, 1, text);
  addRunnerMeasurement(head, "sensitivity", runner->sensitivity, "dBm");
  stopRx(head);
}

void initSenseRunner(SenseRunner* runner, Generator* generator, FabConfig* config) {
  initRunnerRecord(runner, senseRunnerOnTimer);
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
  openRunnerLog(head, runner->fabConfig->logDir, session);
  clearText(runner->request);
  runner->path = path;
  runner->freq = freq;
  runner->power = power;
  // The float loss is cut toward zero, so 3.9 dB becomes 3.
  runner->loss = static_cast<int32_t>(loss);
  runner->sensitivity = 0;
  runner->badReadings = 0;
  runner->goodReadings = 0;
  runner->invalidCount = 0;
  logRunner(head, "%ld: start sense test - freq=%dMHz load=%d power=%d\n", consoleTimestamp(), freq, runner->loss,
            power);
  // If the generator cannot be opened or set, the task fails with -11 at once, before
  // "test_run_rssi" is sent.
  setUpRxGenerator(head, runner->instrument, runner->fabConfig->generatorIP, freq, power);
}

int32_t senseRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SenseRunner*>(userData);
  // The whole timing comes from rxTaskTick with kSenseTimings: settle 50, start 100, gap 100,
  // fetch 300 and stop 300 ticks.
  rxTaskTick(&runner->head, runner->request, sizeof(runner->request), runner->freq, &kSenseTimings);
  return runner->head.result;
}

void senseRunnerOnTestResponse(void* userData, const char* text) {
  // Each handler is tied to the status whose request it answers, so an answer is routed by the
  // status the task is in when it arrives.
  static const AnswerStep<SenseRunner> kSteps[] = {
      {SENSE_STARTING, onStartAnswer}, {SENSE_QUERYING, onStatisticsAnswer}, {SENSE_STOPPING, onStopAnswer}};
  routeAnswer(static_cast<SenseRunner*>(userData), text, kSteps);
}
