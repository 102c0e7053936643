// clock.h -- monotonic time for benchmarks.
#ifndef KRQ_BENCH_CLOCK_H
#define KRQ_BENCH_CLOCK_H

#include <cstdint>

namespace bench {

// Nanoseconds of CLOCK_MONOTONIC.  The clock is the same in every process
// of the machine, so a stamp taken in one process can be compared with one
// taken in another.
int64_t NowNanos();

// Seconds of CLOCK_MONOTONIC, as a double.
double NowSeconds();

}  // namespace bench

#endif  // KRQ_BENCH_CLOCK_H
