// TSSI calibration: the device transmits, the analyzer measures, the TX
// control moves until the averaged output holds in range.
//
// Decisions only ever read what was measured: averages span the
// observations since the last control change (never slots of an earlier
// setting, never before the first), and adjacent-channel values are read
// only from observations that measured them. A path is reported calibrated
// only when its averaged output passes its range check, path A as well as
// path B, because a loop that holds for lack of adjacent-channel margin has
// not reached its target.
#include "runners/tssi_runner.h"

#include <cstdint>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

// Set to 1 only by takeObservation, once the analyzer's channel-power interface has been set up,
// and back to 0 only by initTssiChPRunner; while it is 1, later readings skip the set-up.
int32_t CHPOWER_INT = 0;
// Written only by checkNewestInRange after a closed-loop channel-power step and cleared by both
// channel-power starts. onObserved reads it to decide whether to measure neighbours, whether the
// loop may be declared stable and whether path B steps.
int32_t IS_STABLE = 0;

namespace {

// What taking one reading came to.
enum TssiReading : int32_t {
  // The slot is filled. The carrier is always set; lower and upper are set only when the slot's
  // neighbours flag is set.
  TSSI_READING_TAKEN,
  // The reading failed, or its channel-power set-up did in the open loop:
  // the task fails.
  TSSI_READING_FAILED,
  // The channel-power set-up failed in a closed-loop step: the step ends and
  // the statistics query's time-out decides.
  TSSI_READING_SKIPPED,
};

// Sends "test_stop" and enters status 6. The caller must already have preset the outcome. The stop
// reply then submits it, or the stop time-out aborts with -15.
void finalize(TssiRunner* runner) {
  requestClientTestOper(runner->head.target, "test_stop");
  switchRunnerStatus(&runner->head, TSSI_STOP_SENT);
}

// Builds the request in runner->request. Open loop sends only freq, max_rf and the two gains.
// Closed loop adds tssi_period=1, ref_code and init_gain. The status is not switched here; every
// caller does that itself.
void sendTxRequest(TssiRunner* runner, const TxControl* control) {
  if (control->open == 1) {
    formatText(runner->request, sizeof(runner->request),
               "test_run_tssi ctrl=open&freq=%d&max_rf=%d&a_gain=%d&b_gain=%d", runner->freq, control->max_rf,
               control->a_gain, control->b_gain);
  } else {
    formatText(runner->request, sizeof(runner->request),
               "test_run_tssi ctrl=close&tssi_period=%d&freq=%d&max_rf=%d&ref_code=%d&init_gain=%d&a_gain=%d&b_gain=%d",
               1, runner->freq, control->max_rf, control->ref_code, control->init_gain, control->a_gain,
               control->b_gain);
  }
  requestClientTestOper(runner->head.target, runner->request);
  logRunner(&runner->head, "%ld: start TX - %s\n", consoleTimestamp(), runner->request);
}

// Sends a changed proposal and makes it the control; the caller's status
// follows from the return: 1 sent (status 1 or 2 already set), 0 unchanged,
// -1 too many changes (the stop is on its way).
int checkControl(TssiRunner* runner, const TxControl* proposal) {
  // An unchanged proposal sends nothing and keeps the observations, so the next average still
  // spans the same setting.
  if (!isControlChanged(&runner->control, proposal)) return 0;
  // Emptying the slots keeps averages from mixing settings. Restarting measureStart restarts the
  // 5000 ms hold that isTssiStable requires.
  runner->observeCount = 0;
  runner->measureStart = currentMSecsSinceEpoch();
  runner->txRequests++;
  // The first request, sent from RUNNER_NEW, is not counted. So 60 changes go through and the 61st
  // fails the task with -17 before anything is sent.
  if (runner->txRequests > kTssiMaxTxRequests) {
    presetRunner(&runner->head, -17, "设备操作次数过多！配置错误导致不收敛？");
    finalize(runner);
    return -1;
  }
  sendTxRequest(runner, proposal);
  // The control becomes the proposal only after it has been sent, so isControlChanged always
  // compares against what the device was last told.
  runner->control = *proposal;
  switchRunnerStatus(&runner->head, proposal->open == 1 ? TSSI_OPEN_SENT : TSSI_CLOSE_SENT);
  return 1;
}

// Only init_gain, ref_code and the two gains are copied. isTssiStable fills the snapshot's
// parameters and averages, and reportCalibrated reads max_rf from the control instead.
void copyToSnapshot(TssiRunner* runner, const TxControl* proposal) {
  runner->snapshot.init_gain = proposal->init_gain;
  runner->snapshot.ref_code = proposal->ref_code;
  runner->snapshot.a_gain = proposal->a_gain;
  runner->snapshot.b_gain = proposal->b_gain;
}

// Takes one reading into the next observation slot. Channel power measures
// the neighbours only when asked to; its interface is set up once per
// process.
TssiReading takeObservation(TssiRunner* runner, Observation* obs, bool withNeighbours, bool closedLoopStep) {
  *obs = Observation{};
  // The adjacent-channel query always returns both neighbours, so every slot of a
  // non-channel-power run has neighbours set.
  if (!runner->channelPower) {
    AcpResult acp{};
    if (queryAnalyzerACPower(runner->instrument, &acp) < 0) return TSSI_READING_FAILED;
    obs->carrier = acp.carrier;
    obs->lower = acp.lower;
    obs->upper = acp.upper;
    obs->neighbours = true;
    return TSSI_READING_TAKEN;
  }
  if (CHPOWER_INT == 0) {
    // In a closed-loop step a failed set-up only skips the reading, and CHPOWER_INT stays 0 so the
    // next reading tries again. In the open loop it fails the task.
    if (setCHPowerInterface(runner->instrument) < 0) return closedLoopStep ? TSSI_READING_SKIPPED : TSSI_READING_FAILED;
    CHPOWER_INT = 1;
  }
  AcpResult chp{};
  // The last argument asks the analyzer for the neighbouring channels, 1 for yes and 0 for no.
  if (queryAnalyzerCHPower(runner->instrument, &chp, runner->freq, withNeighbours ? 1 : 0) < 0) {
    return TSSI_READING_FAILED;
  }
  obs->carrier = chp.carrier;
  // Without neighbours, lower and upper keep the zeros from the slot reset and the flag stays
  // false, so getEffectObserve leaves them out of its neighbour average.
  if (withNeighbours) {
    obs->lower = chp.lower;
    obs->upper = chp.upper;
    obs->neighbours = true;
  }
  return TSSI_READING_TAKEN;
}

// Status 3: one open-loop observation and step.
void onTimeToMeasure(TssiRunner* runner) {
  RunnerHead* head = &runner->head;
  // Only path A starts in the open loop. For any other path this step only logs and changes
  // neither the slots nor the status.
  if (runner->path != 'A') {
    logRunner(head, "  ERR: measure path B with open method!!!\n");
    return;
  }
  // Caps the run at kTssiMaxObservations slots since the last control change. The check comes
  // before the slot is used, so the array is never indexed past its end.
  if (runner->observeCount >= kTssiMaxObservations) {
    presetRunner(head, -16, "测量时间过长！");
    finalize(runner);
    return;
  }
  if (runner->channelPower) consoleLine("DBG: queryAnalyzerCHPower from onTimeToMeasure");
  Observation* obs = &runner->observations[runner->observeCount];
  // Open-loop steps read only the carrier, so no neighbours are requested.
  if (takeObservation(runner, obs, false, false) != TSSI_READING_TAKEN) {
    presetRunner(head, -14, "query AC Power failed");
    finalize(runner);
    return;
  }
  // A code of 0 marks an open-loop slot. adjustClosePathA's first-code search skips codes that are
  // not positive.
  obs->code = 0;
  runner->observeCount++;
  logRunner(head, "%ld: got ACPower (%f %f %f), maxGain=%d\n", consoleTimestamp(), obs->carrier, obs->lower, obs->upper,
            runner->control.max_rf);
  TxControl proposal = runner->control;
  adjustOpenPathA(runner, &proposal);
  copyToSnapshot(runner, &proposal);
  // Unchanged: the tick count restarts so the next reading comes 10 ticks on.
  if (checkControl(runner, &proposal) == 0) switchRunnerStatus(head, TSSI_OPEN_MEASURE);
}

// Range check of the newest carrier alone (channel-power variant).
void checkNewestInRange(TssiRunner* runner, const float range[2]) {
  // Reads the newest filled slot, so observeCount must be at least 1. onObserved calls this only
  // after storing and counting a slot.
  const Observation* newest = &runner->observations[runner->observeCount - 1];
  float d = static_cast<float>(runner->expect) - newest->carrier;
  // d is the shortfall. With expect 20 and range [1, 0.5], a carrier of 19.2 gives d=0.8, which is
  // in range. A carrier of 20.7 gives d=-0.7, which is below -0.5 and so out of range.
  if (d < -range[1] || d > range[0]) {
    logRunner(&runner->head, "           deltaP=%f is out of range [%f, %f]\n", d, range[0], range[1]);
    IS_STABLE = 0;
  } else {
    IS_STABLE = 1;
  }
}

// Result code 1. The text holds the expected power, the six control values, then the snapshot's
// averaged lower and upper adjacent values. The carrier and adjacent values come from the
// snapshot's average, the gains from the current control.
void reportCalibrated(TssiRunner* runner) {
  RunnerHead* head = &runner->head;
  const TxControl* c = &runner->control;
  char text[256];
  formatText(text, sizeof(text), "%d %d %d %d %d %d %f %f ", runner->expect, c->max_rf, c->init_gain, c->ref_code,
             c->a_gain, c->b_gain, runner->snapshot.lower, runner->snapshot.upper);
  presetRunner(head, 1, text);
  addRunnerMeasurement(head, "txPower", runner->expect, "dBm");
  addRunnerMeasurement(head, "maxGain", c->max_rf, "");
  addRunnerMeasurement(head, "initGain", c->init_gain, "");
  addRunnerMeasurement(head, "refCode", c->ref_code, "");
  addRunnerMeasurement(head, "gainA", c->a_gain, "");
  addRunnerMeasurement(head, "gainB", c->b_gain, "");
  addRunnerMeasurement(head, "carrier", runner->snapshot.carrier, "dBm");
  addRunnerMeasurement(head, "lowerDbc", runner->snapshot.lower, "dB");
  addRunnerMeasurement(head, "upperDbc", runner->snapshot.upper, "dB");
}

// Status 5 reply: one closed-loop observation, the stability test, a step.
void onObserved(TssiRunner* runner, const TxObserve* observe) {
  RunnerHead* head = &runner->head;
  if (runner->channelPower) consoleLine("DBG: queryAnalyzerCHPower from runner->observeLen %d", runner->observeCount);
  if (runner->observeCount >= kTssiMaxObservations) {
    presetRunner(head, -16, "测量时间过长！");
    finalize(runner);
    return;
  }
  // With the adjacent-channel query, neighbours are always measured. With channel power, they are
  // measured only while the previous step found the newest carrier in range, or when a step asked
  // for them.
  bool withNeighbours = !runner->channelPower || IS_STABLE == 1 || runner->wantNeighbours;
  Observation* obs = &runner->observations[runner->observeCount];
  TssiReading reading = takeObservation(runner, obs, withNeighbours, true);
  // A skipped reading stores nothing and sends nothing. The status stays TSSI_QUERY_SENT, so the
  // query time-out ends the task with -13.
  if (reading == TSSI_READING_SKIPPED) return;
  if (reading == TSSI_READING_FAILED) {
    presetRunner(head, -14, "query AC Power failed");
    finalize(runner);
    return;
  }
  // One slot with neighbours satisfies the request, because every average since the last change
  // now includes it.
  if (obs->neighbours) runner->wantNeighbours = false;
  // Stores the device's sar_avg. adjustClosePathA takes the first positive one as the base of the
  // initial reference code.
  obs->code = observe->sar_avg;
  runner->observeCount++;
  logRunner(head, "%ld:  got ACPower (%f %f %f), code=%04x sar=%04x\n", consoleTimestamp(), obs->carrier, obs->lower,
            obs->upper, runner->control.ref_code, observe->sar_avg);

  // The IS_STABLE read here is the one checkNewestInRange set after the previous observation. This
  // function updates it only further down.
  bool stable = isTssiStable(runner, currentMSecsSinceEpoch());
  if (runner->channelPower) stable = stable && IS_STABLE == 1;
  if (stable) {
    bool pathA = runner->path == 'A';
    logRunner(head, "%ld: signal analyzer is stablized at %d, stop test!\n", consoleTimestamp(),
              pathA ? runner->control.ref_code : runner->control.b_gain);
    // A stable loop still fails with -18 unless its averaged carrier passes the path's range. Both
    // outcomes end with the stop request.
    if (pathA && !checkPathOutput(runner, runner->rangeA)) {
      presetRunner(head, -18, "A路无法校正到指定范围");
    } else if (!pathA && !checkPathOutput(runner, runner->rangeB)) {
      presetRunner(head, -18, "B路无法校正到指定范围");
    } else {
      reportCalibrated(runner);
    }
    finalize(runner);
    return;
  }

  TxControl proposal = runner->control;
  // Path A steps its code. Path B with adjacent-channel power also repairs the adjacent margin.
  // Channel-power path B steps only while the newest carrier was out of range, and never repairs
  // the margin.
  if (runner->path == 'A') {
    adjustClosePathA(runner, &proposal, observe->sar_avg);
  } else if (!runner->channelPower) {
    adjustClosePathB(runner, &proposal, true);
  } else {
    if (IS_STABLE == 0) adjustClosePathB(runner, &proposal, false);
    consoleLine("DBG: gainB %d", proposal.b_gain);
  }
  copyToSnapshot(runner, &proposal);
  // Runs after the step so that IS_STABLE describes this observation when the next one chooses its
  // neighbours and tests stability.
  if (runner->channelPower) checkNewestInRange(runner, runner->path == 'A' ? runner->rangeA : runner->rangeB);
  // Unchanged: back to settling, with the next query 10 ticks on. Changed: checkControl has
  // already switched to status 2. A return of -1 leaves the stop status in place.
  if (checkControl(runner, &proposal) == 0) switchRunnerStatus(head, TSSI_SETTLING);
}

void logUnexpected(TssiRunner* runner, const char* text) {
  logRunner(&runner->head, "  ERR: un-expect device response - %s\n", text);
}

}  // namespace

