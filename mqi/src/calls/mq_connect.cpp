// mq_connect.cpp -- MQCONN and MQDISC.
#include <unistd.h>

#include <string>

#include "calls/call_result.h"
#include "calls/handles.h"
#include "core/error_log.h"
#include "core/names.h"
#include "core/process_id.h"
#include "core/store.h"
#include "mqi_admin.h"

using namespace mqi;

extern "C" void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    if (pHconn == nullptr) return Failed(MQRC_HCONN_ERROR);
    *pHconn = MQHC_UNUSABLE_HCONN;
    if (pQMgrName == nullptr) return Failed(MQRC_Q_MGR_NAME_ERROR);
    std::string name = NameFromField(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    std::string resolved;
    Status status = FromAdmin(mqadmin::ResolveQueueManager(name, &resolved));
    if (!status.ok()) return Failed(status.reason);
    auto connection = std::make_shared<Connection>();
    connection->pid = CurrentProcessId();
    connection->qmgr = resolved;
    status = OpenStore(resolved, &connection->store);
    if (status.ok()) status = connection->store->Connect();
    if (!status.ok()) return Failed(status.reason);
    *pHconn = AddConnection(std::move(connection));
    return Succeeded();
  });
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    if (pHconn == nullptr) return Failed(MQRC_HCONN_ERROR);
    MQHCONN hconn = *pHconn;
    std::shared_ptr<Connection> connection = FindConnection(hconn);
    if (!connection) return Failed(MQRC_HCONN_ERROR);
    Status status;
    {
      std::lock_guard<std::mutex> lock(connection->in_use);
      // MQDISC commits open work, except work whose back-out failed: that
      // is backed out now, and if that fails again the session is dropped
      // without its disconnect, so the work stays with a connection that
      // no process holds and is backed out as a dead connection's.
      if (connection->backout_failed) {
        status = connection->store->Backout();
        if (status.ok()) connection->backout_failed = false;
      }
      if (connection->backout_failed) {
        RecordError(connection->qmgr,
                    "MQDISC after a failed back-out: backing out failed again (reason " +
                        std::to_string(status.reason) +
                        "); the connection is broken so that its unit of work is backed "
                        "out as a dead connection's, never committed");
      } else {
        status = connection->store->Disconnect();
      }
    }
    // Whatever the store said, the handle is finished: a broken connection
    // has had its work backed out already.
    RemoveConnection(hconn);
    if (connection->backout_failed) {
      *pHconn = MQHC_UNUSABLE_HCONN;
      return Failed(status.reason);
    }
    if (!status.ok() && status.reason != MQRC_CONNECTION_BROKEN) return Failed(status.reason);
    *pHconn = MQHC_UNUSABLE_HCONN;
    return status.ok() ? Succeeded() : Failed(status.reason);
  });
}
