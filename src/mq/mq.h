// mq.h -- the connection and queue handles of a run.
#ifndef KRQ_MQ_H
#define KRQ_MQ_H

#include <cstdint>

#include "krq/krq.h"

int32_t ConnectToMqm(void);
int32_t DisconnectFromMqm(void);
void EndConnection(void);
int32_t OpenInputQueue(void);
int32_t CloseInputQueue(void);
int32_t OpenOutputQueue(OutputQ* record);
int32_t CloseOutputQueue(OutputQ* record);
// The backout queue of the optional key BackoutQName.
int32_t OpenBackoutQueue(void);
int32_t CloseBackoutQueue(void);

#endif  // KRQ_MQ_H
