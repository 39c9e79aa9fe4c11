// PLACEHOLDER: replaced by the full configuration parser.
#include "config/fab_config.h"

#include <cstring>

const char* const kDefaultFabConfigPath = "/opt/tarnwelkin/quorin/cfg/fab.cfg";

void initFabConfig(FabConfig* config) { memset(config, 0, sizeof(*config)); }
bool loadFabConfig(FabConfig*, const char*) { return false; }
