// program_name.h -- the invocation name shown in usage and error lines.
#ifndef KRQ_KRQ_PROGRAM_NAME_H
#define KRQ_KRQ_PROGRAM_NAME_H

// Returns argument 0 of the vector, or "" when the vector is empty (count
// 0) or argument 0 is null.  An empty name is what a process started with
// an empty vector shows on kernels that supply an empty argument 0
// themselves, so both ways of starting look alike.  Never returns null.
const char* ProgramName(int argc, char** argv);

#endif  // KRQ_KRQ_PROGRAM_NAME_H
