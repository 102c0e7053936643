// handles.h -- the process-wide tables behind MQHCONN and MQHOBJ values.
//
// Handle values count up from 1 and are never reused within a process, so
// a stale handle is always refused instead of reaching someone else's
// object.  The table is guarded by a mutex; one connection is used by one
// thread at a time, so its own state (object handles, store session) needs
// no lock beyond the one each call holds on the connection.
#ifndef MQI_SRC_HANDLES_H
#define MQI_SRC_HANDLES_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/store.h"
#include "mqi.h"

namespace mqi {

struct ObjectHandle {
  int64_t store_handle = 0;
  int64_t queue_id = 0;
  std::string queue_name;
  MQLONG options = 0;
  BrowseCursor cursor;
  bool has_saved_context = false;
  MQMD saved_context;  // the descriptor of the last message removed through it
};

struct Connection {
  std::mutex in_use;  // held by the call running on this connection
  pid_t pid = 0;      // a forked child must not use its parent's session
  std::string qmgr;
  std::unique_ptr<Store> store;
  std::map<MQHOBJ, ObjectHandle> objects;
  // Set by an MQBACK that failed, cleared by one that worked.  While set,
  // the open unit of work is one the application asked to undo, so neither
  // MQCMIT nor MQDISC may commit it.
  bool backout_failed = false;
};

// Registers `connection` and returns its new handle.
MQHCONN AddConnection(std::shared_ptr<Connection> connection);
// The connection for `hconn`, or null (also for a handle inherited over
// fork from the parent process).
std::shared_ptr<Connection> FindConnection(MQHCONN hconn);
// Forgets `hconn`.
void RemoveConnection(MQHCONN hconn);
// A new object handle value, unique in the process.
MQHOBJ NextObjectHandle();

}  // namespace mqi

#endif  // MQI_SRC_HANDLES_H
