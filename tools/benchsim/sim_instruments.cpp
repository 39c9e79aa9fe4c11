// PLACEHOLDER: the simulated instruments are not built yet.
#include "sim_loop.h"

bool setupSimInstruments(const cJSON*) { return true; }
