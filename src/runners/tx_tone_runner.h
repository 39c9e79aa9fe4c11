// The TX tone task ("start tone freqBias|phaseNoise"): sets the analyzer to
// phase-noise mode, starts a single tone on the device, lets it settle and
// asks the analyzer to auto tune. The tone stays on after the task ends,
// until the device is told "test_stop".
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/analyzer.h"

// Ticks to wait for the device to confirm the tone.
constexpr int32_t kTxToneStartTicks = 100;
// Ticks the tone settles before the analyzer is asked to auto tune.
constexpr int32_t kTxToneSettleTicks = 300;

enum TxToneStatus : int32_t {
  TX_TONE_STARTING = 1,  // tone requested
  TX_TONE_SETTLING = 2,  // tone confirmed
};

struct TxToneRunner {
  RunnerHead head;
  Analyzer* analyzer;
  FabConfig* config;
  char toneType[64];  // "freqBias" or "phaseNoise", kept for reference only
  ToneCtrl tone;
  char operation[256];
};

void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* target, const char* toneType,
                       const ToneCtrl* tone);
int32_t txToneRunnerOnTimer(void* userData);
void txToneRunnerOnTestResponse(void* userData, const char* text);

// Formats the tone request into operation ("test_singletune freq=..."),
// prints it as "  DBG: send oper - ..." and sends it to the target; the
// phase-noise measurement starts its tone the same way.
void sendToneOperation(UmpClient* target, char* operation, size_t capacity, const ToneCtrl* tone);
