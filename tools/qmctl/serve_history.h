// serve_history.h -- the recent figures of every queue, kept by `qmctl
// serve` from the snapshots it takes anyway, so that a console page opened
// now can plot the last minutes at once instead of starting empty.
//
// Nothing is read for it: a sample is recorded when a request made the
// server read a queue manager's figures.  The server reads them only while
// someone asks (a console page polls every 1.5 s, a scraper at its own
// interval), so the history covers the time it was watched, with gaps
// where nobody was.
#ifndef QMCTL_SERVE_HISTORY_H
#define QMCTL_SERVE_HISTORY_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serve_snapshot.h"

namespace qmctl {

// How far back the history goes.
constexpr int64_t kHistoryWindowMs = 600000;
// Samples closer than this to the one before are not kept, which bounds
// each queue's ring to kHistorySamples whatever the request rate.
constexpr int64_t kHistoryMinStepMs = 1000;
constexpr std::size_t kHistorySamples = kHistoryWindowMs / kHistoryMinStepMs;

// One queue at one moment: what a plot of depth and put/got rates needs.
// 32 bytes; a queue's ring holds kHistorySamples of them, reserved at its
// first sample: 19.2 KB a queue, 19.2 MB for 1,000.
struct HistorySample {
  int64_t at_ms = 0;  // wall clock, ms since the epoch
  int64_t depth = 0;
  int64_t put_total = 0;
  int64_t got_total = 0;
};

class QueueHistory {
 public:
  // Adds the figures of every queue of `snap` (a snapshot that could be
  // read) taken at snap.taken_at_ms, unless the queue's last sample is less
  // than kHistoryMinStepMs older; forgets the queues the snapshot no longer
  // holds.  Safe from any thread.
  void Record(const QMgrSnapshot& snap);

  // The samples of `queue` on `qmgr` no older than kHistoryWindowMs before
  // `now_ms`, oldest first; empty when none were kept.  *first_ms is set to
  // when the server first recorded any sample of that queue manager (0
  // when never), so that a plot can say how long it has been watched.
  std::vector<HistorySample> Samples(const std::string& qmgr, const std::string& queue,
                                     int64_t now_ms, int64_t* first_ms) const;

 private:
  // A fixed ring: filled by push_back up to kHistorySamples, then
  // overwritten from `next`.
  struct Ring {
    std::vector<HistorySample> samples;
    std::size_t next = 0;
  };
  struct QMgrHistory {
    int64_t first_ms = 0;
    std::map<std::string, Ring> queues;
  };

  mutable std::mutex mutex_;
  std::map<std::string, QMgrHistory> qmgrs_;
};

}  // namespace qmctl

#endif  // QMCTL_SERVE_HISTORY_H
