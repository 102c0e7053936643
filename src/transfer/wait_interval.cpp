// wait_interval.cpp -- the wait of one get, from the TimeOut setting.
#include "transfer/wait_interval.h"

// Contract in wait_interval.h.  The product is formed in 64 bits, where it
// cannot overflow, and then bounded.
MQLONG WaitIntervalFor(int32_t timeOut) {
  if (timeOut == 0) return MQWI_UNLIMITED;
  const int64_t milliseconds = static_cast<int64_t>(timeOut) * 1000;
  if (milliseconds > INT32_MAX) return INT32_MAX;
  if (milliseconds < INT32_MIN) return INT32_MIN;
  return static_cast<MQLONG>(milliseconds);
}
