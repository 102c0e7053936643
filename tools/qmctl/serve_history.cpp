// serve_history.cpp -- rings of recent queue figures.
#include "serve_history.h"

#include <algorithm>
#include <set>

namespace qmctl {

void QueueHistory::Record(const QMgrSnapshot& snap) {
  if (!snap.status.ok()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  QMgrHistory& qm = qmgrs_[snap.info.name];
  if (qm.first_ms == 0) qm.first_ms = snap.taken_at_ms;
  std::set<std::string> seen;
  for (const QueueFigures& q : snap.queues) {
    seen.insert(q.info.name);
    Ring& ring = qm.queues[q.info.name];
    HistorySample sample{snap.taken_at_ms, q.info.depth, q.info.enqueued, q.info.dequeued};
    if (!ring.samples.empty()) {
      std::size_t last = ring.next == 0 ? ring.samples.size() - 1 : ring.next - 1;
      int64_t step = snap.taken_at_ms - ring.samples[last].at_ms;
      // A clock set back leaves a step below zero: the sample is kept, and
      // Samples sorts by time.
      if (step >= 0 && step < kHistoryMinStepMs) continue;
    }
    if (ring.samples.size() < kHistorySamples) {
      if (ring.samples.capacity() == 0) ring.samples.reserve(kHistorySamples);
      ring.samples.push_back(sample);
      ring.next = ring.samples.size() % kHistorySamples;
    } else {
      ring.samples[ring.next] = sample;
      ring.next = (ring.next + 1) % kHistorySamples;
    }
  }
  // A queue deleted, and one of the same name made again later, must not
  // show the old one's figures.
  for (auto it = qm.queues.begin(); it != qm.queues.end();) {
    if (seen.count(it->first) == 0) it = qm.queues.erase(it);
    else ++it;
  }
}

std::vector<HistorySample> QueueHistory::Samples(const std::string& qmgr, const std::string& queue,
                                                 int64_t now_ms, int64_t* first_ms) const {
  std::vector<HistorySample> out;
  *first_ms = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto qm = qmgrs_.find(qmgr);
  if (qm == qmgrs_.end()) return out;
  *first_ms = qm->second.first_ms;
  auto found = qm->second.queues.find(queue);
  if (found == qm->second.queues.end()) return out;
  const Ring& ring = found->second;
  out.reserve(ring.samples.size());
  for (std::size_t i = 0; i < ring.samples.size(); ++i) {
    const HistorySample& s = ring.samples[(ring.next + i) % ring.samples.size()];
    if (s.at_ms >= now_ms - kHistoryWindowMs) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const HistorySample& a, const HistorySample& b) {
    return a.at_ms < b.at_ms;
  });
  return out;
}

}  // namespace qmctl
