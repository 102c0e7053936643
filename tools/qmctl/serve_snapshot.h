// serve_snapshot.h -- the figures of one queue manager at one moment, as
// `qmctl serve` shows them in /metrics, the JSON API and the console.
#ifndef QMCTL_SERVE_SNAPSHOT_H
#define QMCTL_SERVE_SNAPSHOT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mqi_admin.h"

namespace qmctl {

struct QueueFigures {
  mqadmin::QueueInfo info;
  // Seconds since the first message in delivery order was put (the oldest
  // one on a queue whose messages share one priority); -1 when the queue is
  // empty or the age could not be read.
  double oldest_age_seconds = -1;
};

struct QMgrSnapshot {
  mqadmin::AdminStatus status;  // why the figures could not be read; ok otherwise
  mqadmin::QMgrInfo info;
  std::string store_kind;  // "journal", "sqlite", "postgresql"
  std::vector<QueueFigures> queues;
  int64_t set_aside = -1;         // -1 unknown
  int64_t error_log_entries = 0;  // lines in the log and its rotated part
  int64_t store_bytes = -1;       // bytes of the queue manager's local files; -1 unknown
  int64_t taken_at_ms = 0;        // wall clock, ms since the epoch
};

// What the last snapshots learnt of each queue's first message, so that
// it is browsed again only when it may have changed: an open and browse
// writes the handle to the store, too dear to do for every queue on every
// scrape.  Used by one thread at a time (the queue manager's worker).
struct AgeCache {
  struct Entry {
    int64_t dequeued = 0;    // the queue's count when it was browsed
    int64_t put_ms = 0;      // the first message's put time
    int64_t browsed_ms = 0;  // when it was browsed
  };
  std::map<std::string, Entry> queues;
};

// Reads every figure of queue manager `name` through the admin interface
// and the MQI (a browse of a non-empty queue's first message for its age,
// when `ages` cannot tell it).  Blocks for as long as the store does: call
// it on a worker.
QMgrSnapshot TakeSnapshot(const std::string& name, AgeCache* ages);

// The last `lines` lines of the queue manager's error log (its rotated
// part first when the current one holds fewer).
mqadmin::AdminStatus ErrorLogTail(const std::string& name, std::size_t lines,
                                  std::vector<std::string>* out);

}  // namespace qmctl

#endif  // QMCTL_SERVE_SNAPSHOT_H
