// message_ids.h -- identifiers the queue manager generates.
#ifndef MQI_SRC_MESSAGE_IDS_H
#define MQI_SRC_MESSAGE_IDS_H

#include "mqi.h"

namespace mqi {

// Fills `id` with an identifier unique across processes and restarts: the
// microsecond the process first asked, its pid, four random bytes, and a
// counter.  A forked child starts its own sequence.
void NewMessageId(MQBYTE24 id);

}  // namespace mqi

#endif  // MQI_SRC_MESSAGE_IDS_H
