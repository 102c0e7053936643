// queue_rules.h -- the rules of puts, gets and opens that belong to no
// store: each store gathers the queue's figures in its own transaction and
// asks here, so that every store refuses the same calls with the same
// reason and detail.
#ifndef MQI_SRC_CORE_QUEUE_RULES_H
#define MQI_SRC_CORE_QUEUE_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/store.h"
#include "mqi.h"

namespace mqi {

// The queue's figures a put is checked against, as the store reads them
// inside the put's transaction.
struct PutLimits {
  bool put_inhibited = false;
  int64_t max_msg_length = 0;
  int64_t max_depth = 0;
  int64_t stored = 0;  // messages the queue holds, committed or not
};

// Success when a message of `body_size` bytes may go on the queue: else
// 2051 (put-inhibited), 2030 (longer than its maximum), 2053 (full), the
// first that applies.
Status CheckPut(const PutLimits& queue, size_t body_size);

// Success when the queue allows gets; else 2016.
Status CheckGet(bool get_inhibited);

// A message's priority and persistence with "as queue default" replaced by
// the queue's defaults.
struct PutDefaults {
  MQLONG priority = 0;
  MQLONG persistence = 0;
};
PutDefaults ResolvePutDefaults(const MQMD& md, MQLONG default_priority, MQLONG default_persistence);

// The input an open asks for once "as queue default" is decided by the
// queue's shareable attribute: kNone, kShared or kExclusive.
InputMode ResolveInputMode(InputMode requested, bool shareable);

// The number a database store keeps for a resolved input mode (0 none, 1
// shared, 2 exclusive: the larger, the stricter), and back.  Written in
// existing databases: the numbers never change.
int StoredInputMode(InputMode mode);
InputMode InputModeFromStored(int stored);

// True when an open for input `wanted` may not stand beside an open for
// input `existing` (both resolved): either one is exclusive.
bool InputConflicts(InputMode wanted, InputMode existing);

// The checksum every store keeps with a message: CRC-32C over its MQMD,
// then its body.  Stored in files and databases: it must never change.
// `md` points at the sizeof(MQMD) bytes of a descriptor, aligned or not (a
// database may hand them over unaligned).
uint32_t MessageChecksum(const void* md, const void* body, size_t size);
inline uint32_t MessageChecksum(const MQMD& md, const void* body, size_t size) {
  return MessageChecksum(static_cast<const void*>(&md), body, size);
}
inline uint32_t MessageChecksum(const MQMD& md, const std::string& body) {
  return MessageChecksum(md, body.data(), body.size());
}

}  // namespace mqi

#endif  // MQI_SRC_CORE_QUEUE_RULES_H
