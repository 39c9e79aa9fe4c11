// PLACEHOLDER until the analyzer driver lands.
#pragma once
#include <cstdint>
struct Analyzer {
  int32_t handle;
};
void initAnalyzer(Analyzer* analyzer);
