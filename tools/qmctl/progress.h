// progress.h -- progress lines for long puts and gets.
#ifndef QMCTL_PROGRESS_H
#define QMCTL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qmctl {

// Writes "<verb> <done>[/<total>] messages" on standard error once a second,
// starting only after the work has taken a second, so short commands stay
// quiet.
class Progress {
 public:
  // `total` is empty when the number of messages is not known in advance.
  Progress(std::string verb, std::optional<int64_t> total);

  // Notes that `done` messages are through; prints when a second has passed
  // since the last line (or the start).
  void Update(int64_t done);

  // Prints the final count if any progress line was printed.
  void Finish(int64_t done);

 private:
  void Print(int64_t done);

  std::string verb_;
  std::optional<int64_t> total_;
  std::chrono::steady_clock::time_point next_line_;
  bool printed_ = false;
};

}  // namespace qmctl

#endif  // QMCTL_PROGRESS_H
