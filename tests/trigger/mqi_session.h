// mqi_session.h -- the test's own connection to the queue manager, for the
// cases a command-line tool cannot produce: a put left uncommitted, a unit
// of work backed out or ended by disconnecting.
#ifndef TESTS_TRIGGER_MQI_SESSION_H
#define TESTS_TRIGGER_MQI_SESSION_H

#include <string>
#include <vector>

#include "mqi.h"

namespace trigger_test {

// One connection and the queues opened on it.  Every call returns the MQI
// reason code (MQRC_NONE on success).  The destructor disconnects if still
// connected, which commits work still open, as MQDISC does.
class MqiSession {
 public:
  MqiSession() = default;
  ~MqiSession();
  MqiSession(const MqiSession&) = delete;
  MqiSession& operator=(const MqiSession&) = delete;

  MQLONG Connect(const std::string& qmgr);
  // Opens `queue` with `options` into *hobj.
  MQLONG Open(const std::string& queue, MQLONG options, MQHOBJ* hobj);
  // Puts a string message, under syncpoint when `syncpoint`.
  MQLONG Put(MQHOBJ hobj, const std::string& body, bool syncpoint);
  MQLONG Commit();
  MQLONG Backout();
  MQLONG Disconnect();

  // Browses `queue` from the first message to the last; the bodies in order.
  MQLONG BrowseAll(const std::string& queue, std::vector<std::string>* bodies);

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
};

}  // namespace trigger_test

#endif  // TESTS_TRIGGER_MQI_SESSION_H
