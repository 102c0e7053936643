// wait_interval.h -- the wait of one get, from the TimeOut setting.
#ifndef KRQ_TRANSFER_WAIT_INTERVAL_H
#define KRQ_TRANSFER_WAIT_INTERVAL_H

#include <cstdint>

#include "mqi.h"

// The longest TimeOut, in seconds, whose wait in milliseconds fits a
// signed 32-bit WaitInterval.
constexpr int32_t kLongestTimeOut = INT32_MAX / 1000;

// WaitInterval for a TimeOut in seconds: MQWI_UNLIMITED for 0, otherwise
// timeOut * 1000 milliseconds, bounded to the signed 32-bit range so that a
// huge TimeOut waits as long as one get can instead of overflowing.
MQLONG WaitIntervalFor(int32_t timeOut);

#endif  // KRQ_TRANSFER_WAIT_INTERVAL_H
