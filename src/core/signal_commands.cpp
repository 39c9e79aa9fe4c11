// The RF signal tests: "prepare", "start tone|spectrum|aging", "stop" and
// "measure phaseNoise". Their runners are not built yet; each command is
// acknowledged and then refused.
#include "core/commands.h"
#include "core/proxy_server.h"

void handleMeasurePhaseNoise(ProxyServer* server, UmpClient*, char**, int) { reportNotAvailable(server); }
void handleStartRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handleStopRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handlePrepareRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
