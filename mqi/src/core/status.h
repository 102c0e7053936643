// status.h -- the result of every internal step: an MQI reason code, a
// one-line detail and the cause of a failure.  Success is reason MQRC_NONE
// with an empty detail.
//
// The reason is what the caller of an MQI or admin call sees; the cause is
// for the queue manager's own decisions (was the transaction spoilt, may
// it be tried again, must the server's word be logged).  Nothing decides
// on the detail: it is for people, and a server may write it in any
// language.
#ifndef MQI_SRC_STATUS_H
#define MQI_SRC_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "mqi_admin.h"

namespace mqi {

// Where a failure came from, as far as the step that met it knows.
enum class Cause : uint8_t {
  kNone,            // success, or none recorded: a queue rule refused, damage was found
  kServer,          // the database server refused a statement (none of the below)
  kConnect,         // the database server could not be reached or refused to connect
  kConnectionLost,  // the connection to the database server went away mid-way
  kExists,          // the object to be created exists already
  kRetry,           // a serialisation failure or deadlock: the transaction may be tried again
  kLockBusy,        // a lock asked for without waiting is held by another session
  kCancelled,       // the statement was cancelled (a timeout, an operator)
  kResource,        // memory, disk space, descriptors or connections ran short
  kIo,              // a file operation failed for another reason
};

struct Status {
  MQLONG reason = MQRC_NONE;
  std::string detail;  // empty on success
  Cause cause = Cause::kNone;

  bool ok() const { return reason == MQRC_NONE; }
  // What a caller of the admin interface sees: the reason and the detail.
  operator mqadmin::AdminStatus() const& { return mqadmin::AdminStatus{reason, detail}; }
  operator mqadmin::AdminStatus() && { return mqadmin::AdminStatus{reason, std::move(detail)}; }
};

// Returns a success status.
inline Status Ok() { return Status{}; }

// Returns a failure with `reason` and a human-readable `detail`; `cause`
// says where it came from when the step knows.
inline Status Fail(MQLONG reason, std::string detail, Cause cause = Cause::kNone) {
  return Status{reason, std::move(detail), cause};
}

// The status of an admin call's result, with no cause known.
inline Status FromAdmin(mqadmin::AdminStatus status) {
  return Status{status.reason, std::move(status.detail), Cause::kNone};
}

}  // namespace mqi

#endif  // MQI_SRC_STATUS_H
