// The receive tasks' shared steps: generator set-up, the tick of their
// request cycle, and the reading of the device's statistics.
#include "runners/rx_statistics.h"

#include "config/bounded.h"
#include "config/clock.h"
#include "device/ump_requests.h"

namespace {

// Sends text (kept in request) and waits for its answer in status.
void sendRxRequest(RunnerHead* head, char* request, size_t capacity, const char* text, int32_t status) {
  // The text is copied into the runner's buffer, so the logged text and the sent text are the same
  // copy.
  copyText(request, capacity, text);
  logRunner(head, "%ld: send request - %s\n", consoleTimestamp(), request);
  requestClientTestOper(head->target, request);
  switchRunnerStatus(head, status);
}

}  // namespace

// On false, readRxStatistics reports the answer as RX_ANSWER_UNKNOWN.
bool parseRxObserve(const char* json, RxObserve* observe) {
  const JsonIntegerField fields[] = {{"fch", &observe->fch},       {"snr", &observe->snr},
                                     {"rssi_a", &observe->rssi_a}, {"rssi_b", &observe->rssi_b},
                                     {"wrong", &observe->wrong},   {"total", &observe->total}};
  return readJsonIntegers(json, fields, 6);
}

void setUpRxGenerator(RunnerHead* head, Generator* generator, const char* address, int32_t freq, int32_t power) {
  // Setting power and frequency is tried only on an open generator, and each failure aborts with
  // -11.
  if (checkOpenGenerator(generator, address) < 0) {
    abortRunner(head, -11, "信号发生器打开失败！");
  } else if (setGeneratorPowerFreq(generator, freq, power) < 0) {
    abortRunner(head, -11, "设置信号发生器功率、频率失败！");
  }
}

void rxTaskTick(RunnerHead* head, char* request, size_t capacity, int32_t freq, const RxTimings* timings) {
  head->ticks++;
  switch (head->status) {
    case RUNNER_NEW:
      // With the RSSI timings, settleTicks is 0, so the start request goes out on the first tick.
      if (head->ticks > timings->settleTicks) {
        char text[64];
        formatText(text, sizeof(text), "test_run_rssi freq=%d", freq);
        sendRxRequest(head, request, capacity, text, RX_STARTING);
      }
      break;
    case RX_STARTING:
      // A start timeout ends the task without "test_stop", while a fetch timeout goes through
      // failRxTask and stops the receiver.
      if (head->ticks > timings->startTicks) abortRunner(head, -12, "RX oper timed out");
      break;
    case RX_WAITING:
      if (head->ticks > timings->queryGapTicks) sendRxRequest(head, request, capacity, "test_get_rssi", RX_QUERYING);
      break;
    case RX_QUERYING:
      if (head->ticks > timings->fetchTicks) failRxTask(head, -13, "rssi fetch timed out");
      break;
    case RX_STOPPING:
      // A stop timeout ends the task with -13 and does not wait for the confirmation any longer.
      if (head->ticks > timings->stopTicks) abortRunner(head, -13, "stop rssi timed out");
      break;
    default:
      break;
  }
}

void failRxTask(RunnerHead* head, int32_t code, const char* text) {
  // The failure is only prepared; the "test_stop" sent next decides when it is reported.
  presetRunner(head, code, text);
  stopRx(head);
}

void stopRx(RunnerHead* head) {
  requestClientTestOper(head->target, "test_stop");
  switchRunnerStatus(head, RX_STOPPING);
}

RxAnswer readRxStatistics(const char* text, TestResponse* answer, RxObserve* observe) {
  // The checks run in order: the frame first, then the device's ok flag, then the six fields.
  if (!parseTestResponse(text, answer)) return RX_ANSWER_UNREADABLE;
  if (!answer->ok) return RX_ANSWER_REFUSED;
  return parseRxObserve(answer->json, observe) ? RX_ANSWER_READING : RX_ANSWER_UNKNOWN;
}

void onUnusableRxReading(RunnerHead* head, int32_t* unusable, int32_t limit, const char* json) {
  logRunner(head, "%ld: got response '%s', rssi not ready\n", consoleTimestamp(), json);
  // The count is raised before the comparison: with limit 10, the eleventh unusable reading fails
  // the task with -14.
  if (++*unusable > limit) {
    failRxTask(head, -14, "太多无效rssi读数");
  } else {
    switchRunnerStatus(head, RX_WAITING);
  }
}

bool checkRxCables(RunnerHead* head, const RxObserve* observe, int32_t path, int32_t crossedCode, const char* json,
                   int32_t* reading) {
  logRunner(head, "%ld: got response '%s', process observed rssi\n", consoleTimestamp(), json);
  // A path value other than 'A' is treated as path B. Equal RSSI on both paths passes the check
  // either way.
  if (path == 'A' && observe->rssi_a < observe->rssi_b) {
    failRxTask(head, crossedCode, "A路rssi小于B路，射频线接错？");
    return false;
  }
  if (path != 'A' && observe->rssi_b < observe->rssi_a) {
    failRxTask(head, crossedCode, "B路rssi小于A路，射频线接错？");
    return false;
  }
  *reading = path == 'A' ? observe->rssi_a : observe->rssi_b;
  return true;
}
