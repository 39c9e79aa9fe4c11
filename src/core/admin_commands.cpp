// Device administration commands. Handlers whose runners are not built yet
// acknowledge and then refuse with "command not available yet".
#include "core/commands.h"
#include "core/proxy_server.h"

void handleTestRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleRegisterRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleLoadRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleSaveRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleUpgradeRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleCpuidRequest(ProxyServer* server, UmpClient*, const char*) { reportNotAvailable(server); }
void handleGetSnRequest(ProxyServer* server, const char*, UmpClient*, const char*) { reportNotAvailable(server); }
void handleGetPropRequest(ProxyServer* server, UmpClient*, const char*, const char*) { reportNotAvailable(server); }
void handleSetPropRequest(ProxyServer* server, UmpClient*, const char*, const char*, const char*, const char*) {
  reportNotAvailable(server);
}
void handleAddRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleAdminRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
