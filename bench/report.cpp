// report.cpp -- see report.h.
#include "report.h"

#include <cstdio>

namespace bench {

// Writes "RESULT kind k=v ..." and flushes, so that a later crash of the
// benchmark never loses a figure already measured.
void Report(const std::string& kind, const Fields& fields) {
  std::string line = "RESULT " + kind;
  for (const auto& [name, value] : fields) line += " " + name + "=" + value;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Fields ThroughputFields(bool persistent, int size, int outputs, int64_t count, double seconds) {
  return {{"persistent", persistent ? "Y" : "N"},
          {"size", std::to_string(size)},
          {"outputs", std::to_string(outputs)},
          {"msgs_per_s", Fixed(static_cast<double>(count) / seconds, 0)},
          {"count", std::to_string(count)}};
}

// Formats value with `digits` decimals.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace bench
