// The read side of the station's JSON API: unit lists, travellers, yield
// and the I-MR chart of a value, computed from the results store with the
// statistics of records/unit_stats (the same numbers quorin-results
// prints). Each call takes the query parameters as the HTTP edge parsed
// them and returns the status and body to send, so the rules are tested
// without a server.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>

#include "sequence.h"

namespace station {

using QueryParams = std::multimap<std::string, std::string>;

struct ApiReply {
  int status = 200;
  std::string body;  // JSON; empty for 204
};

ApiReply errorReply(int status, const std::string& message);

// GET /api/units?sn=&verdict=&station=&limit=
ApiReply unitsReply(sqlite3* db, const QueryParams& params);
// GET /api/units/ID (idText as it came in the path)
ApiReply unitReply(sqlite3* db, const std::string& idText);
// GET /api/yield?by=day|station|sequence|step&since=&until=&sequence=&station=
ApiReply yieldReply(sqlite3* db, const QueryParams& params);
// GET /api/spc?value=NAME&sequence=&station=&since=&until=; the served
// sequence names the values it measures and their limits.
ApiReply spcReply(sqlite3* db, const Sequence& served, const QueryParams& params);
// GET /api/stations?since=&until=&sequence=: the stations with finished
// units, their unit count and latest start.
ApiReply stationsReply(sqlite3* db, const QueryParams& params);
// GET /api/values?since=&until=&sequence=&station=: the names of the values
// measured, in the order their steps run.
ApiReply valuesReply(sqlite3* db, const QueryParams& params);
// GET /api/compare?value=NAME&since=&until=&sequence=&station=: the value
// per station (n, mean, sigma, Cpk against the limits recorded with the
// station's latest point) and over all of them, by the same I-MR
// statistics as /api/spc.
ApiReply compareReply(sqlite3* db, const QueryParams& params);

}  // namespace station
