// The uplink's wait between attempts while the central database is away:
// 1 s doubling to 60 s, each wait drawn between half of its step and the
// whole step, so that a line's stations coming back together after an
// outage do not all knock at once.
#pragma once

#include <cstdint>

namespace uplink {

constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffCapMs = 60000;

struct Backoff {
  int64_t stepMs = kBackoffFirstMs;
};

// The next wait for a random number r, and the step doubled (capped).
int64_t nextBackoffMs(Backoff* backoff, uint32_t r);
inline void resetBackoff(Backoff* backoff) { backoff->stepMs = kBackoffFirstMs; }

}  // namespace uplink
