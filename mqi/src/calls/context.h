// context.h -- the identity and origin context of a message being put.
#ifndef MQI_SRC_CONTEXT_H
#define MQI_SRC_CONTEXT_H

#include "mqi.h"

namespace mqi {

// Sets the identity context fields of `md` to the queue manager's defaults
// (the effective user; no accounting token or identity data).
void SetDefaultIdentity(MQMD* md);
// Sets the origin context fields: a UNIX application, this program's
// name, the date and time now in UTC.
void SetDefaultOrigin(MQMD* md);
// Clears every context field (MQPMO_NO_CONTEXT).
void ClearContext(MQMD* md);
// Copies the identity / origin fields from `from`.
void CopyIdentity(const MQMD& from, MQMD* to);
void CopyOrigin(const MQMD& from, MQMD* to);

}  // namespace mqi

#endif  // MQI_SRC_CONTEXT_H
