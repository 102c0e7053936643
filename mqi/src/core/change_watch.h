// change_watch.h -- waking waiting gets when another process commits.
//
// Every change a waiting get could care about (a committed put, a backout
// that returns messages, a state change of the queue manager) touches the
// queue manager's notify file; waiters sleep in poll() on an inotify watch
// of that file.  A waiter always re-checks the store after waking, so a
// spurious wake costs one query and a missed one at most the poll timeout.
#ifndef MQI_SRC_CHANGE_WATCH_H
#define MQI_SRC_CHANGE_WATCH_H

#include <memory>
#include <string>

#include "core/store.h"

namespace mqi {

// Signals every watcher of `notify_fd` (an open descriptor of the notify
// file).  Cheap: one futimens call.
void SignalChange(int notify_fd);

// A watch on the notify file at `path`; never null (a watch that could not
// be armed just sleeps for the timeout).
std::unique_ptr<ChangeWatch> WatchFile(const std::string& path);

// Arms `kept` (a watch from WatchFile kept for many calls) anew: the
// changes signalled so far are forgotten, later ones end its next Wait.
// The result uses `kept`, which must outlive it.  Keeping one watch per
// session matters: closing an inotify descriptor waits for the kernel,
// which costs milliseconds, far more than the get it would serve.
std::unique_ptr<ChangeWatch> Rearm(ChangeWatch* kept);

}  // namespace mqi

#endif  // MQI_SRC_CHANGE_WATCH_H
