// mq_syncpoint.cpp -- MQCMIT and MQBACK.
#include "call_result.h"
#include "handles.h"

using namespace mqi;

namespace {

// Runs one syncpoint action on the connection `hconn`.
CallResult Syncpoint(MQHCONN hconn, bool commit) {
  // The shared pointer keeps the connection, and the mutex locked below, alive until this call
  // returns; the lock, declared later, is released first.
  std::shared_ptr<Connection> connection = FindConnection(hconn);
  if (!connection) return Failed(MQRC_HCONN_ERROR);
  // Held through the store call, so commits and backouts on one connection run one at a time.
  std::lock_guard<std::mutex> lock(connection->in_use);
  Status status = commit ? connection->store->Commit() : connection->store->Backout();
  // Only the reason code is passed on from a failed status.
  return status.ok() ? Succeeded() : Failed(status.reason);
}

}  // namespace

extern "C" void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&] { return Syncpoint(Hconn, true); });
}

extern "C" void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&] { return Syncpoint(Hconn, false); });
}
