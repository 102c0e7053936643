// memory_size.cpp -- heap block sizes in whole kilobytes.
#include <cstdint>

#include "config/config.h"

// Returns the smallest multiple of 1024 that is not below byteCount: 0 for
// 0, 1024 for 1 to 1024, 2048 for 1025.  Returns -1 when byteCount is
// negative or the rounded size does not fit in a signed 32-bit integer, so
// that the caller can treat the size as one that cannot be allocated.
int32_t CalculateMemorySize(int32_t byteCount) {
  constexpr int64_t kUnit = 1024;
  if (byteCount < 0) return -1;
  int64_t rounded = (byteCount + kUnit - 1) / kUnit * kUnit;
  if (rounded > INT32_MAX) return -1;
  return static_cast<int32_t>(rounded);
}
