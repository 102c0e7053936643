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

namespace {

// Ends the hold on Hcon without MQDISC, for a run whose back-out failed for
// good: a disconnect would commit the open unit of work, while a connection
// that simply ends with its process has its work backed out by the queue
// manager.  Connected is 0 afterwards; the handle is left as it is and not
// used again.  The record says what was done and why.
void LeaveConnection(void) {
  char name[kNameTextSize];
  KRQ_Global.Connected = 0;
  NameText(KRQ_Global.QMgrName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQDisc skipped on %s: the unit of work could not be backed "
                "out and a disconnect would commit it; the queue manager "
                "backs it out once KRQ has ended.",
                name);
  LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
}

}  // namespace

// Ends the connection at shutdown: DisconnectFromMqm, or LeaveConnection
// when BackOutFailed is 1, since that disconnect would commit the unit of
// work that could not be backed out.  Connected is 0 afterwards.
void EndConnection(void) {
  if (KRQ_Global.BackOutFailed == 1) {
    LeaveConnection();
  } else {
    DisconnectFromMqm();
  }
}
