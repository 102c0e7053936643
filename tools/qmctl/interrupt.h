// interrupt.h -- Ctrl-C, SIGTERM and SIGHUP as a request to stop cleanly.
//
// Long commands (put, get, browse, clear, watch, trigger-monitor) do not
// die mid-batch on a signal: the handler only sets a flag, the command sees
// it between two messages, ends its unit of work and reports exactly what
// was done.
#ifndef QMCTL_INTERRUPT_H
#define QMCTL_INTERRUPT_H

namespace qmctl {

// SIGINT, SIGTERM and SIGHUP set the flag.  Without SA_RESTART, so a blocking read
// or wait returns at once with EINTR; an MQI call waiting for another
// process fails soon with 2102 (mqadmin::InterruptWaits).
void InstallInterruptHandlers();

// Whether a stop was requested.
bool Interrupted();

// The exit status of a command that ended early on a signal (128 + SIGINT).
constexpr int kExitInterrupted = 130;

}  // namespace qmctl

#endif  // QMCTL_INTERRUPT_H
