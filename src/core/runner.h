// The runner framework: the common head of every long task and the nine
// operations that manage it. A runner is a fixed record inside the
// ProxyServer, advanced by the 10 ms tick and by device or discovery events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct UmpClient;
struct DnsFound;

enum RunnerStatus : int32_t {
  RUNNER_NEW = 0,
  RUNNER_OK = 100,
  RUNNER_FAILED = 200,
};

using RunnerOnDeviceFound = void (*)(void* userData, const DnsFound* found);
using RunnerOnDevicePacket = void (*)(void* userData, const uint8_t* packet, int length);
using RunnerOnText = void (*)(void* userData, const char* text);
using RunnerOnFileResponse = void (*)(void* userData, int msgType, const uint8_t* data, int length);
using RunnerOnTimer = int32_t (*)(void* userData);

constexpr int kRunnerMaxMeasurements = 16;

struct RunnerMeasurement {
  char name[32];
  char unit[16];
  double value;
};

struct RunnerHead {
  UmpClient* target;
  int32_t status;
  int32_t ticks;
  char session[64];
  char command[64];
  char reply[512];
  int32_t result;
  int32_t presetResult;
  char presetReply[512];
  bool replyDirect;
  void* userData;
  RunnerOnDeviceFound onDeviceFound;
  RunnerOnDevicePacket onDevicePacket;
  RunnerOnText onTestResponse;
  RunnerOnText onFacSipTestResponse;
  RunnerOnText onFabResponse;
  RunnerOnFileResponse onFileResponse;
  RunnerOnTimer onTimer;
  FILE* logFile;
  // Numbers the task reports (an RSSI offset, a sensitivity, TSSI fields),
  // kept by name for the station's results store. Filled only through
  // addRunnerMeasurement; emptied when a task starts.
  RunnerMeasurement measurements[kRunnerMaxMeasurements];
  int32_t measurementCount;
  // A final line longer than reply (a property answer rendered whole) lives
  // in the runner's own buffer; when set, the loop sends it instead of
  // reply. Cleared when a task starts.
  const char* wideReply;
};

// Ties a runner record's head to its record and to its tick callback; the
// record sets the event callbacks it answers to itself.
void bindRunner(RunnerHead* runner, void* userData, RunnerOnTimer onTimer);

// Sets up a runner record (a plain struct whose head is its member "head"):
// all zero, its head bound to it and to onTimer.
template <typename Runner>
void initRunnerRecord(Runner* runner, RunnerOnTimer onTimer) {
  memset(runner, 0, sizeof(*runner));
  bindRunner(&runner->head, runner, onTimer);
}
void initRunnerSession(RunnerHead* runner, const char* session, UmpClient* target, const char* command);
void setRunnerProgress(RunnerHead* runner, const char* text);
void presetRunner(RunnerHead* runner, int32_t code, const char* text);
void submitRunner(RunnerHead* runner);
void abortRunner(RunnerHead* runner, int32_t code, const char* text);
// Ends the task at once with success (result 1): "<session> OK", or
// "<session> OK <text>" when text is given.
void completeRunner(RunnerHead* runner, const char* text);
void switchRunnerStatus(RunnerHead* runner, int32_t status);
// The run log's file name for a session tag: "<tag>.log", with every byte
// that could leave the log directory or upset a file listing ("/", "\\",
// control bytes, a leading ".") replaced by "_". Returns its length.
size_t runLogFileName(const char* name, char* out, size_t capacity);
// Opens <directory>/<runLogFileName(name)> for writing (close-on-exec).
// Without a directory (a configuration with no "logDir") the task has no
// run log rather than one at the root of the file system: false, nothing
// opened.
bool openRunnerLog(RunnerHead* runner, const char* directory, const char* name);
void logRunner(RunnerHead* runner, const char* format, ...) __attribute__((format(printf, 2, 3)));
void closeRunnerLog(RunnerHead* runner);
// Records one number the task measured, by name ("rssiOffset") and unit
// ("dB", or "" for a plain count), in the task's own fixed table. A name
// given again replaces its value; once the table is full further names are
// dropped with a console line. Runners call this; only the engine core reads
// the table, when the task ends.
void addRunnerMeasurement(RunnerHead* runner, const char* name, double value, const char* unit);