bool parseTxObserve(const char* json, TxObserve* out) {
  const JsonIntegerField fields[] = {
      {"sar10", &out->sar10}, {"sar_avg", &out->sar_avg}, {"bb_ag", &out->bb_ag}, {"rf_ag", &out->rf_ag}};
  // All four keys must be present; their order in the table does not matter to the caller.
  return readJsonIntegers(json, fields, 4);
}

bool getEffectObserve(TssiRunner* runner, int32_t needed, TssiAverage* out) {
  int32_t count = runner->observeCount;
  // The span is the newest min(averageWindow, observeCount) slots. With 7 slots and a window of 5,
  // it is slots 2..6; with 3 slots it is slots 0..2.
  int32_t length = runner->averageWindow < count ? runner->averageWindow : count;
  int32_t start = count - length;
  if (runner->channelPower) consoleLine("****DBG:  get effect observe: start=%d len=%d", start, length);
  // needed is compared with the number of slots, not the span. No average exists before the first
  // slot or when the window leaves no slot.
  if (count < needed || length <= 0) return false;
  if (runner->channelPower) consoleLine("####DBG:  get effect observe: start=%d len=%d", start, length);
  float carrier = 0;
  float lower = 0;
  float upper = 0;
  int32_t withNeighbours = 0;
  for (int32_t i = start; i < count; ++i) {
    const Observation* obs = &runner->observations[i];
    carrier += obs->carrier;
    // The carrier is averaged over the whole span, the neighbours only over the slots that
    // measured them. With 5 slots of which 2 have neighbours, lower is their sum divided by 2.
    if (!obs->neighbours) continue;
    lower += obs->lower;
    upper += obs->upper;
    withNeighbours++;
  }
  out->carrier = carrier / static_cast<float>(length);
  out->hasNeighbours = withNeighbours > 0;
  out->lower = withNeighbours > 0 ? lower / static_cast<float>(withNeighbours) : 0;
  out->upper = withNeighbours > 0 ? upper / static_cast<float>(withNeighbours) : 0;
  return true;
}

