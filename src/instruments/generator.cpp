// Signal generator driver over LXI: the analyzer's pattern, with the
// generator's own commands and its softer failure rules (power and frequency
// failures keep the session).
#include "instruments/generator.h"

#include <cstdio>

#include "config/console.h"

namespace {

// It prints the message itself, so each caller needs only to return.
bool notOpen(const Generator* generator) {
  if (isGeneratorOpen(generator)) return false;
  consoleLine("generator is not open\n");
  return true;
}

}  // namespace

void initGenerator(Generator* generator) {
  *generator = Generator{};
  generator->handle = kInstrumentClosed;
}

bool isGeneratorOpen(const Generator* generator) { return generator->handle != kInstrumentClosed; }

// A failed connect still resets the record to the closed state. On success the handle, 0 or more,
// is both stored and returned.
int32_t openGenerator(Generator* generator, const char* address) {
  int32_t handle = connectInstrument(address);
  if (handle < 0) {
    consoleLine("Can not open a session to the device at %s\n", address);
    closeGenerator(generator);
    return -1;
  }
  consoleLine("  DBG: open generator at %s - %d\n", address, handle);
  generator->handle = handle;
  return handle;
}

// A caller therefore reads any result of 0 or more as an open session.
int32_t checkOpenGenerator(Generator* generator, const char* address) {
  return isGeneratorOpen(generator) ? 0 : openGenerator(generator, address);
}

// The record is reinitialised whether or not a session was open, which clears instrumentName and
// both buffers.
void closeGenerator(Generator* generator) {
  if (isGeneratorOpen(generator)) disconnectInstrument(generator->handle);
  initGenerator(generator);
}

// queryIdentification receives closeGenerator, the action it applies to the session on failure.
bool queryGeneratorName(Generator* generator) {
  return !notOpen(generator) && queryIdentification(generator, closeGenerator);
}

// For powerDbm -30 the text ":POWer:LEVel -30DBM" is formatted into txBuffer and sent. A failed
// send leaves the session open.
int32_t setGeneratorPower(Generator* generator, int32_t powerDbm) {
  if (notOpen(generator)) return 0;
  int rc = sendInstrumentCommand(generator->handle, generator->txBuffer, sizeof(generator->txBuffer),
                                 ":POWer:LEVel %dDBM", powerDbm);
  if (rc < 0) consoleLine("Fail to set power level\n");
  return rc;
}

// For 2412 and -50 this sends ":FREQ:FIXed 2412MHz" and then ":POWer:LEVel -50DBM". The result is
// that of the power send.
int32_t setGeneratorPowerFreq(Generator* generator, int32_t freqMHz, int32_t powerDbm) {
  if (notOpen(generator)) return 0;
  int rc = sendInstrumentCommand(generator->handle, generator->txBuffer, sizeof(generator->txBuffer),
                                 ":FREQ:FIXed %dMHz", freqMHz);
  if (rc < 0) {
    consoleLine("Fail to set frequency\n");
    return rc;
  }
  return setGeneratorPower(generator, powerDbm);
}
