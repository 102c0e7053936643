// queues.cpp -- opening and closing the input queue and the output queues.
//
// Each queue has a held flag (InputQOpen, or the record's IsOpen) that is
// set only by an open completing with MQCC_OK and cleared by every close
// whatever its outcome; shutdown closes exactly the queues whose flag is
// set.  The MQI writes each handle straight into its own field, so no
// second copy of a handle exists.  Every operation logs from its own lines,
// so a record's line number tells which operation wrote it.
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "mq/mq.h"
#include "mq/name_text.h"

namespace {

// Options of the input open.  Destructive mode saves each message's context
// so that the copies can pass it on; browse mode also opens for input so
// that a quit message can be removed.
MQLONG InputOpenOptions(void) {
  MQLONG options = MQOO_FAIL_IF_QUIESCING;
  options += KRQ_Global.OpenInputQShared[0] == 'Y' ? MQOO_INPUT_SHARED
                                                   : MQOO_INPUT_EXCLUSIVE;
  options += KRQ_Global.DestructiveGet[0] == 'Y' ? MQOO_SAVE_ALL_CONTEXT
                                                 : MQOO_BROWSE;
  return options;
}

// Options of an output open: pass-all context only in destructive mode.
MQLONG OutputOpenOptions(void) {
  MQLONG options = MQOO_FAIL_IF_QUIESCING + MQOO_OUTPUT;
  if (KRQ_Global.DestructiveGet[0] == 'Y') options += MQOO_PASS_ALL_CONTEXT;
  return options;
}

// Opens the queue named by the 48-character field queueName on the queue
// manager of QMgrName with options, storing the handle in *hobj, and
// formats the open record into MsgText.  Returns the completion code; the
// reason goes to *reason.
MQLONG OpenQueue(const MQCHAR* queueName, MQLONG options, MQHOBJ* hobj,
                 MQLONG* reason) {
  MQLONG compCode = MQCC_OK;
  char name[kNameTextSize];
  MQOD objDesc = MQOD_DEFAULT;

  std::memcpy(objDesc.ObjectName, queueName, MQ_Q_NAME_LENGTH);
  std::memcpy(objDesc.ObjectQMgrName, KRQ_Global.QMgrName,
              MQ_Q_MGR_NAME_LENGTH);
  MQOPEN(KRQ_Global.Hcon, &objDesc, options, hobj, &compCode, reason);

  NameText(queueName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQOpen CC=%d RC=%d for %s", compCode, *reason, name);
  return compCode;
}

// Closes the handle *hobj of the queue named by queueName and formats the
// close record into MsgText.  Returns the completion code; the reason goes
// to *reason.
MQLONG CloseQueue(const MQCHAR* queueName, MQHOBJ* hobj, MQLONG* reason) {
  MQLONG compCode = MQCC_OK;
  char name[kNameTextSize];

  MQCLOSE(KRQ_Global.Hcon, hobj, MQCO_NONE, &compCode, reason);

  NameText(queueName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQClose CC=%d RC=%d for %s", compCode, *reason, name);
  return compCode;
}

}  // namespace

// Opens InputQName for shared or exclusive input, and for saving context
// (destructive mode) or browsing (browse mode).  InputQOpen is 1 only on
// MQCC_OK.  Returns the reason code, 0 on success.
int32_t OpenInputQueue(void) {
  MQLONG reason = MQRC_NONE;
  if (OpenQueue(KRQ_Global.InputQName, InputOpenOptions(),
                &KRQ_Global.InputHobj, &reason) == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.InputQOpen = 1;
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.InputQOpen = 0;
  }
  return reason;
}

// Closes the input queue; InputQOpen is 0 afterwards whatever the outcome.
// Returns the reason code, 0 on success.
int32_t CloseInputQueue(void) {
  MQLONG reason = MQRC_NONE;
  const MQLONG compCode =
      CloseQueue(KRQ_Global.InputQName, &KRQ_Global.InputHobj, &reason);
  KRQ_Global.InputQOpen = 0;
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  }
  return reason;
}

// Opens the output queue of one table record for output (and pass-all
// context in destructive mode).  The record's IsOpen is 1 only on
// MQCC_OK.  Returns the reason code, 0 on success.
int32_t OpenOutputQueue(OutputQ* record) {
  MQLONG reason = MQRC_NONE;
  if (OpenQueue(record->QName, OutputOpenOptions(), &record->Hobj,
                &reason) == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    record->IsOpen = 1;
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    record->IsOpen = 0;
  }
  return reason;
}

// Closes the output queue of one table record; its IsOpen is 0 afterwards
// whatever the outcome.  Returns the reason code, 0 on success.
int32_t CloseOutputQueue(OutputQ* record) {
  MQLONG reason = MQRC_NONE;
  const MQLONG compCode = CloseQueue(record->QName, &record->Hobj, &reason);
  record->IsOpen = 0;
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  }
  return reason;
}

// Opens BackoutQName for output with pass-all context, so that a message
// moved there keeps all the context of the message got.  Only destructive
// mode moves messages, so only then, and only when the name is set, is
// the queue opened; otherwise nothing is done and the result is 0.
// BackoutQOpen is 1 only on MQCC_OK.  Returns the reason code.
int32_t OpenBackoutQueue(void) {
  MQLONG reason = MQRC_NONE;
  if (KRQ_Global.BackoutQName[0] == '\0' ||
      KRQ_Global.DestructiveGet[0] != 'Y') {
    return reason;
  }
  if (OpenQueue(KRQ_Global.BackoutQName,
                MQOO_FAIL_IF_QUIESCING + MQOO_OUTPUT + MQOO_PASS_ALL_CONTEXT,
                &KRQ_Global.BackoutHobj, &reason) == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.BackoutQOpen = 1;
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
    KRQ_Global.BackoutQOpen = 0;
  }
  return reason;
}

// Closes the backout queue; BackoutQOpen is 0 afterwards whatever the
// outcome.  Returns the reason code, 0 on success.
int32_t CloseBackoutQueue(void) {
  MQLONG reason = MQRC_NONE;
  const MQLONG compCode =
      CloseQueue(KRQ_Global.BackoutQName, &KRQ_Global.BackoutHobj, &reason);
  KRQ_Global.BackoutQOpen = 0;
  if (compCode == MQCC_OK) {
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  } else {
    LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
  }
  return reason;
}
