// The unit's rows in the results store (see store_writer.h).
#include "store_writer.h"

#include <cstdio>

#include "records/unit_records.h"

namespace station {

void StoreWriter::report(const char* what) {
  fprintf(stderr, "quorin-station: %s not recorded - %s\n", what, store_->error);
}

bool StoreWriter::begin(const UnitIdentity& unit, int64_t startedMs) {
  if (!isResultsStoreOpen(store_)) return false;
  UnitRecord record{unit.sn.c_str(),
                    unit.station.c_str(),
                    unit.sequence.c_str(),
                    unit.sequenceVersion.c_str(),
                    unit.sequenceSha256.c_str(),
                    unit.oper.c_str(),
                    startedMs};
  if (beginUnitRecord(store_, &record, &unitId_) != RESULTS_OK) {
    report("unit");
    unitId_ = 0;
    return false;
  }
  return true;
}

void StoreWriter::stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) {
  if (unitId_ == 0) return;
  std::vector<std::vector<UnitValueRecord>> values(attempts.size());
  std::vector<UnitStepRecord> records;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const AttemptResult& a = attempts[i];
    for (const ValueResult& v : a.values) {
      values[i].push_back(UnitValueRecord{v.name.c_str(), v.value, v.hasUnit ? v.unit.c_str() : nullptr, v.hasLow,
                                          v.low, v.hasHigh, v.high, v.pass});
    }
    records.push_back(UnitStepRecord{phaseName(a.phase), a.index, a.name.c_str(), a.request.c_str(),
                                     a.hasReply ? a.reply.c_str() : nullptr, outcomeName(a.outcome), a.reason.c_str(),
                                     a.attempt, a.startedMs, a.endedMs, a.session.c_str(), values[i].data(),
                                     static_cast<int32_t>(values[i].size())});
  }
  (void)step;
  if (recordUnitStep(store_, unitId_, records.data(), static_cast<int32_t>(records.size())) != RESULTS_OK) {
    report("step");
  }
}

void StoreWriter::unitEnded(const UnitResult& result) {
  if (unitId_ == 0) return;
  if (finishUnitRecord(store_, unitId_, result.endedMs, verdictName(result.verdict),
                       result.hasFailedStep ? result.failedStep.c_str() : nullptr,
                       result.hasFailedStep ? result.reason.c_str() : nullptr) != RESULTS_OK) {
    report("verdict");
  }
}

}  // namespace station
