// "reset": factory reset of a device over raw Ethernet. A frame that cannot
// be sent is answered with the failing step and the system's error text; the
// engine keeps serving (a typo in an interface name must not stop the station).
#include "config/bounded.h"
#include "core/commands.h"
#include "core/proxy_server.h"
#include "device/factory_reset.h"

void handleResetRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 4) {
    reportUiError(server, "恢复出厂设置指令缺少参数： <网卡名> <系列号>!");
    return;
  }
  char error[256];
  if (requestDeviceReset(tokens[2], tokens[3], error, sizeof(error)) != 0) reportUiError(server, error);
}
