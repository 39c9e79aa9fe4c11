// The unit's rows in the results store (see store_writer.h).
#include "store_writer.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

namespace station {

namespace {

// How many finished steps may wait for the writing thread before the runner
// waits for it: a store that is slower than the engine costs time, never
// unbounded memory.
constexpr size_t kMostQueuedSteps = 1024;
// How long the steps behind a group's first one may take to join it. A
// crash loses at most these last milliseconds of finished steps, whole.
constexpr std::chrono::milliseconds kGatherTime{2};

}  // namespace

StoreWriter::~StoreWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StoreWriter::report(const char* what) {
  fprintf(stderr, "quorin-station: %s not recorded - %s\n", what, store_->error);
}

bool StoreWriter::begin(const UnitIdentity& unit, int64_t startedMs) {
  if (!isResultsStoreOpen(store_)) return false;
  // A writer that recorded a unit before takes the next one once the steps
  // of the last are written; meanwhile this thread holds the connection.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [&] { return queued_.empty() && !writing_; });
    writing_ = true;
  }
  UnitRecord record{unit.sn.c_str(),
                    unit.station.c_str(),
                    unit.sequence.c_str(),
                    unit.sequenceVersion.c_str(),
                    unit.sequenceSha256.c_str(),
                    unit.oper.c_str(),
                    startedMs};
  int64_t id = 0;
  bool begun = beginUnitRecord(store_, &record, &id) == RESULTS_OK;
  if (!begun) report("unit");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unitId_ = begun ? id : 0;
    writing_ = false;
  }
  work_.notify_one();
  if (begun && !thread_.joinable()) {
    // The thread starts with every signal blocked: a stop signal belongs to
    // the thread that waits for the engine, where it cuts the wait short.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread(&StoreWriter::writeLoop, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return begun;
}

void StoreWriter::stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) {
  (void)step;
  if (unitId_ == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [&] { return queued_.size() < kMostQueuedSteps; });
  queued_.push_back(attempts);
  // A thread that is gathering a group is not woken for every step.
  bool wake = idle_ || queued_.size() >= kMostQueuedSteps;
  lock.unlock();
  if (wake) work_.notify_one();
}

void StoreWriter::unitEnded(const UnitResult& result) {
  if (unitId_ == 0) return;
  std::vector<Attempts> rest;
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [&] { return !writing_; });
  writing_ = true;
  rest.swap(queued_);
  lock.unlock();
  writeSteps(rest);
  // Written after its steps' commit: a verdict never stands without them.
  writeVerdict(result);
  lock.lock();
  writing_ = false;
  lock.unlock();
  work_.notify_one();
}

void StoreWriter::writeLoop() {
  std::vector<Attempts> group;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return (!queued_.empty() || stopping_) && !writing_; });
    idle_ = false;
    if (queued_.empty()) return;  // stopping, and all is written
    // The end of the writer cuts the gathering short, and the end of the
    // unit takes the group over: the run is waiting for them.
    work_.wait_for(lock, kGatherTime, [&] { return stopping_ || writing_ || queued_.size() >= kMostQueuedSteps; });
    if (writing_) continue;
    group.swap(queued_);
    writing_ = true;
    lock.unlock();
    written_.notify_all();  // room in the queue again
    writeSteps(group);
    group.clear();
    lock.lock();
    writing_ = false;
    written_.notify_all();
  }
}

void StoreWriter::toRecords(const std::vector<Attempts>& steps) {
  values_.clear();
  attempts_.clear();
  groups_.clear();
  // The values first, all of them: the attempts point into values_, which
  // must not move once they do.
  for (const Attempts& step : steps) {
    for (const AttemptResult& a : step) {
      for (const ValueResult& v : a.values) {
        values_.push_back(UnitValueRecord{v.name.c_str(), v.value, v.hasUnit ? v.unit.c_str() : nullptr, v.hasLow,
                                          v.low, v.hasHigh, v.high, v.pass});
      }
    }
  }
  size_t value = 0;
  for (const Attempts& step : steps) {
    for (const AttemptResult& a : step) {
      attempts_.push_back(UnitStepRecord{phaseName(a.phase), a.index, a.name.c_str(), a.request.c_str(),
                                         a.hasReply ? a.reply.c_str() : nullptr, outcomeName(a.outcome),
                                         a.reason.c_str(), a.attempt, a.startedMs, a.endedMs, a.session.c_str(),
                                         values_.data() + value, static_cast<int32_t>(a.values.size())});
      value += a.values.size();
    }
  }
  size_t attempt = 0;
  for (const Attempts& step : steps) {
    groups_.push_back(UnitStepGroup{attempts_.data() + attempt, static_cast<int32_t>(step.size())});
    attempt += step.size();
  }
}

void StoreWriter::writeSteps(const std::vector<Attempts>& steps) {
  if (steps.empty()) return;
  toRecords(steps);
  if (recordUnitSteps(store_, unitId_, groups_.data(), static_cast<int32_t>(groups_.size())) == RESULTS_OK) return;
  if (groups_.size() == 1) return report("step");
  // One step that cannot be stored must not take the others of its group
  // with it: each on its own again, and only the failing ones are lost.
  for (const UnitStepGroup& group : groups_) {
    if (recordUnitSteps(store_, unitId_, &group, 1) != RESULTS_OK) report("step");
  }
}

void StoreWriter::writeVerdict(const UnitResult& result) {
  if (finishUnitRecord(store_, unitId_, result.endedMs, verdictName(result.verdict),
                       result.hasFailedStep ? result.failedStep.c_str() : nullptr,
                       result.hasFailedStep ? result.reason.c_str() : nullptr) != RESULTS_OK) {
    report("verdict");
  }
}

}  // namespace station
