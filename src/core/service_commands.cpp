// Device service commands: property reads and writes, calibration files,
// firmware upgrade, reboot and the factory checks ("test", "led", "clean",
// "cleardevicesn"). Their runners are not built yet; each command is
// acknowledged and then refused.
#include "core/commands.h"
#include "core/proxy_server.h"

void handleTestRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleLoadRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleSaveRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleUpgradeRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleGetPropRequest(ProxyServer* server, UmpClient*, const char*, const char*) { reportNotAvailable(server); }
void handleSetPropRequest(ProxyServer* server, UmpClient*, const char*, const char*, const char*, const char*) {
  reportNotAvailable(server);
}
void handleRebootRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleLedRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleCleanRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleClearDeviceSnRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
