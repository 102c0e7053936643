// batch.h -- when a put or get of many messages commits.
#ifndef QMCTL_BATCH_H
#define QMCTL_BATCH_H

#include <chrono>
#include <cstdint>

namespace qmctl {

// Counts the messages of the open unit of work and says when to commit:
// after a fixed number of messages or after a second, whichever is first.
// Batching makes a put of 100k messages cost a few hundred commits instead
// of 100k, and the time bound keeps a slow trickle from sitting uncommitted.
class Batch {
 public:
  static constexpr int64_t kMaxMessages = 100;

  Batch() { Restart(); }

  // Notes one more message in the unit of work.
  void Add() { ++pending_; }

  // Whether the unit of work should be committed now.
  bool Due() const {
    return pending_ >= kMaxMessages ||
           (pending_ > 0 && std::chrono::steady_clock::now() >= deadline_);
  }

  // Messages in the open unit of work.
  int64_t pending() const { return pending_; }

  // Starts a new unit of work after a commit.
  void Restart() {
    pending_ = 0;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }

 private:
  int64_t pending_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace qmctl

#endif  // QMCTL_BATCH_H
