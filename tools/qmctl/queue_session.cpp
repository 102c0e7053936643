// queue_session.cpp -- connect-and-open and close with reported failures.
#include "queue_session.h"

#include "exit_codes.h"
#include "report.h"

namespace qmctl {

// MQCONN then MQOPEN; each failure names its call and object.
bool ConnectAndOpen(const std::string& qmgr, const std::string& queue,
                    MQLONG options, Connection* connection,
                    QueueHandle* handle) {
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

// MQCLOSE.
int CloseQueue(const std::string& queue, QueueHandle* handle) {
  MQLONG reason = handle->Close();
  if (reason == MQRC_NONE) return kExitOk;
  ReportReason("MQCLOSE failed for queue " + queue, reason);
  return kExitFailure;
}

}  // namespace qmctl
