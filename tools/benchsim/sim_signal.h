// What the simulated devices transmit for the RF signal tests (a single
// tone, a modulated spectrum transmission, an aging transmission), shared
// between the devices that start and stop it and the analyzer whose traces
// show it. The bench has one analyzer: the device that changed its
// transmission last is the one the analyzer sees.
#pragma once

enum class SimTxKind { kNone, kTone, kSpectrum, kAging };

struct SimTransmission {
  SimTxKind kind;
  int freqMHz;
  int maxRf;   // tone and aging
  int gainA;   // tone, as the device received it
  int gainB;   // tone
  int output;  // spectrum: output power (dBm)
  int duty;    // spectrum and aging: duty ratio (%)
  // The device's own tone: carrier frequency error and phase-noise level at
  // 10 kHz offset, from the device's scenario.
  double offsetHz;
  double noiseAt10kDbc;
};

const SimTransmission* simSignalTransmission();
