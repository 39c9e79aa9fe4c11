// "help" and the property catalogue of "getprop".
#include "core/commands.h"
#include "core/proxy_server.h"

void handleHelpRequest(ProxyServer* server, char**, int) { reportNotAvailable(server); }
void handlePropCatalogue(ProxyServer* server, char**, int) { reportNotAvailable(server); }