bool isControlChanged(const TxControl* current, const TxControl* proposal) {
  // A change between open and closed loop always counts. In the open loop init_gain and ref_code
  // are ignored; in the closed loop all five values are compared.
  if (current->open != proposal->open) return true;
  bool common =
      current->max_rf != proposal->max_rf || current->a_gain != proposal->a_gain || current->b_gain != proposal->b_gain;
  if (proposal->open == 1) return common;
  return common || current->init_gain != proposal->init_gain || current->ref_code != proposal->ref_code;
}

void adjustOpenPathA(TssiRunner* runner, TxControl* proposal) {
  RunnerHead* head = &runner->head;
  TssiAverage average{};
  // Steps only once openObserveCount slots exist at this setting, so each setting is judged on an
  // average.
  if (!getEffectObserve(runner, runner->openObserveCount, &average)) return;
  if (proposal->open != 1 || runner->path != 'A') {
    logRunner(head, "  FATAL: adjust close path with open method, or adjust path B with open method!!!\n");
    return;
  }
  float deltaP = static_cast<float>(runner->expect) - average.carrier;
  TssiCandidate* raise = &runner->raiseCandidate;
  TssiCandidate* lower = &runner->lowerCandidate;
  // A smaller max_rf raises power, as the steps below show. The raise candidate keeps the setting
  // closest below target (smallest positive deltaP). The lower candidate keeps the one closest at
  // or above target (largest non-positive deltaP).
  if (deltaP > 0) {
    if (raise->max_rf == 0 || raise->deltaP > deltaP) *raise = {proposal->max_rf, deltaP};
  } else if (lower->max_rf == 0 || deltaP > lower->deltaP) {
    *lower = {proposal->max_rf, deltaP};
  }
  if (raise->max_rf != 0 && lower->max_rf != 0 && raise->deltaP < 1.0f && lower->deltaP > -1.0f) {
    // Both candidates must lie within 1 dB; the closer one wins, and a tie goes to the raise side.
    // For example, raise 0.4 and lower -0.7: 0.4 > 0.7 is false, so the raise candidate's max_rf
    // is chosen.
    int32_t chosen = raise->deltaP > -lower->deltaP ? lower->max_rf : raise->max_rf;
    logRunner(head, "           among (%02x %.2f) (%02x %.2f) choose %02x\n", raise->max_rf, raise->deltaP,
              lower->max_rf, lower->deltaP, chosen);
    // The chosen open-loop index becomes init_gain, and max_rf comes from the configuration.
    // ref_code 0 makes the first closed step derive the code from sar. open 0 guarantees that
    // checkControl sends the closed request, and closedLoop enables the stability test.
    proposal->init_gain = chosen;
    proposal->max_rf = runner->fabConfig->tssi.closeMaxGain;
    proposal->ref_code = 0;
    proposal->open = 0;
    runner->closedLoop = true;
    logRunner(head, "           change to close loop, maxGain=5 initGain=%02x\n", chosen);
    return;
  }
  if (deltaP > 0) {
    // The cast truncates toward zero. deltaP 2.6 lowers max_rf by 3. deltaP -1.4 gives int(-2.4) =
    // -2 and raises it by 2. deltaP 0 raises it by 1. Every step moves at least one index.
    proposal->max_rf -= static_cast<int32_t>(deltaP + 1.0);
    logRunner(head, "           deltaP=%f raise power in open loop, maxGain=%02x\n", deltaP, proposal->max_rf);
  } else {
    proposal->max_rf -= static_cast<int32_t>(deltaP - 1.0);
    logRunner(head, "           deltaP=%f lower power in open loop, maxGain=%02x\n", deltaP, proposal->max_rf);
  }
}

