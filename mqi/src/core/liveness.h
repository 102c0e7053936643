// liveness.h -- which connections are still alive, across processes.
//
// Each connection holds a write lock on one byte of the queue manager's lock
// file, at the offset of its connection id.  The locks are open-file-
// description locks, so they belong to the connection, not the process, and
// the kernel drops them when the process ends however it ends.  A connection
// whose byte nobody holds is dead.
#ifndef MQI_SRC_LIVENESS_H
#define MQI_SRC_LIVENESS_H

#include <cstdint>
#include <string>

#include "core/status.h"

namespace mqi {

class ConnectionLocks {
 public:
  ConnectionLocks() = default;
  ConnectionLocks(const ConnectionLocks&) = delete;
  ConnectionLocks& operator=(const ConnectionLocks&) = delete;
  ~ConnectionLocks();

  // Opens the lock file (which must exist).
  Status Open(const std::string& path);
  // Takes the lock of connection `id` for the life of this object.
  Status Hold(int64_t id);
  // Gives up the lock of `id` (for a registration that was not committed:
  // a later connection may be given the same id).
  void Release(int64_t id);
  // True when some other open of the lock file holds the lock of `id`.
  bool IsHeldElsewhere(int64_t id) const;

 private:
  int fd_ = -1;
};

}  // namespace mqi

#endif  // MQI_SRC_LIVENESS_H
