// PLACEHOLDER: the simulated devices are not built yet.
#include "sim_loop.h"

bool setupSimDevices(const cJSON*) { return true; }
