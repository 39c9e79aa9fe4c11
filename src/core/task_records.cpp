// Writes one row per task into the station's results store, at the two
// places a task ends: its final line (proxyServerOnTimer) and "interrupt".
// The row is written after the UI has its line, so the store never delays a
// reply; a write that fails costs one console line and nothing else.
#include "core/task_records.h"

#include <arpa/inet.h>

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/fab_config.h"
#include "config/serial_numbers.h"
#include "core/proxy_server.h"
#include "core/runner.h"
#include "device/ump_client.h"

namespace {

// The word after the session tag of the line the UI received decides the
// outcome; a line that has none (a task without a reply) falls back on the
// runner's own status.
const char* outcomeOf(const RunnerHead* task, const char* reply) {
  size_t tagLength = strlen(task->session);
  if (strncmp(reply, task->session, tagLength) == 0) {
    const char* word = reply + tagLength;
    if (strncmp(word, " OK", 3) == 0 && (word[3] == '\0' || word[3] == ' ')) return "OK";
    if (strncmp(word, " ERR", 4) == 0 && (word[4] == '\0' || word[4] == ' ')) return "ERR";
  }
  return task->status == RUNNER_FAILED || task->result < 0 ? "ERR" : "OK";
}

const UmpClient* targetOf(const ProxyServer* server, const RunnerHead* task) {
  // The search task has no target of its own; the device it found is the
  // manager's target when it ends.
  return task->target != nullptr ? task->target : server->umpManager.target;
}

// A successful "cpuid" read is the only source of the CPU id; it belongs to
// the device it was read from.
void rememberCpuId(ProxyServer* server, const RunnerHead* task, const char* reply, const char* outcome) {
  TaskRecordState* state = &server->taskRecord;
  if (task != &server->cpuidRunner.head || strcmp(task->command, "cpuid") != 0 || strcmp(outcome, "OK") != 0) return;
  const UmpClient* target = task->target;
  size_t prefix = strlen(task->session) + strlen(" OK ");
  if (target == nullptr || strlen(reply) <= prefix) return;
  copyText(state->cpuId, reply + prefix);
  state->cpuIdIp = target->ip;
}

void writeRow(ProxyServer* server, RunnerHead* task, int32_t code, const char* reply, const char* outcome,
              bool hadRunLog) {
  TaskRecordState* state = &server->taskRecord;
  if (!isResultsStoreOpen(&state->store)) return;
  char target[INET_ADDRSTRLEN] = "";
  const UmpClient* client = targetOf(server, task);
  if (client != nullptr) inet_ntop(AF_INET, &client->ip, target, sizeof(target));
  char runLog[512] = "";
  if (hadRunLog && server->config != nullptr)
    formatText(runLog, sizeof(runLog), "%s/%s.log", server->config->logDir, task->session);
  ResultMeasurement measurements[kRunnerMaxMeasurements];
  int32_t count = task->measurementCount;
  if (count < 0) count = 0;
  if (count > kRunnerMaxMeasurements) count = kRunnerMaxMeasurements;
  for (int32_t i = 0; i < count; ++i) {
    measurements[i] = {task->measurements[i].name, task->measurements[i].value, task->measurements[i].unit};
  }
  TaskRecord row{};
  row.station = state->station;
  row.engineVersion = getAppVersion();
  row.session = task->session;
  row.command = task->command;
  row.request = state->taskRequest;
  row.target = target;
  row.boardSn = g_boardsn;
  row.deviceSn = g_devicesn;
  row.cpuId = client != nullptr && client->ip == state->cpuIdIp ? state->cpuId : "";
  row.startedMs = state->taskStartedMs;
  row.endedMs = currentMSecsSinceEpoch();
  row.resultCode = code;
  row.outcome = outcome;
  row.reply = reply;
  row.runLog = runLog;
  row.measurements = measurements;
  row.measurementCount = count;
  if (recordTask(&state->store, &row) != RESULTS_OK) {
    consoleLine("  ERR: task %s not recorded - %s", task->session, state->store.error);
  }
}

}  // namespace

void openProxyResults(ProxyServer* server) {
  TaskRecordState* state = &server->taskRecord;
  closeResultsStore(&state->store);
  fabStationId(server->config, state->station, sizeof(state->station));
  const char* path = server->config != nullptr ? server->config->resultsDb : "";
  if (path[0] == '\0') return;
  if (openResultsStore(&state->store, path) == RESULTS_OK) {
    consoleLine("  results to %s", path);
  } else {
    consoleLine("  ERR: results store %s not opened (%s); running without records", path, state->store.error);
  }
}

void closeProxyResults(ProxyServer* server) { closeResultsStore(&server->taskRecord.store); }

void noteUiRequest(ProxyServer* server, const char* text) { copyText(server->taskRecord.requestLine, text); }

void noteTaskStarted(ProxyServer* server) {
  TaskRecordState* state = &server->taskRecord;
  copyText(state->taskRequest, state->requestLine);
  state->taskStartedMs = currentMSecsSinceEpoch();
}

void recordFinishedTask(ProxyServer* server, RunnerHead* task, int32_t code, const char* reply, bool hadRunLog) {
  const char* outcome = outcomeOf(task, reply);
  rememberCpuId(server, task, reply, outcome);
  writeRow(server, task, code, reply, outcome, hadRunLog);
}

void recordInterruptedTask(ProxyServer* server, RunnerHead* task, const char* reply, bool hadRunLog) {
  writeRow(server, task, task->result, reply, "INTERRUPTED", hadRunLog);
}
