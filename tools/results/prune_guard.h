// Pruning never loses a row the fleet database has not acknowledged: once
// a station ships (its store holds a shipping mark, or its configuration
// names "fleetDb"), the rows above the marks are kept unless forced.
#pragma once

#include <cstdint>
#include <string>

#include "records/shipping_marks.h"

struct sqlite3;

// True when some of the tasks and units started before beforeMs are not
// shipped yet; *rows counts them. False with *error set when the store
// cannot be read (and then *rows is zero).
bool hasUnshippedRows(sqlite3* db, bool fleetConfigured, int64_t beforeMs, WaitingRows* rows, std::string* error);
