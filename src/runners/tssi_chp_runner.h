// The channel-power variant of the TSSI calibration ("measure tssiChPA",
// "measure tssiChPB"). It measures the carrier with the analyzer's channel
// power instead of its adjacent-channel power, and the two neighbouring
// channels (40 MHz either side) only while the carrier is in range, or when
// a step needs the adjacent-channel margin and no observation since the
// last control change has it. Everything else is the TSSI runner's.
#pragma once

#include <cstdint>

#include "runners/tssi_runner.h"

// The analyzer's channel-power interface has been set up in this process;
// it is not repeated, not even after the analyzer session was reopened.
extern int32_t CHPOWER_INT;
// The newest carrier of the running channel-power task lies within its
// path's range: neighbours are measured, the path-B step rests and the loop
// may be declared stable. Cleared by every start.
extern int32_t IS_STABLE;

void initTssiChPRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTssiChPARunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         float loss, float minDbc);
void startTssiChPBRunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         int32_t maxGain, float loss, float minDbc, int32_t initGain, int32_t refCode, int32_t gainA,
                         int32_t gainB);
int32_t tssiChPRunnerOnTimer(void* userData);
void tssiChPRunnerOnTestResponse(void* userData, const char* text);
