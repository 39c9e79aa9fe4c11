// "measure", "start", "stop" and "prepare": the RF test commands. Their
// runners are not built yet; each command is acknowledged and then refused.
#include "core/commands.h"
#include "core/proxy_server.h"

void handleMeasureRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleStartRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleStopRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handlePrepareRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
