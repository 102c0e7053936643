// progress.cpp -- progress lines for long puts and gets.
#include "progress.h"

#include "report.h"

namespace qmctl {

constexpr std::chrono::seconds kProgressInterval{1};

// Starts the clock; the first line is due one interval from now.
Progress::Progress(std::string verb, std::optional<int64_t> total)
    : verb_(std::move(verb)),
      total_(total),
      next_line_(std::chrono::steady_clock::now() + kProgressInterval) {}

// Prints when the next line is due.
void Progress::Update(int64_t done) {
  auto now = std::chrono::steady_clock::now();
  if (now < next_line_) return;
  next_line_ = now + kProgressInterval;
  Print(done);
}

// A last line so the reader sees where it ended.
void Progress::Finish(int64_t done) {
  if (printed_) Print(done);
}

// "put 34000/100000 messages".
void Progress::Print(int64_t done) {
  std::string line = verb_;
  line += ' ';
  line += std::to_string(done);
  if (total_) {
    line += '/';
    line += std::to_string(*total_);
  }
  line += " messages";
  ReportInfo(line);
  printed_ = true;
}

}  // namespace qmctl
