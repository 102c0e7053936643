// io_status.cpp -- see io_status.h.
#include "core/io_status.h"

#include <cstring>

namespace mqi {

// `err` arrives by value, so building the strings below cannot change the error being reported.
Status IoFailure(const char* what, const std::string& path, int err) {
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  Cause cause = Cause::kIo;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      reason = MQRC_Q_SPACE_NOT_AVAILABLE;
      cause = Cause::kResource;
      break;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      reason = MQRC_RESOURCE_PROBLEM;
      cause = Cause::kResource;
      break;
    // These share 2102 with the shortages above but keep cause kIo: EMFILE gives 2102 with
    // kResource, EACCES gives 2102 with kIo. IsResourceShortage looks only at the reason, so it is
    // true for both.
    case EACCES:
    case EPERM:
    case EROFS:
    case EAGAIN:
    case EINTR: reason = MQRC_RESOURCE_PROBLEM; break;
    default: break;
  }
  return Fail(reason, std::string(what) + " " + path + ": " + std::strerror(err), cause);
}

}  // namespace mqi
