// log_lines.h -- a KRQ log file as records the tests can compare.
#ifndef KRQ_TESTS_TRANSFER_LOG_LINES_H
#define KRQ_TESTS_TRANSFER_LOG_LINES_H

#include <string>
#include <vector>

// The records of the log file at path as "<label> <text>", e.g.
// "ERROR   MQCmit CC=2 RC=2009".  Each record's time stamp and line number
// prefix is checked against its exact form (a test failure if it is not)
// and then left out, since neither is the same twice.  A missing file has
// no records.
std::vector<std::string> MaskedLogLines(const std::string& path);

#endif  // KRQ_TESTS_TRANSFER_LOG_LINES_H
