// The spectrum analyzer driver: one session over LXI (VXI-11), opened lazily
// with checkOpenAnalyzer and kept for the life of the process until an
// exchange fails, and the SCPI operations the TSSI, channel-power and RF
// signal tests use. Every call is synchronous on the service thread.
//
// Results: 0 (or a handle or count) for success; -1 when the session is not
// open (nothing is sent); -10 to -14 failed set-up commands; -21/-22 failed
// query send/receive; -23 to -28 channel-power failures; -99991/-99992 an
// unusable reply. Operations documented as closing the session zero the
// whole record, so the identification and settings go with it.
#pragma once

#include <cstdint>

#include "instruments/lxi_link.h"

// One adjacent-channel or channel-power reading. For the ACP query lower and
// upper are the analyzer's second and third values; for the channel-power
// query with neighbours they are the neighbours' power minus carrier.
struct AcpResult {
  float carrier;
  float lower;
  float upper;
};

struct Analyzer {
  char rxBuffer[kInstrumentBufferSize];
  char txBuffer[kInstrumentBufferSize];
  int32_t handle;  // kInstrumentClosed when no session is open
  char instrumentName[128];
  int32_t centerFreq;  // MHz, last set by setSpectrumAnalysis
  float extGain;       // dB of loss applied as a negative external gain
};

void initAnalyzer(Analyzer* analyzer);
bool isAnalyzerOpen(const Analyzer* analyzer);
// Returns the session handle (0 or more), or -1 when it cannot be opened.
int32_t openAnalyzer(Analyzer* analyzer, const char* address);
// 0 when already open, else openAnalyzer's result.
int32_t checkOpenAnalyzer(Analyzer* analyzer, const char* address);
void closeAnalyzer(Analyzer* analyzer);
// Reads "*IDN?" into instrumentName (127 characters at most).
bool queryAnalyzerName(Analyzer* analyzer);

int32_t setSpectrumAnalysis(Analyzer* analyzer, int32_t centerFreqMHz, float lossDb);
int32_t setPhaseNoiseAnalysis(Analyzer* analyzer);
int32_t requestAutoTune(Analyzer* analyzer);
int32_t setACPowerInterface(Analyzer* analyzer);
int32_t setPeakSearchInterface(Analyzer* analyzer);
int32_t setCHPowerInterface(Analyzer* analyzer);

int32_t queryAnalyzerACPower(Analyzer* analyzer, AcpResult* result);
// Stores at most capacity values of the trace; returns their count, or -1
// when a value does not parse or is no reading (magnitude 9.9E37 or more,
// the analyzer's "no result"), or a negative exchange code.
int32_t queryLogPlot(Analyzer* analyzer, int32_t trace, double* values, int32_t capacity);
// Reads the marker's peak excursion; the reply is only printed.
int32_t readPeakData(Analyzer* analyzer);
// Centres on the frequency and fetches the channel power; the reply stays in
// rxBuffer for the caller.
int32_t queryCHPower(Analyzer* analyzer, int32_t centerFreqMHz);
// Channel power at the frequency; with withNeighbours equal to 1 also at
// 40 MHz below and above, leaving the analyzer centred 40 MHz above.
int32_t queryAnalyzerCHPower(Analyzer* analyzer, AcpResult* result, int32_t centerFreqMHz, int32_t withNeighbours);

// The ACP reply parser ("carrier,lower,upper[,...]"): 0, -99991 when fewer
// than three comma-separated fields, -99992 when one of the first three is
// not a number a float can hold or is the analyzer's "no result" (magnitude
// 9.9E37 or more). Channel-power replies follow the same value rule.
int32_t parseAcpReply(const char* text, AcpResult* result);
