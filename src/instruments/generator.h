// The RF signal generator driver: one session over LXI (VXI-11), opened
// lazily with checkOpenGenerator, feeding the device under test a carrier of
// known frequency and power for the RSSI and sensitivity tests.
//
// Only queryGeneratorName and a failed open close the session; a failed
// power or frequency command leaves it open. A generator that is not open
// makes the power and frequency operations return 0 after printing
// "generator is not open": callers check the session first.
#pragma once

#include <cstdint>

#include "instruments/lxi_link.h"

struct Generator {
  char rxBuffer[kInstrumentBufferSize];
  char txBuffer[kInstrumentBufferSize];
  int32_t handle;  // kInstrumentClosed when no session is open
  char instrumentName[128];
};

void initGenerator(Generator* generator);
bool isGeneratorOpen(const Generator* generator);
// Returns the session handle (0 or more), or -1 when it cannot be opened.
int32_t openGenerator(Generator* generator, const char* address);
// 0 when already open, else openGenerator's result.
int32_t checkOpenGenerator(Generator* generator, const char* address);
void closeGenerator(Generator* generator);
// Reads "*IDN?" into instrumentName (127 characters at most).
bool queryGeneratorName(Generator* generator);
// Sends the level; returns the send's result (negative = failure).
int32_t setGeneratorPower(Generator* generator, int32_t powerDbm);
// Frequency first, then power; a failed frequency sends no power.
int32_t setGeneratorPowerFreq(Generator* generator, int32_t freqMHz, int32_t powerDbm);
