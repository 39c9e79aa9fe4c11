// The TX spectrum task ("start spectrum flatness"): sets the analyzer to
// spectrum analysis at the test frequency with the cable loss as external
// gain and starts a modulated transmission on the device. The transmission
// stays on after the task ends, until the device is told "test_stop".
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/analyzer.h"

struct TxSpectrumRunner {
  RunnerHead head;
  Analyzer* analyzer;
  FabConfig* config;
  char spectrumType[64];  // "flatness"
  SpectrumCtrl spectrum;
  char operation[256];
};

void initTxSpectrumRunner(TxSpectrumRunner* runner, Analyzer* analyzer, FabConfig* config);
// txLoss: the station's TX cable loss (dB) at the control's frequency.
void startTxSpectrumRunner(TxSpectrumRunner* runner, const char* session, UmpClient* target, const char* spectrumType,
                           const SpectrumCtrl* spectrum, float txLoss);
int32_t txSpectrumRunnerOnTimer(void* userData);
void txSpectrumRunnerOnTestResponse(void* userData, const char* text);
