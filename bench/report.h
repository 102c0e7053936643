// report.h -- the one line a benchmark prints per measurement.
//
// Format: "RESULT <kind> name=value name=value ...", no blanks inside a
// value.  scripts/bench.sh collects these lines into its table.
#ifndef KRQ_BENCH_REPORT_H
#define KRQ_BENCH_REPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Prints one result line to standard output and flushes it.
void Report(const std::string& kind, const Fields& fields);

// The fields of a throughput figure: the workload (persistence, message
// size, output queues, messages moved) and the rate reached.
Fields ThroughputFields(bool persistent, int size, int outputs, int64_t count, double seconds);

// A number as text with the given digits after the point.
std::string Fixed(double value, int digits);

}  // namespace bench

#endif  // KRQ_BENCH_REPORT_H
