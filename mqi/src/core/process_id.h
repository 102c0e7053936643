// process_id.h -- this process's id without a system call per ask.
//
// The calls check on every use that a handle belongs to the process using
// it (a forked child must not drive its parent's session) and message ids
// carry the process id; asking the kernel each time cost a system call
// several times per message.  The id is kept in memory and set anew in the
// child of every fork() by a pthread_atfork handler, so it is always the
// id getpid() would return.  A child made by a raw clone() that skips the
// fork handlers is not covered; nothing here makes one.
#ifndef MQI_SRC_CORE_PROCESS_ID_H
#define MQI_SRC_CORE_PROCESS_ID_H

#include <sys/types.h>

namespace mqi {

// This process's id, as getpid() returns it; cheap.
pid_t CurrentProcessId();

}  // namespace mqi

#endif  // MQI_SRC_CORE_PROCESS_ID_H
