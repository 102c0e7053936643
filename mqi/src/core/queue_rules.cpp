// queue_rules.cpp -- put, get and open rules; see queue_rules.h.
#include "core/queue_rules.h"

#include "core/crc32c.h"

namespace mqi {

// Decides puts, gets and opens purely from the values passed in, keeping no state of its own. An
// open's mode goes through ResolveInputMode first, and the result is what InputConflicts compares
// and StoredInputMode turns into a number. The put checks run in a fixed order, which settles the
// reason reported when several apply.
Status CheckPut(const PutLimits& queue, size_t body_size) {
  if (queue.put_inhibited) return Fail(MQRC_PUT_INHIBITED, "queue is put-inhibited");
  if (static_cast<int64_t>(body_size) > queue.max_msg_length)
    return Fail(MQRC_MSG_TOO_BIG_FOR_Q, "message longer than the queue's maximum");
  // The count excludes the message being put: with a maximum of 5, a queue holding 4 accepts it
  // and one holding 5 refuses.
  if (queue.stored >= queue.max_depth) return Fail(MQRC_Q_FULL, "queue is full");
  return Ok();
}

Status CheckGet(bool get_inhibited) {
  if (get_inhibited) return Fail(MQRC_GET_INHIBITED, "queue is get-inhibited");
  return Ok();
}

PutDefaults ResolvePutDefaults(const MQMD& md, MQLONG default_priority,
                               MQLONG default_persistence) {
  PutDefaults resolved;
  resolved.priority = md.Priority == MQPRI_PRIORITY_AS_Q_DEF ? default_priority : md.Priority;
  resolved.persistence = md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF ? default_persistence
                                                                      : md.Persistence;
  return resolved;
}

InputMode ResolveInputMode(InputMode requested, bool shareable) {
  if (requested == InputMode::kAsQueueDefault)
    return shareable ? InputMode::kShared : InputMode::kExclusive;
  return requested;
}

// An unresolved kAsQueueDefault falls to 0 and would read back as kNone, so resolve the mode
// first.
int StoredInputMode(InputMode mode) {
  switch (mode) {
    case InputMode::kShared: return 1;
    case InputMode::kExclusive: return 2;
    default: return 0;
  }
}

InputMode InputModeFromStored(int stored) {
  if (stored == 1) return InputMode::kShared;
  if (stored == 2) return InputMode::kExclusive;
  return InputMode::kNone;
}

bool InputConflicts(InputMode wanted, InputMode existing) {
  if (wanted == InputMode::kNone || existing == InputMode::kNone) return false;
  return wanted == InputMode::kExclusive || existing == InputMode::kExclusive;
}

// The descriptor's CRC seeds the body's, making one running checksum; verifying needs the same
// descriptor bytes that were summed when storing.
uint32_t MessageChecksum(const void* md, const void* body, size_t size) {
  // An empty body may come as a null pointer: the CRC is then over nothing.
  return Crc32c(Crc32c(0, md, sizeof(MQMD)), size ? body : "", size);
}

}  // namespace mqi
