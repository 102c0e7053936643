// handle_record.cpp -- the log record of a connect, disconnect, open or close.
#include "mq/handle_record.h"

#include "krq/krq.h"
#include "log/log.h"

// Contract in handle_record.h.
bool LogHandleRecord(MQLONG compCode) {
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    return true;
  }
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  return false;
}
