// set_aside.cpp -- moving a message that can never be copied to the
// backout queue (BackoutQName, BackoutThreshold).
//
// A message too long for the buffer (2080), one that cannot be converted
// (2110), or one backed out BackoutThreshold times already would stop
// every later run at the same place.  It is moved whole to the backout
// queue instead: its body as it is stored (got again, without conversion,
// with a buffer of the length the queue manager reported, when it was too
// long), its descriptor and all its context, in the unit of work that is
// open, which is then committed.  When the move fails the unit of work is
// backed out, so the message is back where it was, and the run ends.
// Browsing moves nothing: the message is logged and skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"
#include "transfer/optional.h"
#include "transfer/transfer.h"

namespace {

// How many times a too-long message is got again when its length keeps
// changing under the get (its stored length may exceed the converted one
// first reported).
constexpr int kWholeGetTries = 3;

// The body of the message being moved: the message buffer, or a block of
// its own for a message longer than the buffer.
struct Body {
  MQBYTE* data;
  MQLONG length;
  MQBYTE* owned;  // freed by the mover when not null
};

// The MsgId of msgDesc as 48 hexadecimal digits in text (49 characters).
void MsgIdText(const MQMD* msgDesc, char* text) {
  for (size_t i = 0; i < sizeof msgDesc->MsgId; ++i) {
    std::snprintf(text + 2 * i, 3, "%02X", msgDesc->MsgId[i]);
  }
}

// Why the message is set aside, as text for its log record.
void ReasonText(const MQMD* msgDesc, MQLONG reason, char* text, size_t size) {
  if (reason == MQRC_TRUNCATED_MSG_FAILED) {
    std::snprintf(text, size, "%d bytes, longer than GetBufferSize (RC=%d)",
                  KRQ_Global.DataLength, reason);
  } else if (reason == MQRC_FORMAT_ERROR) {
    std::snprintf(text, size, "it cannot be converted (RC=%d)", reason);
  } else {
    std::snprintf(text, size, "BackoutCount %d reached BackoutThreshold %d",
                  msgDesc->BackoutCount, KRQ_Global.BackoutThreshold);
  }
}

// Formats "Message <MsgId> <what>" into MsgText and logs it at level.
void LogMessageRecord(int32_t level, const MQMD* msgDesc, const char* what) {
  char id[2 * MQ_MSG_ID_LENGTH + 1];
  MsgIdText(msgDesc, id);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Message %s %s", id, what);
  LogIt(level, __LINE__, KRQ_Global.MsgText);
}

// A browsed message too long for the buffer leaves the browse cursor
// where it was; browsing it again with truncation accepted, matching its
// identifiers and without waiting, moves the cursor onto it, so that the
// next browse passes it over.
void PassOverBrowsed(MQMD* msgDesc) {
  MQGMO getOptions = MQGMO_DEFAULT;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  getOptions.Options = MQGMO_BROWSE_NEXT + MQGMO_ACCEPT_TRUNCATED_MSG +
                       MQGMO_FAIL_IF_QUIESCING;
  MQLONG length = 0;
  MQGET(KRQ_Global.Hcon, KRQ_Global.InputHobj, msgDesc, &getOptions,
        KRQ_Global.GetBufferSize, KRQ_Global.MsgBuffer, &length, &compCode,
        &reason);
}

// Gets the too-long message of msgDesc whole into a block of its own,
// under syncpoint, without conversion or wait, matching its identifiers.
// Returns 0 with *body set, or the reason of the get that failed (logged).
int32_t GetWhole(MQMD* msgDesc, Body* body) {
  MQLONG length = KRQ_Global.DataLength;
  for (int attempt = 0; attempt < kWholeGetTries; ++attempt) {
    MQGMO getOptions = MQGMO_DEFAULT;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    getOptions.Options = MQGMO_SYNCPOINT + MQGMO_FAIL_IF_QUIESCING;
    MQBYTE* block = static_cast<MQBYTE*>(
        std::malloc(static_cast<size_t>(length > 0 ? length : 1)));
    if (block == nullptr) {
      LogIt(LOG_ERROR, __LINE__,
            "*** Fatal Error: Cannot allocate memory for the message to move! "
            "***");
      return KRQ_FAILURE;
    }
    MQLONG got = 0;
    MQGET(KRQ_Global.Hcon, KRQ_Global.InputHobj, msgDesc, &getOptions, length,
          block, &got, &compCode, &reason);
    if (compCode == MQCC_OK) {
      *body = Body{block, got, block};
      return 0;
    }
    std::free(block);
    char name[kNameTextSize];
    NameText(KRQ_Global.InputQName, name);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "MQGet  CC=%d RC=%d for %s", compCode, reason, name);
    if (reason != MQRC_TRUNCATED_MSG_FAILED || got <= length) {
      LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
      LogIt(LOG_ERROR, __LINE__, "*** Severe Error accessing the queue. ***");
      return reason;
    }
    length = got;
  }
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  LogIt(LOG_ERROR, __LINE__, "*** Severe Error accessing the queue. ***");
  return MQRC_TRUNCATED_MSG_FAILED;
}

