// serve_worker.h -- store calls with a bound on how long a request waits.
//
// A queue manager whose store is stuck (a lock another process holds, a
// database server that stopped answering) must not hang the HTTP request
// that asked about it, nor the requests about other queue managers.  Every
// store call of `qmctl serve` runs on the worker thread of its queue
// manager; the request waits for it up to a deadline and then answers 503.
// A stuck worker keeps its one call; later requests for that queue manager
// are refused at once while it is busy past the deadline, so threads never
// pile up behind it.
#ifndef QMCTL_SERVE_WORKER_H
#define QMCTL_SERVE_WORKER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmctl {

class StoreWorkers {
 public:
  StoreWorkers() = default;
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;
  // Stops every worker (see Stop).
  ~StoreWorkers();

  enum class Outcome { kDone, kTimedOut, kBusy, kStopping };

  // Runs `job` on the worker of `key` (a queue manager name, or "" for
  // calls about the data directory) and waits at most `deadline` for it.
  // kDone once it ran; kTimedOut when it did not finish in time (it still
  // runs to its end, its results dropped); kBusy, without running it, when
  // the worker has been busy past the deadline already or holds too many
  // waiting jobs; kStopping after Stop.  `job` must only touch what it
  // owns or what outlives the worker (it may run after Run returned).
  Outcome Run(const std::string& key, std::function<void()> job,
              std::chrono::milliseconds deadline);

  // Run in two steps, for waiting on several workers at once: Submit
  // queues the job (or says at once why not, in *early), Wait waits for it
  // until `until`.
  struct Ticket {
    Outcome early = Outcome::kDone;  // kBusy or kStopping: never queued
    std::future<void> finished;
  };
  Ticket Submit(const std::string& key, std::function<void()> job,
                std::chrono::milliseconds deadline);
  static Outcome Wait(Ticket* ticket, std::chrono::steady_clock::time_point until);

  // Asks every worker to end after its current job and waits up to
  // `grace` for all of them; true when they all ended.  Workers still
  // stuck past it are detached (the process is about to exit).
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool finished = false;
    // When the running job started; time_point{} while idle.
    std::chrono::steady_clock::time_point busy_since{};
    std::thread thread;
  };

  // The worker thread's loop: jobs in order until stopping.
  static void Loop(std::shared_ptr<Worker> worker);

  std::mutex mutex_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
};

}  // namespace qmctl

#endif  // QMCTL_SERVE_WORKER_H
