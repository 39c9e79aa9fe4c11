// Finding the results store through a station configuration.
#include "store_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "config/fab_config.h"

// The configuration library reports on standard output; an export must not
// carry those lines, so they are silenced while the file is read.
bool loadConfigQuietly(const std::string& configPath, FabConfig* config, std::string* why) {
  initFabConfig(config);
  fflush(stdout);
  int saved = dup(1);
  int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) dup2(devNull, 1);
  bool loaded = loadFabConfig(config, configPath.c_str());
  fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (saved >= 0) close(saved);
  if (devNull >= 0) close(devNull);
  if (!loaded) *why = "cannot load the configuration " + configPath;
  return loaded;
}

bool storePathFromConfig(const std::string& configPath, std::string* path, std::string* why) {
  auto config = std::make_unique<FabConfig>();
  if (!loadConfigQuietly(configPath, config.get(), why)) return false;
  if (config->resultsDb[0] == '\0') {
    *why = "the configuration " + configPath + " has no results store";
    return false;
  }
  *path = config->resultsDb;
  return true;
}