void adjustClosePathA(TssiRunner* runner, TxControl* proposal, int32_t sar) {
  RunnerHead* head = &runner->head;
  TssiAverage average{};
  if (!getEffectObserve(runner, runner->observeWindow, &average)) return;
  if (proposal->open != 0) logRunner(head, "  FATAL: measure open path with close method!!!\n");
  // First closed step: uses the earliest positive device code among the slots since the switch,
  // plus the amendment, and returns without any power step. If no slot has a positive code, the
  // base is 0.
  if (proposal->ref_code == 0 && sar > 0) {
    int32_t code = 0;
    for (int32_t i = 0; i < runner->observeCount; ++i) {
      if (runner->observations[i].code > 0) {
        code = runner->observations[i].code;
        break;
      }
    }
    logRunner(head, "  calculate init code = %d\n", code);
    // The device's code plus the configured amendment, kept within 32 bits
    // whatever the device reported.
    int64_t amended = static_cast<int64_t>(code) + runner->fabConfig->tssi.codeAmend;
    proposal->ref_code = static_cast<int32_t>(amended > INT32_MAX   ? INT32_MAX
                                              : amended < INT32_MIN ? INT32_MIN
                                                                    : amended);
    logRunner(head, "       first observe: apply sar to code: amend=%d final=%d\n", runner->fabConfig->tssi.codeAmend,
              proposal->ref_code);
    return;
  }
  // Without a single neighbour reading no rule runs. Only channel-power runs reach this, since
  // adjacent-channel slots always carry neighbours.
  if (!average.hasNeighbours) {
    // Every rule from here on weighs the adjacent-channel margin.
    runner->wantNeighbours = true;
    return;
  }
  float deltaP = static_cast<float>(runner->expect) - average.carrier;
  float deltaC = runner->minDbc - average.upper;
  const float low = runner->rangeA[0];
  const float high = runner->rangeA[1];
  // The rules run in order. An upper adjacent value over the limit always lowers the code by 5. A
  // margin of 0.2 dB or less holds. Only then does the power step the code by 5 either way. For
  // example, minDbc -30 with upper -29.5 gives deltaC -0.5, so the code is lowered.
  if (deltaC < 0) {
    proposal->ref_code -= 5;
    logRunner(head, "           deltaP=%f deltaC=%f lower power to repair dbc, code=%04x\n", deltaP, deltaC,
              proposal->ref_code);
  } else if (static_cast<double>(deltaC) <= 0.2) {
    logRunner(head, "           deltaP=%f deltaC=%f no action due to deltaC\n", deltaP, deltaC);
  } else if (deltaP < -high) {
    proposal->ref_code -= 5;
    // drift counts the power-driven raises minus the lowers. Beyond ±4 it is only logged; the loop
    // goes on.
    runner->drift -= 1;
    logRunner(head, "           deltaP=%f deltaC=%f lower power with good dbc, code=%04x\n", deltaP, deltaC,
              proposal->ref_code);
  } else if (deltaP > low) {
    proposal->ref_code += 5;
    runner->drift += 1;
    logRunner(head, "           deltaP=%f deltaC=%f raise power within dbc margin, code=%04x\n", deltaP, deltaC,
              proposal->ref_code);
  } else {
    logRunner(head, "           deltaP=%f deltaC=%f no action due to deltaP\n", deltaP, deltaC);
  }
  if (runner->drift > 4 || runner->drift < -4) {
    logRunner(head, "  ERR: code control is NOT convergent!!! - deltaP=%f deltaC=%f\n", deltaP, deltaC);
  }
}

