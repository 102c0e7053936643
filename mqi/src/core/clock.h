// clock.h -- the wall clock used for expiry.
#ifndef MQI_SRC_CLOCK_H
#define MQI_SRC_CLOCK_H

#include <cstdint>

namespace mqi {

// Wall-clock milliseconds since the epoch.
int64_t NowMs();
// Milliseconds of a clock that never jumps (CLOCK_MONOTONIC), for
// measuring waits.
int64_t MonotonicMs();

}  // namespace mqi

#endif  // MQI_SRC_CLOCK_H
