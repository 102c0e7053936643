// status.h -- the result of every internal step: an MQI reason code and a
// one-line detail.  Success is reason MQRC_NONE with an empty detail.
#ifndef MQI_SRC_STATUS_H
#define MQI_SRC_STATUS_H

#include <string>

#include "mqi_admin.h"

namespace mqi {

using Status = mqadmin::AdminStatus;

// Returns a success status.
inline Status Ok() { return Status{}; }

// Returns a failure with `reason` and a human-readable `detail`.
inline Status Fail(MQLONG reason, std::string detail) {
  return Status{reason, std::move(detail)};
}

}  // namespace mqi

#endif  // MQI_SRC_STATUS_H
