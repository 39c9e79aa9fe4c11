// The prune's check against the shipping marks (see prune_guard.h).
#include "prune_guard.h"

#include "records/results_store.h"

bool hasUnshippedRows(sqlite3* db, bool fleetConfigured, int64_t beforeMs, WaitingRows* rows, std::string* error) {
  *rows = WaitingRows{};
  ShippingMarks marks{};
  char text[256] = "";
  if (readShippingMarks(db, &marks, text, sizeof(text)) != RESULTS_OK) {
    *error = text;
    return false;
  }
  // A store with no shipping mark, on a station whose configuration names no fleet database, has
  // nothing waiting, so the prune may go ahead.
  if (!marks.present && !fleetConfigured) return false;
  // The rows started before beforeMs are counted against the marks' task and unit ids; on failure
  // *rows is zeroed again.
  if (countWaitingRows(db, marks.taskId, marks.unitId, beforeMs, rows, text, sizeof(text)) != RESULTS_OK) {
    *error = text;
    *rows = WaitingRows{};
    return false;
  }
  return rows->tasks + rows->units > 0;
}
