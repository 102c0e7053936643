// liveness.cpp -- per-connection byte locks; see liveness.h.
#include "core/liveness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io_status.h"

namespace mqi {

ConnectionLocks::~ConnectionLocks() {
  if (fd_ >= 0) ::close(fd_);
}

Status ConnectionLocks::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0)
    return errno == EACCES ? Fail(MQRC_NOT_AUTHORIZED, "open " + path + ": " + std::strerror(errno))
                           : IoFailure("open", path);
  return Ok();
}

// The one-byte range of connection `id`.
static struct flock RangeOf(int64_t id, short type) {
  struct flock range;
  std::memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(id);
  range.l_len = 1;
  return range;
}

Status ConnectionLocks::Hold(int64_t id) {
  struct flock range = RangeOf(id, F_WRLCK);
  if (::fcntl(fd_, F_OFD_SETLK, &range) != 0)
    return Fail(MQRC_UNEXPECTED_ERROR, std::string("lock connection: ") + std::strerror(errno));
  return Ok();
}

void ConnectionLocks::Release(int64_t id) {
  struct flock range = RangeOf(id, F_UNLCK);
  (void)::fcntl(fd_, F_OFD_SETLK, &range);
}

bool ConnectionLocks::IsHeldElsewhere(int64_t id) const {
  struct flock range = RangeOf(id, F_WRLCK);
  // If the question cannot be asked, treat the connection as alive: backing
  // out a live connection's work would be far worse than keeping a dead
  // one's a little longer.
  if (::fcntl(fd_, F_OFD_GETLK, &range) != 0) return true;
  return range.l_type != F_UNLCK;
}

}  // namespace mqi
