// writer.cpp -- the fan-out of the current message to every output queue.
//
// One descriptor and one options structure serve all the puts of a
// message, so every copy carries the MsgId and CorrelId of the message got
// (no put asks for new ones).  Every queue is tried even after a failure;
// the transfer loop backs the whole message out when any put failed.
#include <cstdio>
#include <cstring>

#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"
#include "transfer/transfer.h"

// Puts MsgDesc and the first DataLength bytes of MsgBuffer to every record
// of the output queue table, in table order, under syncpoint; in
// destructive mode each copy passes all context saved on the input handle.
// Counts each successful put in MessagesWritten.  Returns 0 when every put
// succeeded (or there is no queue), else the reason of the last failed put.
int32_t PutMessage(void) {
  MQPMO putOptions = MQPMO_DEFAULT;
  MQMD msgDesc;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  char name[kNameTextSize];
  int32_t result = 0;

  std::memcpy(&msgDesc, &KRQ_Global.MsgDesc, sizeof msgDesc);
  putOptions.Options = MQPMO_SYNCPOINT + MQPMO_FAIL_IF_QUIESCING;
  if (KRQ_Global.DestructiveGet[0] == 'Y') {
    putOptions.Options += MQPMO_PASS_ALL_CONTEXT;
    putOptions.Context = KRQ_Global.InputHobj;
  }

  if (KRQ_Global.OutputQs == nullptr) return result;
  for (int32_t i = 0; i < KRQ_Global.OutputQCount; ++i) {
    OutputQ* record = &KRQ_Global.OutputQs[i];
    // A record that failed to open is still put to: the MQI reports its
    // handle as unusable and that failure backs the message out.
    MQPUT(KRQ_Global.Hcon, record->Hobj, &msgDesc, &putOptions,
          KRQ_Global.DataLength, KRQ_Global.MsgBuffer, &compCode, &reason);
    if (reason != MQRC_NONE) result = reason;

    NameText(record->QName, name);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "MQPut  CC=%d RC=%d for %s", compCode, reason, name);
    if (compCode == MQCC_OK && reason == MQRC_NONE) {
      if (KRQ_Global.PerformLogging[0] == 'Y') {
        LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
      }
      KRQ_Global.MessagesWritten++;
    } else if (compCode != MQCC_OK) {
      LogIt(LOG_ERROR, __LINE__, KRQ_Global.MsgText);
      LogIt(LOG_ERROR, __LINE__, "*** Severe Error accessing the queue. ***");
    }
  }
  return result;
}
