// connection.cpp -- the connection to the queue manager.
//
// Connected is the held flag: set only when MQCONN completes with MQCC_OK,
// cleared by every disconnect whatever its outcome, so that shutdown never
// disconnects twice and never disconnects what was not connected.  Every
// operation logs from its own lines, so a record's line number tells which
// operation wrote it.
#include <cstdio>

#include "log/log.h"
#include "mq/mq.h"
#include "mq/name_text.h"

// Connects to the queue manager named by QMgrName (empty: the default one),
// storing the handle in Hcon.  Logs the outcome; a warning counts as a
// failure.  Returns the reason code, 0 on success.
int32_t ConnectToMqm(void) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  char name[kNameTextSize];

  MQCONN(KRQ_Global.QMgrName, &KRQ_Global.Hcon, &compCode, &reason);

  NameText(KRQ_Global.QMgrName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQConn CC=%d RC=%d on connection to %s", compCode, reason,
                name);
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.Connected = 1;
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.Connected = 0;
  }
  return reason;
}

// Ends the connection in Hcon.  Connected is 0 afterwards whatever the
// outcome: a failed disconnect cannot be retried usefully.  Returns the
// reason code, 0 on success.
int32_t DisconnectFromMqm(void) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  char name[kNameTextSize];

  MQDISC(&KRQ_Global.Hcon, &compCode, &reason);
  KRQ_Global.Connected = 0;

  NameText(KRQ_Global.QMgrName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQDisc  CC=%d RC=%d on disconnecting from %s", compCode,
                reason, name);
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  }
  return reason;
}
