// queue_session.h -- the connect-and-open prologue and close epilogue that
// the message commands share, with their failures reported.
#ifndef QMCTL_QUEUE_SESSION_H
#define QMCTL_QUEUE_SESSION_H

#include <string>

#include "connection.h"

namespace qmctl {

// Connects `connection` to `qmgr` and opens `queue` on it with `options`.
// Returns false after reporting the call that failed.
bool ConnectAndOpen(const std::string& qmgr, const std::string& queue,
                    MQLONG options, Connection* connection,
                    QueueHandle* handle);

// Closes the queue; returns the exit status, reporting a failed close.
int CloseQueue(const std::string& queue, QueueHandle* handle);

}  // namespace qmctl

#endif  // QMCTL_QUEUE_SESSION_H
