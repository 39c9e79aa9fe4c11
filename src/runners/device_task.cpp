// The shared steps of device tasks: the first request and its wait, a
// repeated request, and the reading of a test operation's answer.
#include "runners/device_task.h"

#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_client.h"
#include "device/ump_codec.h"
#include "instruments/analyzer.h"
#include "runners/target_login_wait.h"

// The tick is counted first, so the limit includes the tick that sends. For a sealed request,
// RUNNER_WAIT_TARGET re-enters this branch each tick until awaitTargetLogin reports the login
// over. While it returns false no request is due.
bool isRequestDue(RunnerHead* head, const RunnerWait* answer) {
  head->ticks++;
  if (head->status == RUNNER_NEW || (answer->afterLogin && head->status == RUNNER_WAIT_TARGET)) {
    if (answer->afterLogin) {
      if (!awaitTargetLogin(head, answer->limitTicks, answer->code, answer->text)) return false;
      switchToAnswerWait(head, answer->status);
    } else {
      switchRunnerStatus(head, answer->status);
    }
    return true;
  }
  // Past the first tick this only checks the time limit, and only in the answer's own status.
  endLateWait(head, answer);
  return false;
}

void endLateWait(RunnerHead* head, const RunnerWait* wait) {
  if (head->status == wait->status && head->ticks > wait->limitTicks) abortRunner(head, wait->code, wait->text);
}

// For example, with everyTicks 9 and maxRequests 3: the first tick sends (sent = 1). After that, a
// repeat goes out once ticks reach 10, and ticks then restart from 0. The due point that would
// raise sent to 4 fails the task instead of sending.
RepeatTick repeatRequestTick(RunnerHead* head, const RepeatedRequest* request, int32_t* sent) {
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    switchRunnerStatus(head, request->status);
    *sent = 1;
    return REPEAT_SEND;
  }
  // A task in another status, or one whose interval is not over, sends nothing.
  if (head->status != request->status || head->ticks <= request->everyTicks) return REPEAT_IDLE;
  *sent += 1;
  if (*sent > request->maxRequests) {
    abortRunner(head, request->code, request->text);
    return REPEAT_GAVE_UP;
  }
  head->ticks = 0;
  return REPEAT_SEND;
}

namespace {

// Prints (or logs) why a test operation's answer is not a success and fails
// the task with the matching text.
bool judgeTestAnswer(RunnerHead* head, const char* text, const char* refused, const char* unreadable, bool logged) {
  // Only a parsed answer that reports success is accepted. A parsed failure is a refusal (-2); an
  // unparsed text is unreadable (-1). In the run log a refusal shows the device's own error text
  // instead of the raw answer.
  TestResponse answer;
  bool parsed = parseTestResponse(text, &answer);
  if (parsed && answer.ok) return true;
  if (!logged) {
    consoleLine("  ERR: un-expect device response - %s", text);
  } else {
    logRunner(head, "  ERR: un-expect device response - %s\n", parsed ? answer.error : text);
  }
  if (parsed) {
    abortRunner(head, -2, refused);
  } else {
    abortRunner(head, -1, unreadable);
  }
  return false;
}

}  // namespace

bool acceptTestAnswer(RunnerHead* head, const char* text, const char* refused, const char* unreadable) {
  return judgeTestAnswer(head, text, refused, unreadable, false);
}

bool acceptLoggedTestAnswer(RunnerHead* head, const char* text, const char* refused, const char* unreadable) {
  return judgeTestAnswer(head, text, refused, unreadable, true);
}

// Every file answer is printed before the status and type check, including ones the task then
// ignores.
bool isAwaitedLoadAnswer(const RunnerHead* head, int32_t waitStatus, int msgType, int length) {
  consoleLine("%ld: got response with req=%d, data len=%d", consoleTimestamp(), msgType, length);
  return head->status == waitStatus && msgType == TSP_FILE_LOAD;
}

// Nothing is heard from the device while it restarts. Once ticks pass restartTicks the connection
// is forced to log in again, and the task waits for it to become ready until reconnectTicks.
void followRestart(RunnerHead* head, const RestartWait* restart) {
  if (head->status == restart->restartingStatus && head->ticks > restart->restartTicks) {
    reconnectClient(head->target);
    switchRunnerStatus(head, restart->reconnectingStatus);
  } else if (head->status == restart->reconnectingStatus) {
    if (isUmpClientReady(head->target)) {
      presetRunner(head, 1, restart->doneText);
      submitRunner(head);
    } else if (head->ticks > restart->reconnectTicks) {
      abortRunner(head, -12, "等待重启超时");
    }
  }
}

// A negative result from checkOpenAnalyzer means the analyzer could not be opened.
bool openTaskAnalyzer(RunnerHead* head, Analyzer* analyzer, const char* address) {
  if (checkOpenAnalyzer(analyzer, address) >= 0) return true;
  abortRunner(head, -11, "无法连接频谱仪");
  return false;
}
