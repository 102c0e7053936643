// process_id.cpp -- the cached process id; see process_id.h.
#include "core/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace mqi {

namespace {

// 0 until first asked; then the id, renewed in each forked child.
std::atomic<pid_t> cached_pid{0};

// Runs in the child right after fork(), before fork() returns there:
// getpid() is async-signal-safe, so it may be called here.
void RenewAfterFork() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

// Registers the fork handler once, then reads the id and keeps it.  The
// handler is in place before the id is kept, so every fork after that
// renews it; a fork before it leaves the child to ask afresh.  Without the
// handler (pthread_atfork failed) nothing is kept: a stale id would let a
// child use its parent's handles.
pid_t FirstAsk() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &RenewAfterFork) == 0;
  pid_t pid = ::getpid();
  if (registered) cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace

pid_t CurrentProcessId() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : FirstAsk();
}

}  // namespace mqi
