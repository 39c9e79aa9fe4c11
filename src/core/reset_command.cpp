// "reset": factory reset of a device over raw Ethernet.
#include "core/commands.h"
#include "core/proxy_server.h"

void handleResetRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
