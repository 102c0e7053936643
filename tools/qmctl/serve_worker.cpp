// serve_worker.cpp -- per-queue-manager worker threads with deadlines.
#include "serve_worker.h"

#include <future>

namespace qmctl {

namespace {

// Jobs that may wait behind the running one; more means the store is
// slower than the requests for it, and waiting longer helps nobody.
constexpr std::size_t kMaxWaitingJobs = 16;

}  // namespace

StoreWorkers::~StoreWorkers() { Stop(std::chrono::milliseconds(2000)); }

void StoreWorkers::Loop(std::shared_ptr<Worker> worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  while (true) {
    worker->wake.wait(lock, [&] { return worker->stopping || !worker->jobs.empty(); });
    if (worker->stopping) break;
    std::function<void()> job = std::move(worker->jobs.front());
    worker->jobs.pop_front();
    worker->busy_since = std::chrono::steady_clock::now();
    lock.unlock();
    job();
    job = nullptr;  // what it captured goes before the worker looks again
    lock.lock();
    worker->busy_since = {};
  }
  worker->finished = true;
  worker->wake.notify_all();
}

StoreWorkers::Ticket StoreWorkers::Submit(const std::string& key, std::function<void()> job,
                                          std::chrono::milliseconds deadline) {
  Ticket ticket;
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      ticket.early = Outcome::kStopping;
      return ticket;
    }
    auto found = workers_.find(key);
    if (found == workers_.end()) {
      worker = std::make_shared<Worker>();
      worker->thread = std::thread(Loop, worker);
      workers_.emplace(key, worker);
    } else {
      worker = found->second;
    }
  }
  // The job's end is signalled through a promise the job itself holds, so
  // that a job that outlives the wait still has somewhere to report.
  auto done = std::make_shared<std::promise<void>>();
  ticket.finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    auto now = std::chrono::steady_clock::now();
    bool stuck = worker->busy_since != std::chrono::steady_clock::time_point{} &&
                 now - worker->busy_since > deadline;
    if (worker->stopping) {
      ticket.early = Outcome::kStopping;
      return ticket;
    }
    if (stuck || worker->jobs.size() >= kMaxWaitingJobs) {
      ticket.early = Outcome::kBusy;
      return ticket;
    }
    worker->jobs.push_back([job = std::move(job), done] {
      job();
      done->set_value();
    });
  }
  worker->wake.notify_one();
  return ticket;
}

StoreWorkers::Outcome StoreWorkers::Wait(Ticket* ticket,
                                         std::chrono::steady_clock::time_point until) {
  if (ticket->early != Outcome::kDone) return ticket->early;
  if (ticket->finished.wait_until(until) != std::future_status::ready) return Outcome::kTimedOut;
  // Ready without a value: Stop dropped the job before it ran.
  try {
    ticket->finished.get();
  } catch (const std::future_error&) {
    return Outcome::kStopping;
  }
  return Outcome::kDone;
}

StoreWorkers::Outcome StoreWorkers::Run(const std::string& key, std::function<void()> job,
                                        std::chrono::milliseconds deadline) {
  Ticket ticket = Submit(key, std::move(job), deadline);
  return Wait(&ticket, std::chrono::steady_clock::now() + deadline);
}

bool StoreWorkers::Stop(std::chrono::milliseconds grace) {
  std::map<std::string, std::shared_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    workers.swap(workers_);
  }
  for (auto& [key, worker] : workers) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->stopping = true;
    worker->jobs.clear();
    worker->wake.notify_all();
  }
  auto until = std::chrono::steady_clock::now() + grace;
  bool all = true;
  // Not a structured binding: the wait's lambda captures the worker, which
  // clang before 16 cannot do for a binding.
  for (auto& entry : workers) {
    auto& worker = entry.second;
    bool ended;
    {
      std::unique_lock<std::mutex> lock(worker->mutex);
      ended = worker->wake.wait_until(lock, until, [&] { return worker->finished; });
    }
    if (ended) {
      worker->thread.join();
    } else {
      worker->thread.detach();
      all = false;
    }
  }
  return all;
}

}  // namespace qmctl
