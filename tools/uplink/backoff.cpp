// Capped exponential backoff with jitter (see backoff.h).
#include "backoff.h"

namespace uplink {

int64_t nextBackoffMs(Backoff* backoff, uint32_t r) {
  int64_t step = backoff->stepMs;
  int64_t half = step / 2;
  int64_t wait = half + static_cast<int64_t>(r % static_cast<uint32_t>(step - half + 1));
  backoff->stepMs = step * 2 > kBackoffCapMs ? kBackoffCapMs : step * 2;
  return wait;
}

}  // namespace uplink
