// logged_store.h -- every store session behind one error-logging layer.
//
// OpenStore hands out each session wrapped in a LoggedStore, so whatever
// the kind, every failure a call reports as 2195 (unexpected), 2102
// (resource problem) or 2101 (damaged) leaves an entry with the store's
// reason in the queue manager's error log: the caller only gets the bare
// reason code.  Recoveries the stores make on their own (dead connections
// backed out, checkpoints, triggers that could not fire) are logged by the
// stores themselves, since no call reports them.
#ifndef MQI_SRC_LOGGED_STORE_H
#define MQI_SRC_LOGGED_STORE_H

#include <memory>
#include <string>

#include "core/store.h"

namespace mqi {

// True for the reasons that are logged: the ones an operator has to look
// into (2195, 2102, 2101).
bool IsLoggedReason(MQLONG reason);

// Logs `status` for queue manager `qmgr` as "<what>: <reason> <detail>"
// when its reason is one IsLoggedReason accepts; returns it unchanged.
Status LogIfSerious(const std::string& qmgr, const char* what, Status status);

// Wraps the session `store` of queue manager `qmgr`.
std::unique_ptr<Store> WithErrorLog(const std::string& qmgr, std::unique_ptr<Store> store);

}  // namespace mqi

#endif  // MQI_SRC_LOGGED_STORE_H
