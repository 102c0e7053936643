// clock.cpp -- see clock.h.
#include "clock.h"

#include <ctime>

namespace bench {

// Reads CLOCK_MONOTONIC, which never fails on Linux.
int64_t NowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// NowNanos() in seconds.
double NowSeconds() { return static_cast<double>(NowNanos()) / 1e9; }

}  // namespace bench