void adjustClosePathB(TssiRunner* runner, TxControl* proposal, bool repairDbc) {
  RunnerHead* head = &runner->head;
  TssiAverage average{};
  if (!getEffectObserve(runner, runner->observeWindow, &average)) return;
  float deltaP = static_cast<float>(runner->expect) - average.carrier;
  float deltaC = runner->minDbc - average.upper;
  const float low = runner->rangeB[0];
  const float high = runner->rangeB[1];
  // Only the adjacent-channel path passes repairDbc true, and its slots all carry neighbours, so
  // deltaC here is always measured.
  if (repairDbc && deltaC < 0) {
    if (proposal->b_gain > kTssiPathBGainLow) {
      proposal->b_gain -= 1;
      logRunner(head, "           deltaP=%f deltaC=%f lower power to repair dbc, gainA=%02x\n", deltaP, deltaC,
                proposal->a_gain);
    } else {
      logRunner(head, "           deltaP=%f deltaC=%f lower power to repair dbc, reach bottom, gainA=%02x\n", deltaP,
                deltaC, proposal->a_gain);
    }
  } else if (deltaP < -high) {
    // Lowering stops at kTssiPathBGainLow: the gain moves down only while it is above 3.
    if (proposal->b_gain > kTssiPathBGainLow) {
      proposal->b_gain -= 1;
      logRunner(head, "           deltaP=%f deltaC=%f lower power with good dbc, gainA=%02x\n", deltaP, deltaC,
                proposal->b_gain);
    } else {
      logRunner(head, "           deltaP=%f deltaC=%f lower power with good dbc, reach bottom, gainA=%02x\n", deltaP,
                deltaC, proposal->b_gain);
    }
  } else if (deltaP > low) {
    // Lowering for power never needs the neighbours, but raising does, so only this branch asks
    // for them.
    if (!average.hasNeighbours) {
      // The raise weighs the margin: measure the neighbours next time.
      runner->wantNeighbours = true;
      return;
    }
    if (deltaC >= 3.0f) {
      // Raising needs a margin of at least 3 dB and a gain of 12 or less, so the gain never
      // exceeds kTssiPathBGainHigh.
      if (proposal->b_gain > kTssiPathBGainHigh - 1) {
        logRunner(head, "           deltaP=%f deltaC=%f raise power within dbc margin, reach top, gainA=%02x\n", deltaP,
                  deltaC, proposal->b_gain);
      } else {
        proposal->b_gain += 1;
        logRunner(head, "           deltaP=%f deltaC=%f raise power within dbc margin, gainA=%02x\n", deltaP, deltaC,
                  proposal->b_gain);
      }
    } else {
      logRunner(head, "           deltaP=%f deltaC=%f no action due to insufficient deltaC\n", deltaP, deltaC);
    }
  } else {
    logRunner(head, "           deltaP=%f deltaC=%f no action due to deltaP\n", deltaP, deltaC);
  }
}

