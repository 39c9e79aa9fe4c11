// The simulated analyzer's log-plot traces in phase-noise mode, drawn from
// the tone a simulated device transmits (sim_signal.h), with seeded noise so
// runs repeat.
//
// Trace 6 is the phase-noise curve: twenty (offset Hz, dBc/Hz) pairs from
// 10 Hz to 100 MHz. Trace 1 is the carrier: power (dBm), frequency (Hz),
// integrated noise (dBc) and rms phase (degrees). Before the auto tune
// after the last mode change, or with no tone on, the curve is the
// analyzer's floor and the carrier reads as absent. Outside phase-noise
// mode the analyzer has no log plot and answers an empty text.
//
// A scenario's "lplot" answers, when given, take the place of all this.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "sim_instruments.h"
#include "sim_signal.h"

namespace {

constexpr int kCurvePoints = 20;
// Decades and their thirds from 10 Hz, then the far-out points: the pairs at
// positions 4, 6 and 8 are 1 kHz, 10 kHz and 100 kHz.
const double kOffsetsHz[kCurvePoints] = {10,  30,  100, 300, 1e3, 3e3, 1e4, 3e4, 1e5, 3e5,
                                         1e6, 2e6, 3e6, 5e6, 1e7, 2e7, 3e7, 5e7, 7e7, 1e8};
constexpr double kFloorDbc = -160.0;

// Uniform noise in [-spread, +spread] from the bench's seeded generator.
double noise(double spread) { return spread * (2.0 * rand() / RAND_MAX - 1.0); }

// Phase noise of the tone at an offset: falling 10 dB per decade up to
// 10 kHz and 20 dB per decade beyond, never below the floor; a higher
// carrier is noisier.
double toneNoiseAt(const SimTransmission* tx, double offsetHz) {
  double level = tx->noiseAt10kDbc + 20.0 * log10(tx->freqMHz / 5500.0);
  double decades = log10(offsetHz / 1e4);
  level -= decades > 0 ? 20.0 * decades : 10.0 * decades;
  return fmax(level + noise(0.3), kFloorDbc);
}

bool traceAnswer(const SimAnalyzerState* state, int trace, char* out, size_t capacity) {
  if (capacity == 0) return false;
  out[0] = '\0';
  if (strcmp(state->mode, "PNOISE") != 0) return true;
  const SimTransmission* tx = simSignalTransmission();
  bool locked = state->tuned && tx->kind == SimTxKind::kTone && tx->freqMHz > 0;
  if (trace == 1) {
    if (!locked) {
      formatText(out, capacity, "%.2f,%.2f,%.2f,%.2f", -120.0 + noise(0.5), 0.0, 0.0, 0.0);
      return true;
    }
    double power = -8.0 + 0.5 * (tx->maxRf - 10) + noise(0.05);
    double frequency = tx->freqMHz * 1e6 + tx->offsetHz + noise(2.0);
    formatText(out, capacity, "%.2f,%.3f,%.2f,%.3f", power, frequency, -42.0 + noise(0.2), 0.65 + noise(0.01));
    return true;
  }
  if (trace != 6) {
    formatText(out, capacity, "%.2f", kFloorDbc);
    return true;
  }
  for (int i = 0; i < kCurvePoints; ++i) {
    double level = locked ? toneNoiseAt(tx, kOffsetsHz[i]) : kFloorDbc + noise(1.0);
    appendFormat(out, capacity, "%s%.1f,%.2f", i == 0 ? "" : ",", kOffsetsHz[i], level);
  }
  return true;
}

const bool kTraceSourceSet = (setSimAnalyzerTraceSource(traceAnswer), true);

}  // namespace
