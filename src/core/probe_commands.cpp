// Analyzer probes "ta1", "ta2", "ta3": bench diagnostics that print to the
// console and send nothing to the UI.
#include "core/commands.h"
#include "core/proxy_server.h"

void handleAnalyzerProbe(ProxyServer*, char**, int) {}
