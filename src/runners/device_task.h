// The steps most device tasks share, so that a runner's own file holds only
// what is its own: its requests, texts, waits and decisions.
//
// A device task sends a request on its first tick and waits in a status of
// its own for the answer; the answer callbacks take an answer only while the
// task waits for one in that status, so a late answer to an earlier request
// or a report the device sends by itself never decides. A wait that lasts
// longer than its limit ends the task with the runner's own failure. A
// request sealed with the session key is held until the target's login is
// over (see target_login_wait.h), and that wait counts against the same
// limit: the task's time-out runs from its start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runner.h"

struct Analyzer;

// One wait of a task: the status it waits in, how long, and the ending when
// that is too long.
struct RunnerWait {
  int32_t status;      // the task's status while it waits
  int32_t limitTicks;  // too long once ticks exceed it
  int32_t code;        // the task then fails with this code ...
  const char* text;    // ... and this text
  bool afterLogin;     // the request is sealed: held until the target's login is over
};

// Counts this tick. On the task's first tick (after the login wait, for a
// request that asks for it) switches to the answer's wait and returns true:
// the caller sends the request now. A request that cannot be made may still
// end the task with abortRunner. In the answer's status past its limit the
// task fails with the wait's code and text.
bool isRequestDue(RunnerHead* head, const RunnerWait* answer);

// Fails the task when it is in the wait's status and has waited too long.
void endLateWait(RunnerHead* head, const RunnerWait* wait);

// A request repeated until the device answers it: every everyTicks + 1
// ticks, at most maxRequests times; the tick that would send one more ends
// the task with the code and text.
struct RepeatedRequest {
  int32_t status;
  int32_t everyTicks;
  int32_t maxRequests;
  int32_t code;
  const char* text;
};

enum RepeatTick : int32_t {
  REPEAT_IDLE = 0,     // nothing to send in this tick
  REPEAT_SEND = 1,     // send the request now (the first or a repeat)
  REPEAT_GAVE_UP = 2,  // the task has failed
};

// Counts this tick and the requests in *sent (set to 1 by the first).
RepeatTick repeatRequestTick(RunnerHead* head, const RepeatedRequest* request, int32_t* sent);

// The restart that ends a reboot or an upgrade: a fixed time for the device
// to go down and come up, without listening to it; then a forced fresh login
// of the connection, which must complete in time. Its success ends the task
// with doneText; a login that does not complete fails it with code -12,
// "等待重启超时".
struct RestartWait {
  int32_t restartingStatus;
  int32_t restartTicks;  // the fresh login starts once ticks exceed it
  int32_t reconnectingStatus;
  int32_t reconnectTicks;
  const char* doneText;
};

// Call on every tick (after counting it) in either of the two statuses.
void followRestart(RunnerHead* head, const RestartWait* restart);

// Where a task takes an answer: the step that waits for it in a status.
template <typename Runner>
struct AnswerStep {
  int32_t status;
  void (*take)(Runner* runner, const char* text);
};

// Hands a text answer to the step waiting in the task's current status; an
// answer that no step waits for is ignored.
template <typename Runner, size_t N>
void routeAnswer(Runner* runner, const char* text, const AnswerStep<Runner> (&steps)[N]) {
  for (const AnswerStep<Runner>& step : steps) {
    if (runner->head.status == step.status) {
      step.take(runner, text);
      return;
    }
  }
}

// A test operation's answer ("OK", "VALUE:..." or "ERROR:..."). True when it
// says the operation succeeded. Otherwise prints
// "  ERR: un-expect device response - <text>" and fails the task: code -2
// with refused when the device refused, code -1 with unreadable when the
// text is no answer at all.
bool acceptTestAnswer(RunnerHead* head, const char* text, const char* refused, const char* unreadable);
// The same for a task with a run log: the line goes to the run log too, and
// for a refusal it names the device's own error text.
bool acceptLoggedTestAnswer(RunnerHead* head, const char* text, const char* refused, const char* unreadable);

// Every file answer is printed ("<time>: got response with req=<type>, data
// len=<length>"); true when it is the answer to a load request (a file
// record) and the task waits for one in waitStatus.
bool isAwaitedLoadAnswer(const RunnerHead* head, int32_t waitStatus, int msgType, int length);

// Opens the spectrum analyzer a task measures with (address from the
// station's configuration). When it cannot be reached the task fails at
// once with code -11, "无法连接频谱仪", and false is returned.
bool openTaskAnalyzer(RunnerHead* head, Analyzer* analyzer, const char* address);