bool checkPathOutput(TssiRunner* runner, const float range[2]) {
  TssiAverage average{};
  // onObserved calls this only after isTssiStable has seen more than observeWindow slots. Any
  // average therefore already spans those slots.
  if (!getEffectObserve(runner, runner->observeWindow, &average)) return true;
  float deltaP = static_cast<float>(runner->expect) - average.carrier;
  if (runner->channelPower && runner->path == 'B') consoleLine("DBG checkPathChPBOutput: deltaP=%f", deltaP);
  // In range means -range[1] ≤ deltaP ≤ range[0]. For example, with range [1, 0.5], deltaP 1.2
  // fails as too low.
  if (deltaP < -range[1] || deltaP > range[0]) {
    logRunner(&runner->head, "           deltaP=%f is out of range [%f, %f]\n", deltaP, range[0], range[1]);
    return false;
  }
  logRunner(&runner->head, "           deltaP=%f is in range [%f, %f]\n", deltaP, range[0], range[1]);
  return true;
}

bool isTssiStable(TssiRunner* runner, int64_t now) {
  // All four must hold: a positive frequency, the closed loop, more than observeWindow slots since
  // the last change, and 5000 ms since that change.
  if (runner->freq <= 0 || !runner->closedLoop || runner->observeCount <= runner->observeWindow ||
      now - runner->measureStart < kTssiStableMs) {
    return false;
  }
  TssiSnapshot* s = &runner->snapshot;
  s->pathA = runner->path == 'A';
  s->freq = runner->freq;
  s->expect = runner->expect;
  s->loss = runner->loss;
  s->minDbc = runner->minDbc;
  TssiAverage average{};
  // An average window that yields no slot leaves the snapshot's carrier and neighbour values at
  // zero.
  if (!getEffectObserve(runner, runner->observeWindow, &average)) average = TssiAverage{};
  s->carrier = average.carrier;
  s->lower = average.lower;
  s->upper = average.upper;
  s->observeWindow = runner->observeWindow;
  s->averageWindow = runner->averageWindow;
  return true;
}

void initTssiRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config) {
  // The channel-power init calls this first and only then sets channelPower, so plain runners keep
  // whatever initRunnerRecord leaves in it.
  initRunnerRecord(runner, tssiRunnerOnTimer);
  runner->head.onTestResponse = tssiRunnerOnTestResponse;
  runner->instrument = analyzer;
  runner->fabConfig = config;
}

void startTssiARunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                      float loss, float minDbc) {
  initRunnerSession(&runner->head, session, target, runner->channelPower ? "measure tssiChPA" : "measure tssiA");
  openRunnerLog(&runner->head, runner->fabConfig->logDir, session);
  // Path A always starts in the open loop with max_rf 20, init_gain and ref_code 0, and the
  // configured gains.
  runner->control = {1, 20, 0, 0, runner->fabConfig->tssi.initGainA, runner->fabConfig->tssi.initGainB};
  startTssiCommon(runner, 'A', freq, power, loss, minDbc);
}

void startTssiBRunner(TssiRunner* runner, const char* session, UmpClient* target, int32_t freq, int32_t power,
                      int32_t maxGain, float loss, float minDbc, int32_t initGain, int32_t refCode, int32_t gainA,
                      int32_t gainB) {
  initRunnerSession(&runner->head, session, target, runner->channelPower ? "measure tssiChPB" : "measure tssiB");
  openRunnerLog(&runner->head, runner->fabConfig->logDir, session);
  // Path B starts closed with the caller's values, so RUNNER_NEW sends the closed request and
  // startTssiCommon sets closedLoop.
  runner->control = {0, maxGain, initGain, refCode, gainA, gainB};
  startTssiCommon(runner, 'B', freq, power, loss, minDbc);
}

void startTssiCommon(TssiRunner* runner, int32_t path, int32_t freq, int32_t power, float loss, float minDbc) {
  const TssiConfig* tssi = &runner->fabConfig->tssi;
  // Clears everything one run could leave to the next: candidates, snapshot, counters and slots.
  runner->snapshot = TssiSnapshot{};
  runner->raiseCandidate = TssiCandidate{};
  runner->lowerCandidate = TssiCandidate{};
  runner->path = path;
  runner->freq = freq;
  runner->loss = loss;
  runner->expect = power;
  runner->minDbc = minDbc;
  runner->closedLoop = path != 'A';
  runner->drift = 0;
  runner->txRequests = 0;
  runner->openObserveCount = tssi->openObserve;
  runner->observeWindow = path == 'A' ? tssi->observeWinA : tssi->observeWinB;
  // Both paths average over averageWinA; only the observation window depends on the path.
  runner->averageWindow = tssi->averageWinA;
  runner->rangeA[0] = tssi->rangeA[0];
  runner->rangeA[1] = tssi->rangeA[1];
  runner->rangeB[0] = tssi->rangeB[0];
  runner->rangeB[1] = tssi->rangeB[1];
  runner->observeCount = 0;
  memset(runner->observations, 0, sizeof(runner->observations));
  runner->measureStart = currentMSecsSinceEpoch();
  runner->wantNeighbours = false;
  const float* range = path == 'A' ? runner->rangeA : runner->rangeB;
  RunnerHead* head = &runner->head;
  logRunner(head,
            "%ld: start path %c tssi test - freq=%dMHz load=%.2f expect=%d minDBC=%.1f range=[%.2f %.2f] obsWin=%d "
            "avrWin=%d\n",
            consoleTimestamp(), static_cast<char>(path), freq, loss, power, minDbc, range[0], range[1],
            runner->observeWindow, runner->averageWindow);
  const TxControl* c = &runner->control;
  logRunner(head, "    maxGain=%d initGain=%d code=%d gainA=%d gainB=%d\n", c->max_rf, c->init_gain, c->ref_code,
            c->a_gain, c->b_gain);
  consoleLine("  switch analyzer to spectrum analysis mode");
  // The spectrum set-up runs only when the analyzer session opened. If it fails, the task aborts
  // with -11.
  if (openTaskAnalyzer(head, runner->instrument, runner->fabConfig->analyzerIP) &&
      setSpectrumAnalysis(runner->instrument, freq, loss) < 0) {
    abortRunner(head, -11, "设置频谱仪频率和线损失败");
  }
}

