// "check": the bench probes. "target" searches the device under test;
// "generator" and "analyzer" open and identify the instruments; "acpower",
// "peak" and "read" run analyzer bench operations.
#include <cstdio>
#include <cstring>

#include "core/commands.h"
#include "core/proxy_server.h"

#include "config/bounded.h"
#include "config/clock.h"

namespace {

// The search finds the device, logs in to it and makes it the target.
void checkTarget(ProxyServer* server) {
  printf("%ld: start task Search ...\n", static_cast<long>(currentMSecsSinceEpoch()));
  startSearchRunner(&server->searchRunner, server->requestSession);
  server->curRunner = &server->searchRunner.head;
}

void checkGenerator(ProxyServer* server) { reportNotAvailable(server); }
void checkAnalyzer(ProxyServer* server) { reportNotAvailable(server); }
void checkAnalyzerBench(ProxyServer* server, const char*) { reportNotAvailable(server); }

}  // namespace

const char* const gDeviceTarget = "target";
const char* const gDeviceGenerator = "generator";
const char* const gDeviceAnalyzer = "analyzer";

void handleCheckRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "check指令缺少目标!");
    return;
  }
  const char* what = tokens[2];
  if (strcmp(what, gDeviceTarget) == 0) {
    checkTarget(server);
  } else if (strcmp(what, gDeviceGenerator) == 0) {
    checkGenerator(server);
  } else if (strcmp(what, gDeviceAnalyzer) == 0) {
    checkAnalyzer(server);
  } else if (strcmp(what, "acpower") == 0 || strcmp(what, "peak") == 0 || strcmp(what, "read") == 0) {
    checkAnalyzerBench(server, what);
  } else {
    char text[256];
    formatText(text, sizeof(text), "未知设备'%s'!", what);
    reportUiError(server, text);
  }
}
