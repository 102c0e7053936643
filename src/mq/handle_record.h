// handle_record.h -- the log record of a connect, disconnect, open or close.
#ifndef KRQ_MQ_HANDLE_RECORD_H
#define KRQ_MQ_HANDLE_RECORD_H

#include "mqi.h"

// Logs the record already formatted in MsgText for a call that completed
// with compCode: at INFO when it is MQCC_OK, at ERROR otherwise (a warning
// is a failure too).  These records are written whatever PerformLogging
// says.  Returns true when the call succeeded.
bool LogHandleRecord(MQLONG compCode);

#endif  // KRQ_MQ_HANDLE_RECORD_H
