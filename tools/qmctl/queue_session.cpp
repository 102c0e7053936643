// queue_session.cpp -- connect-and-open and close with reported failures.
#include "queue_session.h"

#include <algorithm>
#include <vector>

#include "exit_codes.h"
#include "mqi_admin.h"
#include "report.h"

namespace qmctl {

// MQCONN then MQOPEN; each failure names its call and object.
bool ConnectAndOpen(const std::string& qmgr, const std::string& queue, MQLONG options,
                    Connection* connection, QueueHandle* handle) {
  MQLONG reason = connection->Connect(qmgr);
  if (reason != MQRC_NONE) {
    ReportReason("MQCONN failed for queue manager " + qmgr, reason);
    return false;
  }
  reason = handle->Open(queue, options);
  if (reason != MQRC_NONE) {
    ReportReason("MQOPEN failed for queue " + queue, reason);
    return false;
  }
  return true;
}

// From the queue's attributes, read through the admin interface (the MQI
// calls have no inquiry).
std::size_t MaxMessageLength(const std::string& qmgr, const std::string& queue) {
  std::vector<mqadmin::QueueInfo> queues;
  MQLONG limit = kQMgrMaxMsgLength;
  if (mqadmin::ShowQueues(qmgr, queue, &queues).ok() && queues.size() == 1) {
    limit = std::min(limit, queues[0].attributes.max_msg_length);
  }
  return static_cast<std::size_t>(std::max<MQLONG>(limit, 0));
}

// MQCLOSE.
int CloseQueue(const std::string& queue, QueueHandle* handle) {
  MQLONG reason = handle->Close();
  if (reason == MQRC_NONE) return kExitOk;
  ReportReason("MQCLOSE failed for queue " + queue, reason);
  return kExitFailure;
}

}  // namespace qmctl
