// Runner framework operations: session start, progress, two-step outcome,
// abort, status switch and the per-task run log.
#include "core/runner.h"

#include <cstdarg>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"

void bindRunner(RunnerHead* runner, void* userData, RunnerOnTimer onTimer) {
  runner->userData = userData;
  runner->onTimer = onTimer;
}

// Resets the per-task part of the head: outcome, both reply texts, measurements and wideReply. The
// binding, the event callbacks, ticks and any open run log are left as they are.
void initRunnerSession(RunnerHead* runner, const char* session, UmpClient* target, const char* command) {
  runner->target = target;
  copyText(runner->session, session);
  copyText(runner->command, command);
  runner->status = RUNNER_NEW;
  runner->result = 0;
  runner->presetResult = 0;
  memset(runner->reply, 0, sizeof(runner->reply));
  memset(runner->presetReply, 0, sizeof(runner->presetReply));
  runner->replyDirect = true;
  runner->measurementCount = 0;
  runner->wideReply = nullptr;
}

// Overwrites reply without touching status, so the task keeps running. Session "s1" and text "step
// 2" give "s1 WIP step 2", which is also echoed to the console and the run log.
void setRunnerProgress(RunnerHead* runner, const char* text) {
  formatText(runner->reply, sizeof(runner->reply), "%s WIP %s", runner->session, text);
  logRunner(runner, "    WIP: %s\n", text);
}

// Records the outcome that submitRunner applies later and leaves the task running. A positive code
// prepares an OK line, a negative one an ERR line, and zero keeps whatever presetReply already
// held.
void presetRunner(RunnerHead* runner, int32_t code, const char* text) {
  runner->presetResult = code;
  if (code > 0) {
    formatText(runner->presetReply, sizeof(runner->presetReply), "%s OK %s", runner->session, text);
  } else if (code < 0) {
    formatText(runner->presetReply, sizeof(runner->presetReply), "%s ERR %s", runner->session, text);
  }
}

// Status moves only for a nonzero preset and is set directly, so ticks keep counting. With a zero
// preset the task stays in its status, and reply becomes the held presetReply, which is empty
// after initRunnerSession.
void submitRunner(RunnerHead* runner) {
  runner->result = runner->presetResult;
  copyText(runner->reply, runner->presetReply);
  if (runner->result > 0) {
    runner->status = RUNNER_OK;
  } else if (runner->result < 0) {
    runner->status = RUNNER_FAILED;
  }
}

// Goes through switchRunnerStatus so ticks restart at 0. The code is stored as given, so a caller
// passing a non-negative code still ends in RUNNER_FAILED.
void abortRunner(RunnerHead* runner, int32_t code, const char* text) {
  switchRunnerStatus(runner, RUNNER_FAILED);
  runner->result = code;
  formatText(runner->reply, sizeof(runner->reply), "%s ERR %s", runner->session, text);
}

void completeRunner(RunnerHead* runner, const char* text) {
  if (text != nullptr) {
    formatText(runner->reply, sizeof(runner->reply), "%s OK %s", runner->session, text);
  } else {
    formatText(runner->reply, sizeof(runner->reply), "%s OK", runner->session);
  }
  switchRunnerStatus(runner, RUNNER_OK);
  runner->result = 1;
}

void switchRunnerStatus(RunnerHead* runner, int32_t status) {
  runner->status = status;
  runner->ticks = 0;
}

size_t runLogFileName(const char* name, char* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t n = formatText(out, capacity, "%s.log", name != nullptr ? name : "");
  // The stem leaves out the ".log" suffix: for "a/b", n is 7, the stem is 3 bytes and the name
  // becomes "a_b.log". A null or empty name gives ".log", with no stem bytes to replace.
  size_t stem = n >= 4 ? n - 4 : 0;
  for (size_t i = 0; i < stem; ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // Bytes of 0x80 and above stay: tags may be UTF-8 text.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) out[i] = '_';
  }
  return n;
}

bool openRunnerLog(RunnerHead* runner, const char* directory, const char* name) {
  // An open log is kept as it is, whatever name is given now.
  if (runner->logFile != nullptr) return true;
  if (directory == nullptr || directory[0] == '\0') return false;
  char fileName[128];
  runLogFileName(name, fileName, sizeof(fileName));
  char path[512];
  formatText(path, sizeof(path), "%s/%s", directory, fileName);
  // Close-on-exec: the ping that "add" starts must not inherit the log.
  runner->logFile = fopen(path, "we");
  return runner->logFile != nullptr;
}

void logRunner(RunnerHead* runner, const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  // The line is cut after 2046 characters, one byte short of the buffer.
  size_t n = formatTextV(line, sizeof(line) - 1, format, ap);
  va_end(ap);
  fwrite(line, 1, n, stdout);
  if (runner->logFile != nullptr) fwrite(line, 1, n, runner->logFile);
}

void closeRunnerLog(RunnerHead* runner) {
  // Clearing the pointer lets a later openRunnerLog open a new file and makes a second close do
  // nothing.
  if (runner->logFile != nullptr) {
    fclose(runner->logFile);
    runner->logFile = nullptr;
  }
}

void addRunnerMeasurement(RunnerHead* runner, const char* name, double value, const char* unit) {
  int32_t slot = 0;
  while (slot < runner->measurementCount && strcmp(runner->measurements[slot].name, name) != 0) ++slot;
  if (slot == kRunnerMaxMeasurements) {
    consoleLine("  ERR: no room for measurement %s", name);
    return;
  }
  RunnerMeasurement* m = &runner->measurements[slot];
  copyText(m->name, name);
  copyText(m->unit, unit);
  m->value = value;
  if (slot == runner->measurementCount) ++runner->measurementCount;
}
