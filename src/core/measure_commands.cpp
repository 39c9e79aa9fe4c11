// "measure": the RF calibrations (RSSI, sensitivity, TSSI and TSSI channel
// power on paths A and B) and the phase-noise measurement. The checks every
// "measure" shares come first; each row then checks its own arguments in a
// fixed order and starts its runner with exactly the values the row names.
#include <cstring>

#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"

namespace {

const char* const kNoRxLoss = "未定义指定频率的RX线损!";

// "rssiA <freq>", "rssiB <freq>": the generator feeds the frequency at the
// configured initial power; the runner moves it to the reference RSSI.
void startRssi(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 4) {
    reportUiError(server, "in-sufficient rssi measure settings!");
    return;
  }
  int freq = 0;
  if (!parseIntArg(server, "RX频率", tokens[3], &freq)) return;
  int loss = 0;
  if (!lookupRxLoss(server->config, freq, &loss)) {
    reportUiError(server, kNoRxLoss);
    return;
  }
  const RssiConfig* rssi = &server->config->rssi;
  if (!isValidRssiConfig(rssi)) {
    reportUiError(server, "rssi测试配置错误!");
    return;
  }
  int32_t path = strcmp(tokens[2], "rssiA") == 0 ? 'A' : 'B';
  consoleLine("%ld: start task Rssi%c ...", consoleTimestamp(), static_cast<char>(path));
  startRssiRunner(&server->rssiRunner, server->requestSession, target, path, freq, rssi->initPower,
                  static_cast<float>(loss), rssi->refRssi);
  server->curRunner = &server->rssiRunner.head;
}

// "senseA", "senseB": frequency and power come from the configuration; the
// request's own arguments are not read.
void startSense(ProxyServer* server, UmpClient* target, char** tokens) {
  const SenseConfig* sense = &server->config->sensitivity;
  if (!isValidSenseConfig(sense)) {
    reportUiError(server, "灵敏度测试配置错误!");
    return;
  }
  int loss = 0;
  if (!lookupRxLoss(server->config, sense->freq, &loss)) {
    reportUiError(server, kNoRxLoss);
    return;
  }
  int32_t path = strcmp(tokens[2], "senseA") == 0 ? 'A' : 'B';
  consoleLine("%ld: start task Sense%c ...", consoleTimestamp(), static_cast<char>(path));
  startSenseRunner(&server->senseRunner, server->requestSession, target, path, sense->freq, sense->initPower,
                   static_cast<float>(loss));
  server->curRunner = &server->senseRunner.head;
}

}  // namespace

void handleMeasureRequest(ProxyServer* server, char** tokens, int count) {
  if (server->reloadState == 2) {
    reportUiError(server, "配置文件载入失败!");
    return;
  }
  if (count < 3) {
    reportUiError(server, "测量指令缺少待测功能!");
    return;
  }
  UmpClient* target = server->umpManager.target;
  if (target == nullptr) {
    reportUiError(server, "待测设备未就绪");
    return;
  }
  const char* function = tokens[2];
  if (strcmp(function, "rssiA") == 0 || strcmp(function, "rssiB") == 0) {
    startRssi(server, target, tokens, count);
    return;
  }
  if (strcmp(function, "senseA") == 0 || strcmp(function, "senseB") == 0) {
    startSense(server, target, tokens);
    return;
  }
  if (strcmp(function, "phaseNoise") == 0) {
    handleMeasurePhaseNoise(server, target, tokens, count);
    return;
  }
  if (strncmp(function, "tssi", 4) == 0) {
    // The transmit calibrations are not built here yet.
    reportNotAvailable(server);
    return;
  }
  reportUiError(server, "unknown measure function!");
}
