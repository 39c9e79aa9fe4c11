// A sealed request of a device task waits for the target's login.
//
// "add" makes a device the target at once, before its login has run; a
// sealed request sent during the login would be sealed with a key the login
// is about to replace, its answer would be lost and the task would end in
// its time-out for nothing. So a task whose target is logging in holds its
// first sealed request and sends it on the first tick after the login
// completes. The wait is part of the task's own time-out, not added to it.
//
// Only a login actually under way is waited for: a connection whose login
// was refused will never become ready, and waiting for it would only turn
// the task into a time-out. Requests that travel in clear (test operations,
// the factory self-tests, the board registration) never wait at all; their
// answers do not depend on the session.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct UmpClient;

// Status of a task holding its first request until the target is ready.
constexpr int32_t RUNNER_WAIT_TARGET = 90;

// True while the connection has a login step to send or is waiting for the
// device's answer to one (handshake, login or the serial number reads).
bool isTargetLoginUnderWay(const UmpClient* target);

// Call on every tick while status is RUNNER_NEW or RUNNER_WAIT_TARGET. True:
// the task may send its first request now (status is RUNNER_NEW again, and
// ticks holds the ticks already spent waiting). False: keep waiting; once
// the wait exceeds timeoutTicks the task is aborted with the given code and
// text, the same ending as an unanswered request.
bool awaitTargetLogin(RunnerHead* head, int32_t timeoutTicks, int32_t code, const char* text);

// Switches to the status that waits for the answer, keeping the ticks the
// task already spent waiting for the login, so that its time-out counts
// from the start of the task.
void switchToAnswerWait(RunnerHead* head, int32_t status);
