// Process entry: "-v", configuration loading, start of the service loop.
#include <lxi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/console.h"
#include "config/fab_config.h"
#include "core/proxy_server.h"

namespace {

FabConfig gFabConfig;

void onStopSignal(int) {
  // The signal interrupts select (no SA_RESTART); the flag covers a signal
  // that arrives between two waits. Either way the loop returns EINTR.
  requestProxyStop();
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: select must return EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    consoleLine("%s\n", getAppVersion());
    return 0;
  }
  srand(static_cast<unsigned>(time(nullptr)));
  lxi_init();

  FabConfig* config = &gFabConfig;
  initFabConfig(config);
  if (argc < 2) {
    if (!loadFabConfig(config, kDefaultFabConfigPath)) {
      consoleLine("  ERR: fail to load default fab config at '%s'\n", kDefaultFabConfigPath);
      return -1;
    }
  } else if (!loadFabConfig(config, argv[1])) {
    consoleLine("  ERR: fail to load default fab config at '%s'\n", argv[1]);
    initFabConfig(config);
  }
  consoleLine("  DBG: openObvserve=%d rangeA=[%.2f, %.2f] rangeB=[%.2f, %.2f] codeAmend=%d\n", config->tssi.openObserve,
              config->tssi.rangeA[0], config->tssi.rangeA[1], config->tssi.rangeB[0], config->tssi.rangeB[1],
              config->tssi.codeAmend);

  installStopHandlers();
  initProxyServer(&gProxyServer, config);
  openProxyResults(&gProxyServer);
  consoleLine("start proxy service ...\n");
  int32_t rc = runProxyService(&gProxyServer);
  if (gProxyServer.curRunner != nullptr) closeRunnerLog(gProxyServer.curRunner);
  closeProxyResults(&gProxyServer);
  fflush(stdout);
  return rc;
}
