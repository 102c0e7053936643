// progress.h -- a live progress line for long puts and gets.
#ifndef QMCTL_PROGRESS_H
#define QMCTL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace qmctl {

// Whether progress lines go to standard error: only when it is a terminal
// (a log file or a pipe never gets them) and --quiet was not given.
bool ProgressWanted(bool quiet);

// One line on a terminal, rewritten in place:
// "put 34000/100000 messages, 5210/s, 13 s left".  It appears only once
// the work has taken a second, so short commands stay quiet, and only
// working time counts: time spent waiting for messages or input (Pause)
// adds neither to the rate nor to the time left.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `total` is empty when the number of messages is not known in advance;
  // `out` nullptr shows nothing.  The line first appears after
  // `first_draw` of work.
  Progress(std::string verb, std::optional<int64_t> total, std::FILE* out,
           Clock clock = std::chrono::steady_clock::now,
           std::chrono::milliseconds first_draw = FirstDrawDelay());

  // One second, or $QMCTL_PROGRESS_DELAY_MS when it is a whole number of
  // milliseconds from 0 to 60000 (tests show the line at once with 0).
  static std::chrono::milliseconds FirstDrawDelay();

  // Notes that `done` messages are through; redraws when due.
  void Update(int64_t done);

  // The work waits from now until the next Update.
  void Pause();

  // Redraws the line with the final count and ends it, if it was shown.
  void Finish(int64_t done);

 private:
  void Draw(int64_t done);
  // Adds the working time since the last call to `active_`.
  void Account();

  std::string verb_;
  std::optional<int64_t> total_;
  std::FILE* out_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration active_{};
  std::chrono::steady_clock::duration next_draw_;
  bool paused_ = false;
  bool shown_ = false;
  std::string last_line_;
};

// "1 message", "2 messages".
std::string MessageCount(int64_t count);

}  // namespace qmctl

#endif  // QMCTL_PROGRESS_H
