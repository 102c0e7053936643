// wait_limits.h -- how long a call waits for another process (a lock it
// holds, a sync it does for everyone), and the application's request that
// such waits end now (mqadmin::InterruptWaits).
//
// A process stopped (SIGSTOP, a debugger) while it holds a lock the others
// need must not stall them for ever: every such wait is bounded, and an
// application that was asked to stop (Ctrl-C, SIGTERM) can end it early.
#ifndef MQI_SRC_WAIT_LIMITS_H
#define MQI_SRC_WAIT_LIMITS_H

#include <cstdint>
#include <string>

namespace mqi {

// How long into a wait the interrupt request is first honoured: a wait
// that short is ordinary contention, and an application that asked to
// stop still ends its work (commits its batch) through it.
constexpr int64_t kInterruptGraceMs = 100;

// The milliseconds in the environment variable `name` when it is a whole
// number from 1 to 3600000, else `fallback`.  Read afresh on every call.
int WaitLimitMs(const char* name, int fallback);

// `ms` for a message: "30 s", "1.5 s", "250 ms".
std::string WaitText(int64_t ms);

// Whether the application asked that waits for other processes end
// (mqadmin::InterruptWaits).  Once asked, for the rest of the process.
bool WaitsInterrupted();

}  // namespace mqi

#endif  // MQI_SRC_WAIT_LIMITS_H
