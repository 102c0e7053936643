// connection.h -- RAII ownership of an MQI connection and object handle.
//
// A Connection that goes out of scope backs out whatever work is still
// uncommitted before it disconnects (MQDISC alone would commit it), so an
// early return on a failure path can never commit half a batch.  Work that
// should last is committed explicitly with Commit().
#ifndef QMCTL_CONNECTION_H
#define QMCTL_CONNECTION_H

#include <string>

#include "mqi.h"

namespace qmctl {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to queue manager `name` ("" is the default one).  Returns the
  // reason code, MQRC_NONE on success.  A name longer than the 48-character
  // field is refused with MQRC_Q_MGR_NAME_ERROR without calling MQCONN.
  MQLONG Connect(const std::string& name);

  // MQCMIT / MQBACK of the connection's unit of work; returns the reason.
  MQLONG Commit();
  MQLONG Backout();

  // Backs out uncommitted work and disconnects; returns the MQDISC reason.
  // Safe to call when not connected (returns MQRC_NONE).
  MQLONG Disconnect();

  MQHCONN hconn() const { return hconn_; }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  bool connected_ = false;
};

class QueueHandle {
 public:
  explicit QueueHandle(const Connection& connection) : connection_(connection) {}
  ~QueueHandle();
  QueueHandle(const QueueHandle&) = delete;
  QueueHandle& operator=(const QueueHandle&) = delete;

  // Opens local queue `name` with `options`; returns the reason code.  A
  // name longer than 48 characters is refused with MQRC_UNKNOWN_OBJECT_NAME
  // without calling MQOPEN (no such queue can exist).
  MQLONG Open(const std::string& name, MQLONG options);

  // Closes the queue if open; returns the MQCLOSE reason.
  MQLONG Close();

  MQHOBJ hobj() const { return hobj_; }

 private:
  const Connection& connection_;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
  bool open_ = false;
};

}  // namespace qmctl

#endif  // QMCTL_CONNECTION_H
