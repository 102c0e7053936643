// batch.cpp -- several messages in one unit of work (MessagesPerCommit),
// and the end of a run after MaxMessages copied.
//
// A batch is the messages copied since the last commit.  It is committed
// when full, before any get that would wait, on a quit message, and before
// every end of the run that leaves its work sound; a failed put backs the
// whole batch out.  A message taken into the batch by a get that failed
// (one that could not be converted) cannot be backed out alone, so the
// batch is backed out with it and copied again, ending just before it:
// the messages ahead of a bad one are not held back with it run after run.
// Every back-out goes through BackOutMessages, so a batch whose back-out
// fails for good ends the run without the disconnect that would commit it,
// as a single message does.
#include <cstdio>

#include "krq/krq.h"
#include "log/log.h"
#include "transfer/optional.h"
#include "transfer/transfer.h"

namespace {

// Logs "Batch of <count> messages <what>." ("1 message") at INFO.
void LogBatch(MQLONG count, const char* what) {
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Batch of %d %s %s.", count, count == 1 ? "message" : "messages",
                what);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
}

// True when the failed get (compCode, reason) took its message into the
// unit of work: a destructive get that ended with a warning other than
// "too long for the buffer".  A get that failed outright took nothing.
bool FailedGetTookMessage(MQLONG compCode, MQLONG reason) {
  return KRQ_Global.DestructiveGet[0] == 'Y' && compCode == MQCC_WARNING &&
         reason != MQRC_TRUNCATED_MSG_FAILED;
}

// Forgets the batch after its unit of work ended with a back-out: its
// messages are no longer copied.
void DropBatch(void) {
  KRQ_Global.MessagesCopied -= KRQ_Global.BatchCount;
  KRQ_Global.BatchCount = 0;
}

}  // namespace

// Contract in optional.h.
bool Batching(void) { return KRQ_Global.MessagesPerCommit > 1; }

// Contract in optional.h.
int32_t CommitBatch(void) {
  const MQLONG count = KRQ_Global.BatchCount;
  const int32_t result = CommitMessages();
  KRQ_Global.BatchCount = 0;
  KRQ_Global.BatchLimit = KRQ_Global.MessagesPerCommit;
  if (result == 0 && count > 0) LogBatch(count, "committed");
  return result;
}

// Contract in optional.h.
int32_t EndCopiedMessage(void) {
  KRQ_Global.MessagesCopied++;
  int32_t result = 0;
  if (!Batching()) {
    result = CommitMessages();
  } else if (++KRQ_Global.BatchCount >= KRQ_Global.BatchLimit) {
    result = CommitBatch();
  }
  if (result != 0 || KRQ_Global.MaxMessages <= 0 ||
      KRQ_Global.MessagesCopied < KRQ_Global.MaxMessages) {
    return result;
  }
  if (KRQ_Global.BatchCount > 0) result = CommitBatch();
  if (result != 0) return result;
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MaxMessages %d reached - time to go.", KRQ_Global.MaxMessages);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  return KRQ_MAX_MESSAGES;
}

// Contract in optional.h.  The back-out's own outcome is only logged: the
// put's reason ends the run.
void BackOutAfterFailedPut(void) {
  const MQLONG count = KRQ_Global.BatchCount + 1;
  if (BackOutMessages() == 0 && Batching()) LogBatch(count, "backed out");
  DropBatch();
}

// Contract in optional.h.
void BackOutAfterFailedMove(void) {
  const MQLONG count = KRQ_Global.BatchCount;
  if (BackOutMessages() == 0 && count > 0) LogBatch(count, "backed out");
  DropBatch();
}

// Contract in optional.h.  Without a batch this is the standard back-out.
int32_t SettleFailedGet(MQLONG compCode, MQLONG reason) {
  if (KRQ_Global.BatchCount == 0) {
    BackOutMessages();
    return reason;
  }
  if (FailedGetTookMessage(compCode, reason)) {
    const MQLONG count = KRQ_Global.BatchCount;
    const int32_t backOut = BackOutMessages();
    DropBatch();
    // A back-out that failed for good ends the run (BackOutFailed).
    if (backOut != 0) return reason;
    LogBatch(count, "backed out, to be copied again without the message that "
                    "could not be got");
    KRQ_Global.BatchLimit = count;
    return KRQ_NEXT_MESSAGE;
  }
  // The get took nothing: the batch is sound and is kept.
  CommitBatch();
  BackOutMessages();
  return reason;
}

// Contract in optional.h.  The commit's outcome is only logged: the quit
// message ends the run either way.
void CommitForQuit(void) {
  if (KRQ_Global.DestructiveGet[0] == 'Y' || KRQ_Global.BatchCount > 0) {
    CommitBatch();
  }
}
