// "check": the bench probes. "target" searches the device under test;
// "generator" and "analyzer" open and identify the instruments; "acpower",
// "peak" and "read" run analyzer bench operations.
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"
#include "instruments/analyzer.h"
#include "instruments/generator.h"

namespace {

// The search finds the device, logs in to it and makes it the target.
void checkTarget(ProxyServer* server) {
  consoleLine("%ld: start task Search ...\n", consoleTimestamp());
  startSearchRunner(&server->searchRunner, server->requestSession);
  server->curRunner = &server->searchRunner.head;
}

// Opens the generator when needed and answers its identification.
void checkGenerator(ProxyServer* server) {
  Generator* generator = &server->generator;
  if (checkOpenGenerator(generator, server->config->generatorIP) < 0) {
    reportUiError(server, "无法连接信号发生器");
  } else if (!queryGeneratorName(generator)) {
    reportUiError(server, "无法获取信号发生器名字");
  } else {
    reportUiOk(server, generator->instrumentName);
  }
}

// Opens the analyzer when needed and answers its identification.
void checkAnalyzer(ProxyServer* server) {
  Analyzer* analyzer = &server->analyzer;
  if (checkOpenAnalyzer(analyzer, server->config->analyzerIP) < 0) {
    reportUiError(server, "无法连接频谱仪");
  } else if (!queryAnalyzerName(analyzer)) {
    reportUiError(server, "无法获取频谱仪名字");
  } else {
    reportUiOk(server, analyzer->instrumentName);
  }
}

// Bench operations on the analyzer as it is (no open): the outcome goes to
// the console only, the UI has its acknowledge.
void checkAnalyzerBench(ProxyServer* server, const char* what) {
  Analyzer* analyzer = &server->analyzer;
  int32_t rc;
  if (strcmp(what, "acpower") == 0) {
    rc = setACPowerInterface(analyzer);
  } else if (strcmp(what, "peak") == 0) {
    rc = setPeakSearchInterface(analyzer);
  } else {
    rc = readPeakData(analyzer);
  }
  consoleLine("result = %d\n", rc == 0 ? 1 : 0);
}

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
