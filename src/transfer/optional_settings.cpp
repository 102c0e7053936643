// optional_settings.cpp -- the values of the optional keys the transfer
// cannot work with, refused before any get.
//
// Loading has already judged each integer value against its key's range
// (OptionalRefusal); what is left are settings that contradict each other.
// Each is refused with an ERROR record, as an unusable GetBufferSize is.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"
#include "transfer/optional.h"

// Contract in optional.h.  Refused: an integer value that is no number in
// its key's range (MessagesPerCommit=0, MaxRate=0.5); BackoutThreshold
// without a
// BackoutQName to move to; a BackoutQName that names the input queue,
// where a moved message would be met again and again.
bool CheckOptionalSettings(void) {
  if (KRQ_Global.OptionalRefusal[0] != '\0') {
    LogItOrStdout(LOG_ERROR, __LINE__, KRQ_Global.OptionalRefusal);
    return false;
  }
  char backoutQ[kNameTextSize];
  NameText(KRQ_Global.BackoutQName, backoutQ);
  if (KRQ_Global.BackoutThreshold > 0 && backoutQ[0] == '\0') {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: BackoutThreshold %d needs a BackoutQName "
                  "to move messages to! ***",
                  KRQ_Global.BackoutThreshold);
    LogItOrStdout(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  char inputQ[kNameTextSize];
  NameText(KRQ_Global.InputQName, inputQ);
  if (backoutQ[0] != '\0' && std::strcmp(backoutQ, inputQ) == 0) {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "*** Fatal Error: BackoutQName %s is the input queue! ***",
                  backoutQ);
    LogItOrStdout(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    return false;
  }
  return true;
}
