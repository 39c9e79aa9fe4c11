// The first request of a device task waits for the target's login.
//
// "add" makes a device the target at once, before its login has run; a
// request sent during the login would have its answer taken by the login and
// the task would end in its time-out for nothing. So a task whose target is
// not ready yet holds its first request, within its own time-out, and sends
// it on the first tick after the login completes. A ready target (the usual
// case after "check target") is not delayed by a single tick.
#pragma once

#include <cstdint>

#include "core/runner.h"

// Status of a task holding its first request until the target is ready.
constexpr int32_t RUNNER_WAIT_TARGET = 90;

// Call on every tick while status is RUNNER_NEW or RUNNER_WAIT_TARGET. True:
// the task may send its first request now (status is RUNNER_NEW again).
// False: keep waiting; after timeoutTicks the task is aborted with the given
// code and text, the same ending as an unanswered request.
bool awaitTargetLogin(RunnerHead* head, int32_t timeoutTicks, int32_t code, const char* text);
