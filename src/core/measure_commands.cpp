// "measure": the RF calibrations (RSSI, sensitivity, TSSI and TSSI channel
// power on paths A and B) and the phase-noise measurement. The checks every
// "measure" shares come first; each row then checks its own arguments and
// starts its runner. The calibration rows are not built yet.
#include <cstring>

#include "core/commands.h"
#include "core/proxy_server.h"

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
  if (strcmp(tokens[2], "phaseNoise") == 0) {
    handleMeasurePhaseNoise(server, target, tokens, count);
    return;
  }
  reportNotAvailable(server);
}
