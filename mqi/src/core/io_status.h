// io_status.h -- what a failed system call on a store file means for the
// caller, as a reason code.
#ifndef MQI_SRC_IO_STATUS_H
#define MQI_SRC_IO_STATUS_H

#include <cerrno>
#include <string>

#include "core/status.h"

namespace mqi {

// The status of `what` (a verb: "open", "read", ...) on `path` failing with
// `err`, "<what> <path>: <the system's reason>":
//   ENOSPC, EDQUOT                      2056: no room, the data is intact;
//   EMFILE, ENFILE, ENOMEM, EACCES,
//   EPERM, EROFS, EAGAIN, EINTR         2102: the process or the system is
//                                       short of something; the data is
//                                       intact and nothing may be judged
//                                       damaged or stale on its account;
//   anything else (EIO, ...)            2195.
// The cause is kResource for a full disk and a shortage of descriptors
// or memory, kIo otherwise.
Status IoFailure(const char* what, const std::string& path, int err = errno);

// Whether `status` came from IoFailure's 2102 or 2056: the file could not
// be reached, which says nothing about its bytes.
inline bool IsResourceShortage(const Status& status) {
  return status.reason == MQRC_RESOURCE_PROBLEM || status.reason == MQRC_Q_SPACE_NOT_AVAILABLE;
}

}  // namespace mqi

#endif  // MQI_SRC_IO_STATUS_H
