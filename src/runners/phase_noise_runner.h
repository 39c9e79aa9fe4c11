// The phase-noise task ("measure phaseNoise"): starts a single tone on the
// device, lets it settle, asks the analyzer (in phase-noise mode since the
// start) to auto tune and waits, reads the carrier frequency and three
// phase-noise values from the analyzer's log-plot traces, stops the tone and
// reports the four values.
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/analyzer.h"

// Ticks to wait for the device to confirm the tone.
constexpr int32_t kPhaseNoiseStartTicks = 100;
// Ticks the tone settles before the auto tune is requested.
constexpr int32_t kPhaseNoiseSettleTicks = 600;
// Ticks the analyzer tunes before the traces are read.
constexpr int32_t kPhaseNoiseTuneTicks = 400;
// Ticks to wait for the device to confirm "test_stop" after the reading.
constexpr int32_t kPhaseNoiseStopTicks = 300;

// Trace 6 holds frequency/value pairs; the reply takes the values at
// positions 9, 13 and 17, so fewer than 18 values is not a usable trace.
constexpr int32_t kPhaseNoiseTraceValues = 40;
constexpr int32_t kPhaseNoiseTraceMinimum = 18;
// Trace 1 holds the carrier; its frequency is at position 1.
constexpr int32_t kPhaseNoiseCarrierValues = 8;
constexpr int32_t kPhaseNoiseCarrierMinimum = 2;

enum PhaseNoiseStatus : int32_t {
  PHASE_NOISE_STARTING = 1,  // tone requested
  PHASE_NOISE_SETTLING = 2,  // tone confirmed
  PHASE_NOISE_TUNING = 3,    // analyzer auto tuning
  PHASE_NOISE_STOPPING = 5,  // values read, "test_stop" sent
};

struct PhaseNoiseRunner {
  RunnerHead head;
  Analyzer* analyzer;
  FabConfig* config;
  ToneCtrl tone;
  char operation[256];
};

void initPhaseNoiseRunner(PhaseNoiseRunner* runner, Analyzer* analyzer, FabConfig* config);
void startPhaseNoiseRunner(PhaseNoiseRunner* runner, const char* session, UmpClient* target, const ToneCtrl* tone);
int32_t phaseNoiseRunnerOnTimer(void* userData);
void phaseNoiseRunnerOnTestResponse(void* userData, const char* text);
