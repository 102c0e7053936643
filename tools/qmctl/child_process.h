// child_process.h -- starting a program directly and waiting for it.
#ifndef QMCTL_CHILD_PROCESS_H
#define QMCTL_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmctl {

// Starts `path` with argv[0] = path and then `args`, with no shell in
// between: no word splitting, no expansion, no PATH search.  The child gets
// the standard streams and the environment of qmctl, but no other open
// file descriptor (none of the queue manager's files).  Returns 0 and the
// pid, or the errno value that made the start fail.
int StartProgram(const std::string& path, const std::vector<std::string>& args, pid_t* pid);

// Waits for the child to end (through interrupted waits) and describes
// how: "exited with status 0", "was killed by signal 9".
std::string WaitForProgram(pid_t pid);

}  // namespace qmctl

#endif  // QMCTL_CHILD_PROCESS_H