// Puts body with msgDesc and all the context saved on the input handle to
// the backout queue under syncpoint, logging as the fan-out does.  Returns
// the put's reason, 0 on success.
int32_t PutToBackoutQueue(const MQMD* msgDesc, const Body* body) {
  MQPMO putOptions = MQPMO_DEFAULT;
  MQMD putDesc;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  std::memcpy(&putDesc, msgDesc, sizeof putDesc);
  putOptions.Options =
      MQPMO_SYNCPOINT + MQPMO_FAIL_IF_QUIESCING + MQPMO_PASS_ALL_CONTEXT;
  putOptions.Context = KRQ_Global.InputHobj;
  MQPUT(KRQ_Global.Hcon, KRQ_Global.BackoutHobj, &putDesc, &putOptions,
        body->length, body->data, &compCode, &reason);

  char name[kNameTextSize];
  NameText(KRQ_Global.BackoutQName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQPut  CC=%d RC=%d for %s", compCode, reason, name);
  if (compCode == MQCC_OK) {
    if (KRQ_Global.PerformLogging[0] == 'Y') {
      LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    }
    return reason;
  }
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  LogIt(LOG_ERROR, __LINE__, "*** Severe Error accessing the queue. ***");
  return reason == MQRC_NONE ? MQRC_UNEXPECTED_ERROR : reason;
}

// Moves the message: gets it whole when needed, puts it to the backout
// queue and commits.  When the get or the put fails, the unit of work is
// backed out with the batch it holds, so the message is back where it
// was.  Returns 0, or the reason of the call that failed.
int32_t MoveMessage(MQMD* msgDesc, MQLONG getReason) {
  Body body{KRQ_Global.MsgBuffer, KRQ_Global.DataLength, nullptr};
  int32_t result = 0;
  if (getReason == MQRC_TRUNCATED_MSG_FAILED) result = GetWhole(msgDesc, &body);
  if (result == 0) result = PutToBackoutQueue(msgDesc, &body);
  std::free(body.owned);
  if (result == 0) return CommitBatch();
  BackOutAfterFailedMove();
  return result;
}

}  // namespace

// Contract in optional.h.
bool SetsAsideFailedGet(MQLONG compCode, MQLONG reason) {
  return KRQ_Global.BackoutQName[0] != '\0' && compCode == MQCC_WARNING &&
         (reason == MQRC_TRUNCATED_MSG_FAILED || reason == MQRC_FORMAT_ERROR);
}

// Contract in optional.h.
bool ReachedBackoutThreshold(const MQMD* msgDesc) {
  return KRQ_Global.BackoutThreshold > 0 &&
         msgDesc->BackoutCount >= KRQ_Global.BackoutThreshold;
}

// Contract in optional.h.
int32_t SetAsideMessage(MQMD* msgDesc, MQLONG reason) {
  char why[160];
  char what[400];
  char name[kNameTextSize];
  ReasonText(msgDesc, reason, why, sizeof why);
  NameText(KRQ_Global.BackoutQName, name);

  if (KRQ_Global.DestructiveGet[0] != 'Y') {
    if (reason == MQRC_TRUNCATED_MSG_FAILED) PassOverBrowsed(msgDesc);
    std::snprintf(what, sizeof what, "skipped in browse mode, not moved: %s.",
                  why);
    LogMessageRecord(LOG_WARNING, msgDesc, what);
    KRQ_Global.MessagesMoved++;
    return KRQ_NEXT_MESSAGE;
  }

  const int32_t result = MoveMessage(msgDesc, reason);
  if (result == 0) {
    std::snprintf(what, sizeof what, "moved to %s: %s.", name, why);
    LogMessageRecord(LOG_WARNING, msgDesc, what);
    KRQ_Global.MessagesMoved++;
    return KRQ_NEXT_MESSAGE;
  }
  std::snprintf(what, sizeof what,
                "could not be moved to %s (%s); it stays on the input queue.",
                name, why);
  LogMessageRecord(LOG_ERROR, msgDesc, what);
  return result;
}
