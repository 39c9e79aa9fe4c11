// PLACEHOLDER: the simulated mdns are not built yet.
#include "sim_loop.h"

bool setupSimMdns(const cJSON*) { return true; }
