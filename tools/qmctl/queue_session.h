// queue_session.h -- the connect-and-open prologue and close epilogue that
// the message commands share, with their failures reported.
#ifndef QMCTL_QUEUE_SESSION_H
#define QMCTL_QUEUE_SESSION_H

#include <string>

#include "connection.h"

namespace qmctl {

// Connects `connection` to `qmgr` and opens `queue` on it with `options`.
// Returns false after reporting the call that failed.
bool ConnectAndOpen(const std::string& qmgr, const std::string& queue, MQLONG options,
                    Connection* connection, QueueHandle* handle);

// The most a queue manager takes in one message.
constexpr MQLONG kQMgrMaxMsgLength = 104857600;

// The longest message `queue` takes: its maximum message length, at most
// the queue manager's.  The queue manager's limit when the queue's cannot
// be read (the put then fails on the queue's own check).
std::size_t MaxMessageLength(const std::string& qmgr, const std::string& queue);

// Closes the queue; returns the exit status, reporting a failed close.
int CloseQueue(const std::string& queue, QueueHandle* handle);

}  // namespace qmctl

#endif  // QMCTL_QUEUE_SESSION_H
