// The transmit-power (TSSI) calibration of one transmit path ("measure
// tssiA", "measure tssiB"), and the shared engine of its channel-power
// variant (tssi_chp_runner.h). The device transmits under a TX control
// setting chosen here; the analyzer measures the carrier and its adjacent
// channels; the setting moves until the averaged carrier sits in the path's
// range with the upper adjacent channel inside its margin, is held long
// enough, and is reported.
//
// Path A first brackets the open-loop maximum RF gain index, then switches
// to the device's closed loop and steps its reference code. Path B runs
// closed loop from the start and steps its own gain.
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/analyzer.h"

constexpr int32_t kTssiMaxObservations = 1024;
constexpr int32_t kTssiMaxTxRequests = 60;  // control changes after the first request
constexpr int64_t kTssiStableMs = 5000;     // a setting held this long may be stable
constexpr int32_t kTssiTxTicks = 100;       // wait for a TX request's answer
constexpr int32_t kTssiMeasureTicks = 10;   // between observations
constexpr int32_t kTssiQueryTicks = 300;    // wait for "test_get_tssi"
constexpr int32_t kTssiStopTicks = 300;     // wait for "test_stop"
constexpr int32_t kTssiPathBGainLow = 3;    // path-B gain moves within 3..13
constexpr int32_t kTssiPathBGainHigh = 13;

enum TssiStatus : int32_t {
  TSSI_OPEN_SENT = 1,     // open-loop TX request sent
  TSSI_CLOSE_SENT = 2,    // closed-loop TX request sent
  TSSI_OPEN_MEASURE = 3,  // open loop: an observation every 10 ticks
  TSSI_SETTLING = 4,      // closed loop: query the statistics after 10 ticks
  TSSI_QUERY_SENT = 5,    // "test_get_tssi" sent
  TSSI_STOP_SENT = 6,     // "test_stop" sent, outcome prepared
};

struct TxControl {
  int32_t open;  // 1 open loop, 0 closed loop
  int32_t max_rf;
  int32_t init_gain;
  int32_t ref_code;
  int32_t a_gain;
  int32_t b_gain;
};

// One measurement. Adjacent or neighbour channel values exist only when
// neighbours is set: a channel-power reading without them carries none, and
// no decision may read them.
struct Observation {
  float carrier;
  float lower;
  float upper;
  int32_t code;  // the device's sar_avg in closed loop, 0 in open loop
  bool neighbours;
};

// The device's answer to "test_get_tssi".
struct TxObserve {
  int32_t sar10;
  int32_t sar_avg;
  int32_t bb_ag;
  int32_t rf_ag;
};

struct TssiSnapshot {
  bool pathA;
  int32_t freq;
  int32_t expect;
  float loss;
  float minDbc;
  int32_t init_gain;
  int32_t ref_code;
  int32_t a_gain;
  int32_t b_gain;
  float carrier;
  float lower;
  float upper;
  int32_t observeWindow;
  int32_t averageWindow;
};

// An open-loop bracketing candidate; max_rf 0 means none.
struct TssiCandidate {
  int32_t max_rf;
  float deltaP;
};

// The average of the latest observations. lower and upper are averaged over
// the observations of that span that measured them; hasNeighbours is false
// when none did.
struct TssiAverage {
  float carrier;
  float lower;
  float upper;
  bool hasNeighbours;
};

struct TssiRunner {
  RunnerHead head;
  Analyzer* instrument;
  FabConfig* fabConfig;
  char request[256];
  TxControl control;
  int32_t path;  // 'A' or 'B'
  int32_t freq;
  float loss;
  int32_t expect;
  float minDbc;
  bool closedLoop;
  int32_t openObserveCount;
  int32_t observeWindow;
  int32_t averageWindow;
  float rangeA[2];  // allowed shortfall, allowed excess (dB)
  float rangeB[2];
  int32_t drift;
  int32_t txRequests;
  Observation observations[kTssiMaxObservations];
  int32_t observeCount;
  int64_t measureStart;
  TssiSnapshot snapshot;
  TssiCandidate raiseCandidate;
  TssiCandidate lowerCandidate;
  // Channel-power variant: measures with channel power, neighbours only on
  // demand (see tssi_chp_runner.h).
  bool channelPower;
  // A step needed the adjacent-channel margin and no observation since the
  // last control change had measured the neighbours: the next one does.
  bool wantNeighbours;
};

// State of the channel-power variant (tssi_chp_runner.h), which runs on this
// engine. CHPOWER_INT: the analyzer's channel-power interface has been set up
// in this process; it is not repeated, not even after the analyzer session
// was reopened. IS_STABLE: the newest carrier of the running channel-power
// task lies within its path's range: neighbours are measured, the path-B
// step rests and the loop may be declared stable; cleared by every start.
extern int32_t CHPOWER_INT;
extern int32_t IS_STABLE;

void initTssiRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTssiARunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                      float loss, float minDbc);
void startTssiBRunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                      int32_t maxGain, float loss, float minDbc, int32_t initGain, int32_t refCode, int32_t gainA,
                      int32_t gainB);
int32_t tssiRunnerOnTimer(void* userData);
void tssiRunnerOnTestResponse(void* userData, const char* text);

// Reads the statistics JSON ("sar10", "sar_avg", "bb_ag", "rf_ag", all
// numbers); false when it is not JSON or a key is missing or not a number.
bool parseTxObserve(const char* json, TxObserve* out);

// ---- the steps, exposed for the channel-power variant and for tests -------

// The start both paths share (after the control is set): parameters,
// counters, the start lines of the run log and the analyzer's set-up.
void startTssiCommon(TssiRunner* runner, int32_t path, int32_t freq, int32_t power, float loss, float minDbc);
// Averages the latest min(averageWindow, observeCount) observations once at
// least needed exist; false (no average) before that.
bool getEffectObserve(TssiRunner* runner, int32_t needed, TssiAverage* out);
// True when sending proposal would change what the device does (open loop
// ignores init_gain and ref_code).
bool isControlChanged(const TxControl* current, const TxControl* proposal);
// The open-loop bracketing and stepping of path A.
void adjustOpenPathA(TssiRunner* runner, TxControl* proposal);
// Closed-loop step A: first code from the device's sar, then code steps.
void adjustClosePathA(TssiRunner* runner, TxControl* proposal, int32_t sar);
// Closed-loop step B: path-B gain steps; repairDbc enables the first rule
// (lower the gain when the upper adjacent channel is over its limit).
void adjustClosePathB(TssiRunner* runner, TxControl* proposal, bool repairDbc);
// The output check before success: the averaged carrier within range
// (low: allowed shortfall, high: allowed excess). Passes with no average.
bool checkPathOutput(TssiRunner* runner, const float range[2]);
// The stability test; fills the snapshot when it passes.
bool isTssiStable(TssiRunner* runner, int64_t now);
