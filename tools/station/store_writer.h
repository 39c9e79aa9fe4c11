// Records a unit run in the results store: the unit row when the run
// starts, its finished steps as they come, the verdict at the end. A failed
// write costs one line on stderr; the run goes on (the engine's answers do
// not depend on it).
//
// The writes happen on a thread of the writer's own, so the runner's next
// request goes out while a step is being committed: stepEnded only queues a
// copy of the step. The thread commits every step queued so far in one
// transaction (a group commit of whole steps), so a crash at any moment
// leaves each step whole or absent. After the first step of a group it
// lets the quick steps behind it join for a few milliseconds: on a loaded
// machine a commit per quick step costs the runner and the engine CPU time
// that one commit per group does not.
// unitEnded waits for a group that is being written, then writes what is
// still queued and the verdict itself (the run would only wait for the
// thread there) and returns once all of it is committed: the verdict never
// lands before a step of its unit, and a run that has ended has nothing
// left in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/results_store.h"
#include "records/unit_records.h"
#include "unit_runner.h"

namespace station {

struct UnitIdentity {
  std::string sn;
  std::string station;
  std::string sequence;
  std::string sequenceVersion;
  std::string sequenceSha256;
  std::string oper;
};

class StoreWriter : public RunObserver {
 public:
  // store may be closed: then nothing is written. Once begin succeeded, the
  // writer's thread owns the store's connection until unitEnded returns or
  // the writer is destroyed; the caller must not use it meanwhile.
  explicit StoreWriter(ResultsStore* store) : store_(store) {}
  // Commits what is still queued, then stops the thread.
  ~StoreWriter() override;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Opens the unit's row; false when it could not be written. A writer may
  // record one unit after another: begin waits until the last one's steps
  // are written.
  bool begin(const UnitIdentity& unit, int64_t startedMs);
  int64_t unitId() const { return unitId_; }
  void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) override;
  void unitEnded(const UnitResult& result) override;

 private:
  using Attempts = std::vector<AttemptResult>;

  void writeLoop();
  // Fills the record buffers below from the steps; they point into steps.
  void toRecords(const std::vector<Attempts>& steps);
  void writeSteps(const std::vector<Attempts>& steps);
  void writeVerdict(const UnitResult& result);
  void report(const char* what);

  ResultsStore* store_;
  int64_t unitId_ = 0;

  // Shared with the writing thread, under mutex_. The thread waits on
  // work_; the run waits on written_ (room in the queue, no group being
  // written).
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable written_;
  std::vector<Attempts> queued_;
  bool idle_ = false;     // the thread waits for a first step
  bool writing_ = false;  // a group is being written (by either thread)
  bool stopping_ = false;
  std::thread thread_;

  // The store's view of the group being written, kept from group to group
  // so that a group costs no allocation once they have grown; used only by
  // the thread that holds writing_.
  std::vector<UnitValueRecord> values_;
  std::vector<UnitStepRecord> attempts_;
  std::vector<UnitStepGroup> groups_;
};

}  // namespace station
