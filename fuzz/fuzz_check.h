// fuzz_check.h -- what the fuzz targets have in common.
#ifndef KRQ_FUZZ_CHECK_H
#define KRQ_FUZZ_CHECK_H

#include <string>

namespace fuzz {

// Aborts with the message on standard error when condition is false, so
// the fuzzer records the input as a crash: a broken contract counts as
// much as a memory error.
void Check(bool condition, const char* what);

// Creates a fresh folder under /tmp for the life of the process (removed
// at exit) and returns its path; aborts when it cannot.
std::string ScratchFolder(const char* name);

// Sends standard output to /dev/null: the code under test writes usage
// texts and log lines there, which would drown the fuzzer's own output.
void SilenceStandardOutput();

}  // namespace fuzz

#endif  // KRQ_FUZZ_CHECK_H
