// The line's records in the factory's PostgreSQL: the tables every station
// ships into, created and migrated forward by the uplink.
//
// Every shipped row carries the station id and its row id in the station's
// store (local_id); the pair is unique, so a row shipped twice lands once.
// quorin_marks holds, per station, the last task and unit id the database
// acknowledged: the one place that says what has arrived.
#pragma once

#include <string>

#include "pg_link.h"

namespace uplink {

constexpr int kCentralSchemaVersion = 1;

// Creates the schema or brings it up to kCentralSchemaVersion, under an
// advisory lock so that stations starting together do it once. False with
// error set; a database made by a newer uplink is refused.
bool ensureCentralSchema(PgConnection* conn, std::string* error);

}  // namespace uplink
