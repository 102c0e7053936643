// Placeholder: no transfer is built yet; nothing is read or written.
#include "transfer/transfer.h"

#include "mqi.h"

int32_t ProcessMessages(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t ReadMessage(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t PutMessage(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t CommitMessages(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t BackOutMessages(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
