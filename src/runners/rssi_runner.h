// The RSSI calibration ("measure rssiA|rssiB"): the generator feeds one
// receive path through a cable of known loss; the task moves the generator
// power until the device reads the configured reference RSSI on that path,
// waits until the loop is stable, and reports the offset between the level
// that really reaches the device and the RSSI it reads, with the device's
// SNR:  R = generator power - cable loss - observed RSSI.
//
// The RX statistics and the steps shared with the sensitivity check are in
// rx_statistics.h.
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/generator.h"
#include "runners/rx_statistics.h"

// The waits in ticks: no settling, the start answer, the gap between
// queries, the statistics answer, the stop answer.
constexpr RxTimings kRssiTimings = {0, 200, 80, 300, 300};
// Readings with fch other than 1 that are tolerated.
constexpr int32_t kRssiInvalidLimit = 10;
// Stability: no power change for this long, or (after the settle time) the
// newest reading repeats the one two before it.
constexpr int64_t kRssiIdleStableMs = 4000;
constexpr int64_t kRssiFluctuationAfterMs = 8000;
// A power change closer than this to the previous one is not made.
constexpr int64_t kRssiOperGapMs = 300;
constexpr int32_t kRssiHistorySize = 64;

enum RssiStatus : int32_t {
  RSSI_STARTING = RX_STARTING,
  RSSI_WAITING = RX_WAITING,
  RSSI_QUERYING = RX_QUERYING,
  RSSI_STOPPING = RX_STOPPING,
};

struct RssiRunner {
  RunnerHead head;
  Generator* instrument;
  FabConfig* fabConfig;
  char request[256];
  int32_t path;  // 'A' or 'B'
  int32_t freq;  // MHz
  int32_t loss;  // dB, the table's loss truncated toward zero
  int32_t power;
  int32_t observed;
  int32_t expect;
  int32_t history[kRssiHistorySize];
  int32_t historyIndex;
  int64_t startTime;
  int64_t lastOperTime;
  int32_t invalidCount;
  // Readings stored in history during this run (at most kRssiHistorySize):
  // the fluctuation rule never compares with a slot no reading has filled.
  int32_t historyCount;
};

void initRssiRunner(RssiRunner* runner, Generator* generator, FabConfig* config);
void startRssiRunner(RssiRunner* runner, const char* session, UmpClient* target, int32_t path, int32_t freq,
                     int32_t power, float loss, int32_t expect);
int32_t rssiRunnerOnTimer(void* userData);
void rssiRunnerOnTestResponse(void* userData, const char* text);

void addHistoryItem(RssiRunner* runner, int32_t value);
// historyIndex + offset brought into 0..63 (offset -1: the newest entry).
int32_t calcHistoryIndex(const RssiRunner* runner, int32_t offset);

enum RssiStability : int32_t {
  RSSI_UNSTABLE = 0,
  RSSI_STABLE_IDLE = 1,         // no power change for kRssiIdleStableMs
  RSSI_STABLE_FLUCTUATION = 2,  // newest reading equals the one two before it
};
// The stability rules at time now, the newest reading already in history.
RssiStability rssiStability(const RssiRunner* runner, int64_t now);

enum RssiPowerAction : int32_t {
  RSSI_POWER_SET = 0,           // change the generator to *next
  RSSI_POWER_KEEP = 1,          // the correction leaves the power as it is
  RSSI_POWER_TOO_CLOSE = 2,     // the last change was kRssiOperGapMs or less ago
  RSSI_POWER_OUT_OF_RANGE = 3,  // power + delta leaves [minPower, maxPower]
};
// The whole error is corrected in one step: *next = power + delta.
RssiPowerAction planRssiPower(int32_t power, int64_t delta, const RssiConfig* range, int64_t now, int64_t lastOperTime,
                              int32_t* next);

// The observation step: one valid reading of the chosen path.
void onRssiObserved(RssiRunner* runner, int32_t reading, int32_t snr);
