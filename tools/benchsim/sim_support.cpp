// Small helpers every part of the simulated bench shares (declared in
// sim_loop.h); kept apart from the loop itself so that the fuzz builds,
// which bring their own loop, link the same helpers.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_loop.h"

bool openSimRecord(const char* path, const char* what, FILE** file) {
  *file = nullptr;
  if (path == nullptr) return true;
  *file = fopen(path, "a");
  if (*file == nullptr) {
    printf("benchsim: cannot open the %s record %s\n", what, path);
    return false;
  }
  return true;
}

int simOperationArgument(const char* operation, const char* key, int fallback) {
  size_t keyLength = strlen(key);
  for (const char* p = strchr(operation, ' '); p != nullptr; p = strchr(p, '&')) {
    ++p;
    if (strncmp(p, key, keyLength) == 0 && p[keyLength] == '=') return atoi(p + keyLength + 1);
  }
  return fallback;
}

double numberOr(const cJSON* object, const char* key, double fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? cJSON_GetNumberValue(item) : fallback;
}
