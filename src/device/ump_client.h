// PLACEHOLDER until the device link lands.
#pragma once

#include <cstdint>

struct UmpClient {
  uint32_t ip;
  int32_t state;
};
