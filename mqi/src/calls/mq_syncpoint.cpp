// mq_syncpoint.cpp -- MQCMIT and MQBACK.
//
// A back-out that fails leaves the unit of work open, holding the work the
// application asked to undo.  Committing it would publish part of a unit
// of work (a message got with only some of its copies put), so until a
// back-out works the connection refuses to commit: MQCMIT backs out
// instead and says so with 2003, and MQDISC (mq_connect.cpp) backs out or
// breaks the connection.
#include "calls/call_result.h"
#include "calls/handles.h"

using namespace mqi;

namespace {

// Runs one syncpoint action on the connection `hconn`.
CallResult Syncpoint(MQHCONN hconn, bool commit) {
  std::shared_ptr<Connection> connection = FindConnection(hconn);
  if (!connection) return Failed(MQRC_HCONN_ERROR);
  std::lock_guard<std::mutex> lock(connection->in_use);
  if (commit && connection->backout_failed) {
    Status status = connection->store->Backout();
    if (!status.ok()) return Failed(status.reason);
    connection->backout_failed = false;
    return Failed(MQRC_BACKED_OUT);
  }
  Status status = commit ? connection->store->Commit() : connection->store->Backout();
  if (!commit) connection->backout_failed = !status.ok();
  return status.ok() ? Succeeded() : Failed(status.reason);
}

}  // namespace

extern "C" void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&] { return Syncpoint(Hconn, true); });
}

extern "C" void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&] { return Syncpoint(Hconn, false); });
}
