// stop_signal.cpp -- SIGTERM and SIGINT as a request to end the run cleanly.
//
// A supervisor stops a batch program with SIGTERM, an operator with Ctrl-C;
// killed on the spot, KRQ would leave no stop record and no statistics.
// The handler only notes the signal: the transfer sees it between two
// units of work (and between the slices of a waiting get), finishes the
// unit of work it holds, and ends the run with KRQ_STOPPED, so that the
// shutdown closes, disconnects and logs the statistics as after any other
// end.  The first signal resets its handler to the default, so a second
// one ends a run that cannot get to a clean end.
#include <signal.h>

#include <cstring>

#include "krq/krq.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

// Async-signal-safe: notes which signal asked for the stop.
void NoteStopSignal(int signalNumber) { stopSignal = signalNumber; }

}  // namespace

// Installs the handler for SIGTERM and SIGINT, without SA_RESTART and with
// SA_RESETHAND.
void InstallStopSignals(void) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = NoteStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)sigaction(SIGINT, &action, nullptr);
}

// Returns the signal that asked the run to stop, or 0 while none has.
int32_t StopSignal(void) { return static_cast<int32_t>(stopSignal); }
