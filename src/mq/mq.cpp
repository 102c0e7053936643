// Placeholder: the queue manager steps are not built yet, so each reports
// the queue manager as unavailable and nothing is ever transferred.
#include "mq/mq.h"

int32_t ConnectToMqm(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t DisconnectFromMqm(void) { KRQ_Global.Connected = 0; return 0; }
int32_t OpenInputQueue(void) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t CloseInputQueue(void) { KRQ_Global.InputQOpen = 0; return 0; }
int32_t OpenOutputQueue(OutputQ*) { return MQRC_Q_MGR_NOT_AVAILABLE; }
int32_t CloseOutputQueue(OutputQ* record) { record->IsOpen = 0; return 0; }
