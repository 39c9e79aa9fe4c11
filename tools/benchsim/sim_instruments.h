// The simulated spectrum analyzer and signal generator: the state the
// engine's SCPI commands set, and the sources through which the RF models
// of the devices under test answer the analyzer's measuring queries.
#pragma once

#include <cstddef>

struct SimAnalyzerState {
  char mode[32];         // "INST:SEL": SA, PNOISE, ...
  double centerMHz;      // "FREQ:CENT"
  double extGainDb;      // "CORR:SA:GAIN" (negative for a cable loss)
  char measurement[32];  // last "MEASure:..." selected: "ACP", "CHP"
  char peakSearch[16];   // "CALC:MARK:PEAK:SEAR:MODE"
  bool continuous;       // ":INIT:CONT"
  bool tuned;            // ":INIT:CONT ON" since the last "INST:SEL"
};

struct SimGeneratorState {
  double freqMHz;   // ":FREQ:FIXed"
  double powerDbm;  // ":POWer:LEVel"
  bool output;      // ":OUTPut"
};

enum class SimAnalyzerQuery { kAcPower, kChannelPower, kLogPlot, kPeak };

// The measuring queries are answered from the scenario's texts (nothing at
// all, so the read times out, where the scenario gives null), or where it
// gives none from the sources below.
//
// The source of log-plot traces when the scenario gives no "lplot" answers
// (set by the RF signal model; null: the scenario's fallback trace).
using SimAnalyzerTraceSource = bool (*)(const SimAnalyzerState* state, int trace, char* out, size_t capacity);
void setSimAnalyzerTraceSource(SimAnalyzerTraceSource source);
// The source of adjacent-channel and channel-power answers when the
// scenario gives no "acp" / "chpower" answers (set by the TX model). It
// returns false while it has nothing to say (no TSSI transmission), and the
// scenario's fallback answers instead.
using SimAnalyzerPowerSource = bool (*)(const SimAnalyzerState* state, SimAnalyzerQuery query, char* out,
                                        size_t capacity);
void setSimAnalyzerPowerSource(SimAnalyzerPowerSource source);
const SimAnalyzerState* simAnalyzerState();
const SimGeneratorState* simGeneratorState();

// SCPI helpers shared by both instruments.
//
// True when header matches pattern: nodes separated by ':', each accepted in
// its short form (the pattern's capitals) or its long form, in any case; a
// leading ':' is optional on both; a pattern ending in '?' matches only a
// query. A node ending in '#' takes an optional numeric suffix, stored in
// *suffix (1 when absent).
bool matchScpiHeader(const char* pattern, const char* header, int* suffix);
// Reads "<number>[ ]<unit>" where unit is one of GHz, MHz, kHz, Hz (any case)
// and returns MHz; a bare number is in Hz, as SCPI defines.
bool parseScpiFrequencyMHz(const char* text, double* mhz);
// Reads a number with an optional unit word after it (DBM, DB).
bool parseScpiNumber(const char* text, double* value);
// ON/OFF/1/0.
bool parseScpiBool(const char* text, bool* value);
