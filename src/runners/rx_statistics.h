// The device's RX statistics and the steps the two receive tasks share, the
// RSSI calibration and the sensitivity check. Both set the generator, start
// the device's receiver ("test_run_rssi"), query its statistics
// ("test_get_rssi") again and again, and stop the receiver ("test_stop")
// before their prepared outcome counts: every path that has started the
// receiver ends through the stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/text_utils.h"
#include "core/runner.h"
#include "instruments/generator.h"

// The device's RX statistics, as the JSON object of a "VALUE:" answer with
// the keys "fch", "snr", "rssi_a", "rssi_b", "wrong" and "total".
struct RxObserve {
  int32_t fch;  // 1 when the statistics are valid
  int32_t snr;
  int32_t rssi_a;
  int32_t rssi_b;
  int32_t wrong;  // packets received with errors
  int32_t total;  // packets received
};

// Marks a member the answer did not give as a number.
constexpr int32_t kRxObserveMissing = kReadingMissing;

// True only when text is JSON with all six keys as numbers; members that
// are missing or not numbers read as kRxObserveMissing.
bool parseRxObserve(const char* json, RxObserve* observe);

// The statuses both tasks go through.
enum RxTaskStatus : int32_t {
  RX_STARTING = 1,  // "test_run_rssi" sent
  RX_WAITING = 2,   // next query due after queryGapTicks
  RX_QUERYING = 3,  // "test_get_rssi" sent
  RX_STOPPING = 4,  // "test_stop" sent; the prepared outcome waits for it
};

// A task's waits, in ticks (strictly more than each ends it).
struct RxTimings {
  int32_t settleTicks;    // the generator settles before the receiver starts
  int32_t startTicks;     // answer to "test_run_rssi"
  int32_t queryGapTicks;  // between an answer and the next query
  int32_t fetchTicks;     // answer to "test_get_rssi"
  int32_t stopTicks;      // answer to "test_stop"
};

// Opens the generator at address and sets frequency and power; a failure
// fails the task at once (code -11), before anything is sent.
void setUpRxGenerator(RunnerHead* head, Generator* generator, const char* address, int32_t freq, int32_t power);

// One tick of a receive task: starts the receiver once settled, queries the
// statistics after each gap, and ends the waits that last too long ("RX oper
// timed out", "rssi fetch timed out" with the stop, "stop rssi timed out").
// request holds the text last sent (capacity bytes).
void rxTaskTick(RunnerHead* head, char* request, size_t capacity, int32_t freq, const RxTimings* timings);

// Prepares the failure and stops the receiver.
void failRxTask(RunnerHead* head, int32_t code, const char* text);
// Stops the receiver; the outcome prepared before waits for the device's
// confirmation.
void stopRx(RunnerHead* head);

// What a statistics answer is.
enum RxAnswer : int32_t {
  RX_ANSWER_UNREADABLE,  // no test operation answer at all
  RX_ANSWER_REFUSED,     // "ERROR:..." (answer->error holds the device's text)
  RX_ANSWER_UNKNOWN,     // a value that is not the six statistics (answer->json)
  RX_ANSWER_READING,     // *observe holds them
};
RxAnswer readRxStatistics(const char* text, TestResponse* answer, RxObserve* observe);

// A reading the task cannot use: logged; the task waits for the next one,
// or fails once more than limit of them came (code -14).
void onUnusableRxReading(RunnerHead* head, int32_t* unusable, int32_t limit, const char* json);

// The cable check of a usable reading: the chosen path ('A' or 'B') must not
// read less than the other, else the cables are crossed and the task fails
// with crossedCode. True when the reading passes; *reading is then the
// chosen path's RSSI.
bool checkRxCables(RunnerHead* head, const RxObserve* observe, int32_t path, int32_t crossedCode, const char* json,
                   int32_t* reading);
