// The sensitivity check ("measure senseA|senseB"): the generator is set once
// to the configured frequency and a low power; the task then reads the
// device's RX statistics again and again and judges each reading by its
// packet error ratio. Enough good readings pass and report the level at the
// device (generator power minus cable loss); too many bad ones fail.
#pragma once

#include <cstdint>

#include "config/fab_config.h"
#include "core/runner.h"
#include "instruments/generator.h"
#include "runners/rx_statistics.h"

// The waits in ticks: the generator's settling before the receiver starts,
// the start answer, the gap between queries, the statistics answer, the
// stop answer.
constexpr RxTimings kSenseTimings = {50, 100, 100, 300, 300};
// Unusable readings tolerated; the eleventh fails the task.
constexpr int32_t kSenseInvalidLimit = 10;

enum SenseStatus : int32_t {
  SENSE_STARTING = RX_STARTING,
  SENSE_WAITING = RX_WAITING,
  SENSE_QUERYING = RX_QUERYING,
  SENSE_STOPPING = RX_STOPPING,
};

struct SenseRunner {
  RunnerHead head;
  Generator* instrument;
  FabConfig* fabConfig;
  char request[256];
  int32_t path;  // 'A' or 'B'
  int32_t freq;  // MHz
  int32_t loss;  // dB, the table's loss truncated toward zero
  int32_t power;
  int32_t sensitivity;  // power - loss, set by each good reading
  int32_t badReadings;
  int32_t goodReadings;
  int32_t invalidCount;
};

enum SenseJudgement : int32_t {
  SENSE_GOOD = 0,
  SENSE_BAD = 1,       // more than 1 % of the packets wrong
  SENSE_UNUSABLE = 2,  // fch not 1, or no packet counted at all
};
// How one statistics reading counts. A reading without packets proves
// nothing about the receiver (a dead one counts none), so it is not judged.
SenseJudgement judgeSenseReading(const RxObserve* observe);

void initSenseRunner(SenseRunner* runner, Generator* generator, FabConfig* config);
void startSenseRunner(SenseRunner* runner, const char* session, UmpClient* target, int32_t path, int32_t freq,
                      int32_t power, float loss);
int32_t senseRunnerOnTimer(void* userData);
void senseRunnerOnTestResponse(void* userData, const char* text);
// The observation step: one reading of the chosen path, judged SENSE_GOOD or
// SENSE_BAD (an unusable reading never gets here).
void onSenseObserved(SenseRunner* runner, int32_t reading, SenseJudgement judgement, int32_t wrong, int32_t total);
