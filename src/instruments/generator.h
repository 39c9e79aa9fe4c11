// PLACEHOLDER until the generator driver lands.
#pragma once
#include <cstdint>
struct Generator {
  int32_t handle;
};
void initGenerator(Generator* generator);
