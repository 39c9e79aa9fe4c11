// Records a unit run in the results store: the unit row when the run
// starts, each step (all its attempts and their values) in one transaction
// when it ends, the verdict at the end. A failed write costs one line on
// stderr; the run goes on (the engine's answers do not depend on it).
#pragma once

#include <cstdint>
#include <string>

#include "records/results_store.h"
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
  // store may be closed: then nothing is written.
  explicit StoreWriter(ResultsStore* store) : store_(store) {}
  // Opens the unit's row; false when it could not be written.
  bool begin(const UnitIdentity& unit, int64_t startedMs);
  int64_t unitId() const { return unitId_; }
  void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) override;
  void unitEnded(const UnitResult& result) override;

 private:
  void report(const char* what);

  ResultsStore* store_;
  int64_t unitId_ = 0;
};

}  // namespace station
