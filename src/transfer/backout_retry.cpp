// backout_retry.cpp -- what follows a back-out that failed.
//
// A unit of work that could not be backed out is still open, and the
// disconnect at shutdown would commit it: the get from the input queue
// together with only the puts that worked, a message half copied.  So a
// failed back-out is retried for a few seconds (a lock held by another
// process or a full disk may clear by then), and when it still fails the
// run is marked so that shutdown ends without that disconnect; the queue
// manager then backs the work out as it does for any connection whose
// process ended.
#include <time.h>

#include <cstdio>

#include "krq/krq.h"
#include "log/log.h"
#include "transfer/transfer.h"

namespace {

// How long a failed back-out is retried, and the pause before each retry.
constexpr int32_t kRetrySeconds = 5;
constexpr long kRetryPauseMilliseconds = 250;

// Seconds on a clock that never jumps, for the retry deadline.
double MonotonicSeconds(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// Sleeps for the pause between two back-out attempts.
void PauseBeforeRetry(void) {
  timespec pause{};
  pause.tv_sec = kRetryPauseMilliseconds / 1000;
  pause.tv_nsec = (kRetryPauseMilliseconds % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// True for the reasons after which the connection no longer exists: the
// queue manager has ended it and backed its work out, so no call on it can
// help and no disconnect can commit anything.
bool ConnectionIsGone(MQLONG reason) {
  return reason == MQRC_CONNECTION_BROKEN || reason == MQRC_HCONN_ERROR;
}

// Marks the run so that shutdown does not disconnect, and says so.
// attempts counts the retries made; compCode and reason are the last
// attempt's.
void GiveUpBackOut(int32_t attempts, MQLONG compCode, MQLONG reason) {
  KRQ_Global.BackOutFailed = 1;
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Back-out failed (last MQBack CC=%d RC=%d after %d "
                "retries); KRQ will end without MQDisc, which would commit "
                "the unit of work, so that the queue manager backs it out.",
                compCode, reason, attempts);
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
}

}  // namespace

// Retries the back-out on Hcon after a first attempt that failed with
// reason: every kRetryPauseMilliseconds until it succeeds or kRetrySeconds
// have passed, not at all when the connection is gone.  A success is
// logged at INFO whatever PerformLogging says (it follows a logged
// failure); a final failure sets BackOutFailed and is logged at ERROR.
// Returns the reason of the last attempt, 0 when a retry succeeded.
int32_t RetryBackOut(MQLONG reason) {
  MQLONG compCode = MQCC_FAILED;
  int32_t attempts = 0;
  if (ConnectionIsGone(reason)) {
    GiveUpBackOut(attempts, compCode, reason);
    return reason;
  }
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Retrying the back-out for up to %d seconds.", kRetrySeconds);
  LogIt(LOG_WARNING, __LINE__, KRQ_Global.MsgText);

  const double deadline = MonotonicSeconds() + kRetrySeconds;
  do {
    PauseBeforeRetry();
    attempts++;
    MQBACK(KRQ_Global.Hcon, &compCode, &reason);
    if (compCode == MQCC_OK) {
      std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                    "MQBack CC=%d RC=%d on retry %d: the unit of work is "
                    "backed out.",
                    compCode, reason, attempts);
      LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
      return reason;
    }
  } while (!ConnectionIsGone(reason) && MonotonicSeconds() < deadline);

  GiveUpBackOut(attempts, compCode, reason);
  return reason;
}
