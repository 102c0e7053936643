// clock.cpp -- see clock.h.
#include "core/clock.h"

#include <chrono>

namespace mqi {

// Reads the system's clocks in whole milliseconds: a wall clock that can be set back, and a steady
// one.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace mqi
