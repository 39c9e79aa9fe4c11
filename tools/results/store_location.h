// Where the results store is: the file given with --db, or the "resultsDb"
// of a station configuration (the default configuration without either).
// Shared by quorin-results and quorin-station, so both find the same file.
#pragma once

#include <string>

struct FabConfig;

// Loads the configuration without its console lines. False with *why set.
bool loadConfigQuietly(const std::string& configPath, FabConfig* config, std::string* why);

// The store named by the configuration at configPath. False with *why set
// when the configuration cannot be loaded or turns records off.
bool storePathFromConfig(const std::string& configPath, std::string* path, std::string* why);
