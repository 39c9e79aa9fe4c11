// The engine side of the station's results store: what the ProxyServer
// remembers about the current task (its request line as received, when it
// started, the CPU id read last) and the two places that write a task's row,
// the end of a task and its interruption. Runners know nothing of this; they
// leave their numbers in their head through addRunnerMeasurement.
#pragma once

#include <cstdint>

#include "records/results_store.h"

struct ProxyServer;
struct RunnerHead;

constexpr int kTaskRequestBuffer = 6144;  // a whole UI datagram

struct TaskRecordState {
  ResultsStore store;
  // The request being handled, copied before the dispatcher splits it, and
  // the one that started the current task.
  char requestLine[kTaskRequestBuffer];
  char taskRequest[kTaskRequestBuffer];
  int64_t taskStartedMs;
  // The CPU id the last successful "cpuid" read, and whose it was.
  char cpuId[128];
  uint32_t cpuIdIp;
  char station[256];
};

// Opens the store named by the configuration's resultsDb (no store when it
// is empty). A store that cannot be opened costs one console line; the
// engine runs on without records.
void openProxyResults(ProxyServer* server);
void closeProxyResults(ProxyServer* server);
// Called by the dispatcher with the datagram text before it is split.
void noteUiRequest(ProxyServer* server, const char* text);
// Called by the dispatcher when a handler has made a task current.
void noteTaskStarted(ProxyServer* server);
// Called once the task's final line has gone out (or into the deposit):
// reply is that line, hadRunLog whether the task had its run log open.
void recordFinishedTask(ProxyServer* server, RunnerHead* task, int32_t code, const char* reply, bool hadRunLog);
// Called when the UI interrupts the task; reply is the line the UI got.
void recordInterruptedTask(ProxyServer* server, RunnerHead* task, const char* reply, bool hadRunLog);
