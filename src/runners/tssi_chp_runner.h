// The channel-power variant of the TSSI calibration ("measure tssiChPA",
// "measure tssiChPB"). It measures the carrier with the analyzer's channel
// power instead of its adjacent-channel power, and the two neighbouring
// channels (40 MHz either side) only while the carrier is in range, or when
// a step needs the adjacent-channel margin and no observation since the
// last control change has it. Everything else, its callbacks included, is
// the TSSI runner's; its state (CHPOWER_INT, IS_STABLE) is declared there.
#pragma once

#include <cstdint>

#include "runners/tssi_runner.h"

void initTssiChPRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTssiChPARunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         float loss, float minDbc);
void startTssiChPBRunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                         int32_t maxGain, float loss, float minDbc, int32_t initGain, int32_t refCode, int32_t gainA,
                         int32_t gainB);
