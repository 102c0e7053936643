// unit_of_work.cpp -- the two ends of a message's unit of work.
//
// The unit of work on Hcon holds the puts of the current message and, in
// destructive mode, the get that took it off the input queue.  Commit and
// back-out each make one call and log it; what follows from a failed
// commit is the caller's choice, while a failed back-out is retried here
// (backout_retry.cpp), since the work it leaves open must never be
// committed.
#include <cstdio>

#include "krq/krq.h"
#include "log/log.h"
#include "transfer/transfer.h"

namespace {

// Logs the outcome of a commit or back-out named callText ("MQCmit" or
// "MQBack"): a success only when PerformLogging is Y, a failure (a warning
// included) always, followed by the severe-error line.  Returns reason.
int32_t LogUnitOfWorkOutcome(const char* callText, MQLONG compCode,
                             MQLONG reason) {
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "%s CC=%d RC=%d", callText, compCode, reason);
  if (compCode == MQCC_OK) {
    if (KRQ_Global.PerformLogging[0] == 'Y') {
      LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    }
    return reason;
  }
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  LogIt(LOG_ERROR, __LINE__, "*** Severe Error committing the messages. ***");
  return reason;
}

}  // namespace

// Commits the unit of work on Hcon.  Returns the reason code, 0 on success.
int32_t CommitMessages(void) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQCMIT(KRQ_Global.Hcon, &compCode, &reason);
  return LogUnitOfWorkOutcome("MQCmit", compCode, reason);
}

// Backs out the unit of work on Hcon; a failed back-out is retried, and
// when it keeps failing BackOutFailed is set (RetryBackOut).  Returns the
// reason code of the last attempt, 0 on success.
int32_t BackOutMessages(void) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQBACK(KRQ_Global.Hcon, &compCode, &reason);
  const int32_t result = LogUnitOfWorkOutcome("MQBack", compCode, reason);
  if (compCode == MQCC_OK) return result;
  return RetryBackOut(reason);
}
