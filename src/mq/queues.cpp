// queues.cpp -- opening and closing the input queue and the output queues.
//
// Each queue has a held flag (InputQOpen, or the record's IsOpen) that is
// set only by an open completing with MQCC_OK and cleared by every close
// whatever its outcome; shutdown closes exactly the queues whose flag is
// set.  The MQI writes each handle straight into its own field, so no
// second copy of a handle exists.
#include <cstdio>
#include <cstring>

#include "mq/handle_record.h"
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
// manager of QMgrName with options, storing the handle in *hobj and the
// held flag in *isOpen (1 only on MQCC_OK).  Logs the outcome.  Returns the
// reason code, 0 on success.
int32_t OpenQueue(const MQCHAR* queueName, MQLONG options, MQHOBJ* hobj,
                  MQLONG* isOpen) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  char name[kNameTextSize];
  MQOD objDesc = MQOD_DEFAULT;

  std::memcpy(objDesc.ObjectName, queueName, MQ_Q_NAME_LENGTH);
  std::memcpy(objDesc.ObjectQMgrName, KRQ_Global.QMgrName,
              MQ_Q_MGR_NAME_LENGTH);

  MQOPEN(KRQ_Global.Hcon, &objDesc, options, hobj, &compCode, &reason);

  NameText(queueName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQOpen CC=%d RC=%d for %s", compCode, reason, name);
  *isOpen = LogHandleRecord(compCode) ? 1 : 0;
  return reason;
}

// Closes the handle *hobj of the queue named by queueName and clears
// *isOpen whatever the outcome.  Logs the outcome.  Returns the reason
// code, 0 on success.
int32_t CloseQueue(const MQCHAR* queueName, MQHOBJ* hobj, MQLONG* isOpen) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  char name[kNameTextSize];

  MQCLOSE(KRQ_Global.Hcon, hobj, MQCO_NONE, &compCode, &reason);
  *isOpen = 0;

  NameText(queueName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "MQClose CC=%d RC=%d for %s", compCode, reason, name);
  LogHandleRecord(compCode);
  return reason;
}

}  // namespace

// Opens InputQName for shared or exclusive input, and for saving context
// (destructive mode) or browsing (browse mode).  Returns the reason code.
int32_t OpenInputQueue(void) {
  return OpenQueue(KRQ_Global.InputQName, InputOpenOptions(),
                   &KRQ_Global.InputHobj, &KRQ_Global.InputQOpen);
}

// Closes the input queue; InputQOpen is 0 afterwards.  Returns the reason
// code.
int32_t CloseInputQueue(void) {
  return CloseQueue(KRQ_Global.InputQName, &KRQ_Global.InputHobj,
                    &KRQ_Global.InputQOpen);
}

// Opens the output queue of one table record for output (and pass-all
// context in destructive mode).  Returns the reason code.
int32_t OpenOutputQueue(OutputQ* record) {
  return OpenQueue(record->QName, OutputOpenOptions(), &record->Hobj,
                   &record->IsOpen);
}

// Closes the output queue of one table record; its IsOpen is 0 afterwards.
// Returns the reason code.
int32_t CloseOutputQueue(OutputQ* record) {
  return CloseQueue(record->QName, &record->Hobj, &record->IsOpen);
}
