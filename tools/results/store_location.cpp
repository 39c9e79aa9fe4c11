// Finding the results store through a station configuration.
#include "store_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "config/fab_config.h"

// The configuration library reports on standard output; an export must not
// carry those lines, so they go to a scratch file while the file is read,
// and its error lines become the reason a caller prints.
bool loadConfigQuietly(const std::string& configPath, FabConfig* config, std::string* why) {
  initFabConfig(config);
  fflush(stdout);
  int saved = dup(1);
  FILE* scratch = tmpfile();
  int sink = scratch != nullptr ? fileno(scratch) : open("/dev/null", O_WRONLY);
  if (sink >= 0) dup2(sink, 1);
  bool loaded = loadFabConfig(config, configPath.c_str());
  fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (saved >= 0) close(saved);
  std::string errors;
  if (scratch != nullptr) {
    // The loader's words are short lines; a bounded read keeps a runaway
    // report from growing the reason without end.
    char text[4096];
    size_t length = 0;
    if (fseek(scratch, 0, SEEK_SET) == 0) length = fread(text, 1, sizeof(text) - 1, scratch);
    text[length] = '\0';
    const char* marker = "ERR: ";
    for (const char* at = strstr(text, marker); at != nullptr; at = strstr(at, marker)) {
      at += strlen(marker);
      const char* end = strchr(at, '\n');
      size_t n = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
      errors += (errors.empty() ? "" : "; ") + std::string(at, n);
    }
    fclose(scratch);
  } else if (sink >= 0) {
    close(sink);
  }
  if (!loaded) *why = "cannot load the configuration " + configPath + (errors.empty() ? "" : ": " + errors);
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
