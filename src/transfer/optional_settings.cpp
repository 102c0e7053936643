// optional_settings.cpp -- the values of the optional keys the transfer
// cannot work with, refused before any get.
//
// The integer lookup gives no negative value, so the only values out of
// range are a batch of no message and settings that contradict each
// other.  Each is refused with an ERROR record, as an unusable
// GetBufferSize is.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"
#include "transfer/optional.h"

// Contract in optional.h.  Refused: MessagesPerCommit set below 1 (a value
// that is not a number reads as 0); BackoutThreshold without a
// BackoutQName to move to; a BackoutQName that names the input queue,
// where a moved message would be met again and again.
bool CheckOptionalSettings(void) {
  if ((KRQ_Global.OptionalKeysSet & KRQ_KEY_MESSAGES_PER_COMMIT) != 0 &&
      KRQ_Global.MessagesPerCommit < 1) {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: MessagesPerCommit %d is not a usable "
                  "number of messages per commit (1 to %d)! ***",
                  KRQ_Global.MessagesPerCommit, INT32_MAX);
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  char backoutQ[kNameTextSize];
  NameText(KRQ_Global.BackoutQName, backoutQ);
  if (KRQ_Global.BackoutThreshold > 0 && backoutQ[0] == '\0') {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: BackoutThreshold %d needs a BackoutQName "
                  "to move messages to! ***",
                  KRQ_Global.BackoutThreshold);
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  char inputQ[kNameTextSize];
  NameText(KRQ_Global.InputQName, inputQ);
  if (backoutQ[0] != '\0' && std::strcmp(backoutQ, inputQ) == 0) {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: BackoutQName %s is the input queue! ***",
                  backoutQ);
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  return true;
}
