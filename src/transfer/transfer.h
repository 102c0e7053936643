// transfer.h -- the message transfer: one unit of work per message.
#ifndef KRQ_TRANSFER_H
#define KRQ_TRANSFER_H

#include <cstdint>

#include "mqi.h"

int32_t ProcessMessages(void);
int32_t ReadMessage(void);
int32_t PutMessage(void);
int32_t CommitMessages(void);
int32_t BackOutMessages(void);
int32_t RetryBackOut(MQLONG reason);

#endif  // KRQ_TRANSFER_H
