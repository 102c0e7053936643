// reader.cpp -- getting the next message from the input queue.
//
// Destructive mode gets under syncpoint, so the message leaves the input
// queue only when its copies are committed; browse mode moves the browse
// cursor and leaves the queue as it is, except for a quit message, which is
// removed.  MsgDesc receives the descriptor of every get, failed ones
// included, because the puts take it from there.
#include <cstdio>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"
#include "transfer/optional.h"
#include "transfer/transfer.h"
#include "transfer/wait_interval.h"

namespace {

// Options of the get that reads the next message.
MQLONG ReadGetOptions(void) {
  MQLONG options = MQGMO_WAIT + MQGMO_FAIL_IF_QUIESCING;
  if (KRQ_Global.GetWithConvert[0] == 'Y') options += MQGMO_CONVERT;
  options += KRQ_Global.DestructiveGet[0] == 'Y' ? MQGMO_SYNCPOINT
                                                 : MQGMO_BROWSE_NEXT;
  return options;
}

// Formats the get record for compCode and reason into MsgText.
void FormatGetRecord(MQLONG compCode, MQLONG reason) {
  char name[kNameTextSize];
  NameText(KRQ_Global.InputQName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQGet  CC=%d RC=%d for %s", compCode, reason, name);
}

// Takes a browsed quit message off the input queue.  msgDesc still holds
// the MsgId and CorrelId of the browsed message, so with the default match
// options this get removes exactly that message, outside any unit of work
// and without waiting.  The outcome is only logged: the run ends either way.
void RemoveBrowsedQuitMessage(MQMD* msgDesc, MQGMO* getOptions) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;

  getOptions->Options = MQGMO_FAIL_IF_QUIESCING;
  getOptions->WaitInterval = 0;
  MQGET(KRQ_Global.Hcon, KRQ_Global.InputHobj, msgDesc, getOptions,
        KRQ_Global.GetBufferSize, KRQ_Global.MsgBuffer,
        &KRQ_Global.DataLength, &compCode, &reason);
  FormatGetRecord(compCode, reason);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
}

// Gets one message and settles what came: 0 for a message to put, 5 for
// a quit message, the reason of a get that ends the run, or
// KRQ_NEXT_MESSAGE when the get was settled without a message to put.
int32_t ReadOneMessage(void) {
  MQGMO getOptions = MQGMO_DEFAULT;
  MQMD msgDesc = MQMD_DEFAULT;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;

  getOptions.Options = ReadGetOptions();
  getOptions.WaitInterval = WaitIntervalFor(KRQ_Global.TimeOut);
  // Any message will do, whatever its identifiers.
  std::memset(msgDesc.MsgId, 0, sizeof msgDesc.MsgId);
  std::memset(msgDesc.CorrelId, 0, sizeof msgDesc.CorrelId);

  const int32_t ended =
      GetNextMessage(&msgDesc, &getOptions, &compCode, &reason);
  if (ended != 0) return ended;
  int32_t result = reason;
  std::memcpy(&KRQ_Global.MsgDesc, &msgDesc, sizeof msgDesc);
  FormatGetRecord(compCode, reason);

  if (compCode == MQCC_OK && reason == MQRC_NONE) {
    if (KRQ_Global.PerformLogging[0] == 'Y') {
      LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    }
  } else if (compCode != MQCC_OK && reason == MQRC_NO_MSG_AVAILABLE) {
    LogIt(LOG_WARNING, __LINE__, KRQ_Global.MsgText);
    return result;
  } else if (SetsAsideFailedGet(compCode, reason)) {
    LogIt(LOG_WARNING, __LINE__, KRQ_Global.MsgText);
    return SetAsideMessage(&msgDesc, reason);
  } else if (compCode == MQCC_WARNING && reason == MQRC_FORMAT_ERROR) {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    LogIt(LOG_WARNING, __LINE__, "Use GetWithConvert=N to avoid this error.");
    return SettleFailedGet(compCode, reason);
  } else {
    // Every other outcome, warnings included, is a failed get.
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    LogIt(LOG_ERROR, __LINE__, "*** Severe Error accessing the queue. ***");
    return SettleFailedGet(compCode, reason);
  }

  if (msgDesc.Feedback == MQFB_QUIT) {
    LogIt(LOG_INFO, __LINE__, "Quit message received - time to go.");
    if (KRQ_Global.DestructiveGet[0] != 'Y') {
      RemoveBrowsedQuitMessage(&msgDesc, &getOptions);
    }
    CommitForQuit();
    result = KRQ_QUIT;
  } else if (ReachedBackoutThreshold(&msgDesc)) {
    return SetAsideMessage(&msgDesc, MQRC_NONE);
  } else if (KRQ_Global.UseArchive[0] == 'Y') {
    Myfwrite(KRQ_Global.MsgBuffer, KRQ_Global.DataLength);
  }
  KRQ_Global.MessagesRead++;
  return result;
}

}  // namespace

// Gets the next message into MsgBuffer, waiting up to TimeOut seconds
// (0: without limit).  Returns 0 for a message to be put, 5 for a quit
// message (settled here: committed, or removed in browse mode), 2033 when
// nothing arrived, or the reason of a failed get, whose unit of work is
// backed out here.  Every message got is counted in MessagesRead.  A
// message set aside (BackoutQName) is settled here too, and the next one
// read in its place.
int32_t ReadMessage(void) {
  int32_t result = ReadOneMessage();
  while (result == KRQ_NEXT_MESSAGE) result = ReadOneMessage();
  return result;
}
