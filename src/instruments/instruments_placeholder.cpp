// PLACEHOLDER until the instrument drivers land.
#include <cstring>
#include "instruments/analyzer.h"
#include "instruments/generator.h"
void initAnalyzer(Analyzer* a) { memset(a, 0, sizeof(*a)); a->handle = -9999; }
void initGenerator(Generator* g) { memset(g, 0, sizeof(*g)); g->handle = -9999; }
