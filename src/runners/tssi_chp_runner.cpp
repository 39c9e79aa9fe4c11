// Channel-power TSSI calibration: the TSSI runner's record, states and
// steps, measuring with channel power (see tssi_runner.cpp, which branches
// on runner->channelPower where the two differ).
//
// Both paths set IS_STABLE from their own range after each closed-loop
// observation, so path A, too, measures its neighbours once in range and can
// finish. A failed channel-power set-up in the open loop fails the task
// with the measurement's failure instead of being retried at every tick
// against an analyzer session that the failure has closed.
#include "runners/tssi_chp_runner.h"

void initTssiChPRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config) {
  initTssiRunner(runner, analyzer, config);
  runner->channelPower = true;
  CHPOWER_INT = 0;
}

void startTssiChPARunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         float loss, float minDbc) {
  IS_STABLE = 0;
  startTssiARunner(runner, session, target, freq, power, loss, minDbc);
}

void startTssiChPBRunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         int32_t maxGain, float loss, float minDbc, int32_t initGain, int32_t refCode, int32_t gainA,
                         int32_t gainB) {
  IS_STABLE = 0;
  startTssiBRunner(runner, session, target, freq, power, maxGain, loss, minDbc, initGain, refCode, gainA, gainB);
}
