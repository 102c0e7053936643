// interrupt.cpp -- Ctrl-C, SIGTERM and SIGHUP as a request to stop cleanly.
#include "interrupt.h"

#include <signal.h>

#include <cstring>

#include "mqi_admin.h"

namespace qmctl {
namespace {

volatile sig_atomic_t stop_requested = 0;

// Async-signal-safe: only sets the flag the commands read, and the
// library's, so that a call waiting for another process (one stopped while
// it holds the queue manager's lock) gives up rather than hold the command.
void RequestStop(int) {
  stop_requested = 1;
  mqadmin::InterruptWaits();
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A closed terminal or ssh session: stop cleanly rather than die
  // between a get and its commit.
  sigaction(SIGHUP, &action, nullptr);
}

bool Interrupted() { return stop_requested != 0; }

}  // namespace qmctl
