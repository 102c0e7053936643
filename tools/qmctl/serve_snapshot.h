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
  int64_t store_bytes = -1;       // disk space of the store (mqadmin::StoreSize); -1 unknown
  int64_t taken_at_ms = 0;        // wall clock, ms since the epoch
};

// What the last snapshots of one queue manager learnt that need not be
// read again each time.  Used by one thread at a time (the queue
// manager's worker).
struct SnapshotMemory {
  // Each queue's first message, so that it is browsed again only when it
  // may have changed: an open and browse writes the handle to the store,
  // too dear to do for every queue on every scrape.
  struct Age {
    int64_t dequeued = 0;  // the queue's counts and depth when it was browsed
    int64_t enqueued = 0;
    int64_t depth = 0;
    int64_t put_ms = 0;      // the first message's put time
    int64_t browsed_ms = 0;  // when it was browsed
  };
  std::map<std::string, Age> ages;
  // The store's size: on PostgreSQL a query summing every table, in a
  // local folder a walk of its files; read again once it is older than
  // kStoreSizeReuseMs.
  int64_t store_bytes = -1;
  int64_t store_bytes_ms = 0;  // when it was read; 0 never
  // The error log's line count, counted again only when the log's size or
  // change time moved (a rotation moves both).
  struct LogMark {
    int64_t size = -1;
    int64_t changed_ns = -1;
  };
  LogMark log_mark, rotated_mark;
  int64_t log_lines = 0, rotated_lines = 0;
};

// How long a store size is shown before it is measured again.
constexpr int64_t kStoreSizeReuseMs = 30000;

// Reads every figure of queue manager `name` through the admin interface
// (one store session) and the MQI (a browse of a non-empty queue's first
// message for its age, when `memory` cannot tell it).  Blocks for as long
// as the store does: call it on a worker.
QMgrSnapshot TakeSnapshot(const std::string& name, SnapshotMemory* memory);

// The last `lines` lines of the queue manager's error log (its rotated
// part first when the current one holds fewer).
mqadmin::AdminStatus ErrorLogTail(const std::string& name, std::size_t lines,
                                  std::vector<std::string>* out);

}  // namespace qmctl

#endif  // QMCTL_SERVE_SNAPSHOT_H
