// loop.cpp -- the transfer loop: one unit of work per message.
//
// Each pass gets one message, puts it to every output queue, and commits
// the whole or, after a failed put, backs the whole out, so a message is
// never half copied.  With MessagesPerCommit the unit of work holds a
// batch of whole messages instead (transfer/batch.cpp).  The loop ends at
// the first non-zero result.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "transfer/optional.h"
#include "transfer/transfer.h"
#include "transfer/wait_interval.h"

namespace {

// The largest GetBufferSize whose buffer (one byte more) can still be
// sized in a signed 32-bit count.
constexpr int32_t kLargestBufferSize = INT32_MAX - 1;

// Checks the settings the loop cannot work with.  A GetBufferSize below 1
// or above kLargestBufferSize is refused (ERROR, false): the buffer size
// would overflow, or no message with a body could ever be got.  A TimeOut
// too long for one get is only bounded (WARNING), since waiting as long as
// a get can is what such a setting asks for.  Then the optional keys are
// checked.
bool CheckTransferSettings(void) {
  if (KRQ_Global.GetBufferSize < 1 ||
      KRQ_Global.GetBufferSize > kLargestBufferSize) {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: GetBufferSize %d is not a usable message "
                  "buffer size (1 to %d bytes)! ***",
                  KRQ_Global.GetBufferSize, kLargestBufferSize);
    LogItOrStdout(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  // A destructive run with no output queue would commit every get without
  // a single copy and so throw the input queue away; refuse it, leaving
  // every message where it is.  Browse mode with no queue only browses.
  if (KRQ_Global.DestructiveGet[0] == 'Y' && KRQ_Global.OutputQCount == 0) {
    LogItOrStdout(LOG_ERROR, __LINE__,
                  "*** Fatal Error: No output queue to copy to; "
                  "DestructiveGet=Y would discard every message! ***");
    return false;
  }
  if (KRQ_Global.TimeOut > kLongestTimeOut) {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "TimeOut %d is longer than one get can wait; each get "
                  "waits %d milliseconds.",
                  KRQ_Global.TimeOut, WaitIntervalFor(KRQ_Global.TimeOut));
    LogIt(LOG_WARNING, __LINE__, KRQ_Global.MsgText);
  }
  return CheckOptionalSettings();
}

}  // namespace

// Contract in optional.h.  The unit of work of a message whose puts all
// succeeded is already committed when the loop gets here; only a batch can
// still be held.
int32_t StopOnSignal(void) {
  const int32_t signalNumber = StopSignal();
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "%s received - time to go.",
                signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  if (KRQ_Global.BatchCount > 0) {
    const int32_t result = CommitBatch();
    if (result != 0) return result;
  }
  return KRQ_STOPPED;
}

// Allocates the message buffer (GetBufferSize + 1 bytes, owned by the
// control block and freed by Terminate) and transfers messages until a step
// reports a non-zero result, which it returns: 5 after a quit message, 2033
// when the wait ran out, 6 after MaxMessages messages copied, 7 after
// SIGTERM or SIGINT (checked between units of work and during a wait),
// another
// reason code on a failure, 12 when the settings are unusable or the
// buffer cannot be allocated.  Never 0.
int32_t ProcessMessages(void) {
  if (!CheckTransferSettings()) return KRQ_FAILURE;

  KRQ_Global.MsgBuffer = static_cast<MQBYTE*>(
      std::malloc(static_cast<size_t>(KRQ_Global.GetBufferSize) + 1));
  if (KRQ_Global.MsgBuffer == nullptr) {
    LogIt(LOG_ERROR, __LINE__,
          "*** Fatal Error: Cannot allocate MQGET message buffer memory! ***");
    return KRQ_FAILURE;
  }
  std::memset(KRQ_Global.MsgBuffer, 0,
              static_cast<size_t>(KRQ_Global.GetBufferSize));
  StartOptionalTransfer();

  int32_t result = StopSignal() != 0 ? StopOnSignal() : ReadMessage();
  while (result == 0) {
    result = PutMessage();
    if (result != 0) {
      // The put's reason ends the run; the back-out's own outcome is only
      // logged.
      BackOutAfterFailedPut();
    } else {
      // Commits the message, or adds it to the batch (MessagesPerCommit).
      result = EndCopiedMessage();
    }
    if (result == 0) {
      result = StopSignal() != 0 ? StopOnSignal() : ReadMessage();
    }
  }
  return result;
}