int32_t tssiRunnerOnTimer(void* userData) {
  auto* runner = static_cast<TssiRunner*>(userData);
  RunnerHead* head = &runner->head;
  // Every tick counts. Each wait compares the ticks with its own limit from the header, and the
  // returned result reports the task's state to the caller.
  head->ticks++;
  switch (head->status) {
    case RUNNER_NEW:
      // The first request always carries the start control, and it is not counted in txRequests.
      sendTxRequest(runner, &runner->control);
      switchRunnerStatus(head, runner->control.open == 1 ? TSSI_OPEN_SENT : TSSI_CLOSE_SENT);
      break;
    case TSSI_OPEN_SENT:
      if (head->ticks > kTssiTxTicks) abortRunner(head, -12, "开环TX操作超时");
      break;
    case TSSI_CLOSE_SENT:
      if (head->ticks > kTssiTxTicks) abortRunner(head, -12, "闭环TX操作超时");
      break;
    case TSSI_OPEN_MEASURE:
      if (head->ticks > kTssiMeasureTicks) onTimeToMeasure(runner);
      break;
    case TSSI_SETTLING:
      if (head->ticks > kTssiMeasureTicks) {
        // After settling, the statistics query leads to onObserved when the reply arrives.
        copyText(runner->request, "test_get_tssi");
        requestClientTestOper(head->target, runner->request);
        switchRunnerStatus(head, TSSI_QUERY_SENT);
      }
      break;
    case TSSI_QUERY_SENT:
      if (head->ticks > kTssiQueryTicks) {
        presetRunner(head, -13, "tssi读取超时");
        finalize(runner);
      }
      break;
    case TSSI_STOP_SENT:
      if (head->ticks > kTssiStopTicks) abortRunner(head, -15, "停止tssi测试超时");
      break;
    default:
      break;
  }
  return head->result;
}

void tssiRunnerOnTestResponse(void* userData, const char* text) {
  auto* runner = static_cast<TssiRunner*>(userData);
  RunnerHead* head = &runner->head;
  switch (head->status) {
    case TSSI_OPEN_SENT:
    case TSSI_CLOSE_SENT:
      // An accepted TX answer moves the open loop to measuring and the closed loop to settling.
      // Anything else leaves the status, so the TX time-out applies.
      if (acceptLoggedTestAnswer(head, text, "device failed operation", "TX结果解析错误")) {
        switchRunnerStatus(head, head->status == TSSI_OPEN_SENT ? TSSI_OPEN_MEASURE : TSSI_SETTLING);
      }
      break;
    case TSSI_QUERY_SENT: {
      TestResponse answer;
      if (!parseTestResponse(text, &answer)) {
        presetRunner(head, -1, "设备应答信息解析错误");
        finalize(runner);
        break;
      }
      // A parsable reply that reports failure ends the task with -2 and still sends the stop.
      if (!answer.ok) {
        logUnexpected(runner, answer.error);
        presetRunner(head, -2, "设备操作失败");
        finalize(runner);
        break;
      }
      logRunner(head, "%ld: got response '%s', process observed tssi\n", consoleTimestamp(), answer.json);
      TxObserve observe{};
      if (!parseTxObserve(answer.json, &observe)) {
        presetRunner(head, -13, "无法解析tssi操作结果");
        finalize(runner);
        break;
      }
      onObserved(runner, &observe);
      break;
    }
    case TSSI_STOP_SENT:
      // Only an accepted stop reply submits the outcome that was preset before the stop was sent.
      if (acceptLoggedTestAnswer(head, text, "tssi测试停止失败", "T停止测试果解析错误")) {
        logRunner(head, "%ld: got stop-test response OK, task finished\n", consoleTimestamp());
        submitRunner(head);
      }
      break;
    default:
      break;
  }
}
