// progress.cpp -- a live progress line for long puts and gets.
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace qmctl {
namespace {

using Duration = std::chrono::steady_clock::duration;

constexpr Duration kRedraw = std::chrono::milliseconds(500);

// Seconds as a short text: "13 s", "4 min 10 s", "2 h 5 min".
std::string ShortDuration(double seconds) {
  long s = std::lround(seconds);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

bool ProgressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

std::string MessageCount(int64_t count) {
  return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::chrono::milliseconds Progress::FirstDrawDelay() {
  const char* text = std::getenv("QMCTL_PROGRESS_DELAY_MS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end == '\0' && value >= 0 && value <= 60000) return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(1);
}

// The clock starts now, working.
Progress::Progress(std::string verb, std::optional<int64_t> total, std::FILE* out, Clock clock,
                   std::chrono::milliseconds first_draw)
    : verb_(std::move(verb)),
      total_(total),
      out_(out),
      clock_(std::move(clock)),
      last_(clock_()),
      next_draw_(first_draw) {}

void Progress::Account() {
  auto now = clock_();
  if (!paused_) active_ += now - last_;
  last_ = now;
}

// Draws once the working time has reached the next drawing time.  The
// final count is left to Finish, which draws it once with the whole
// working time: drawn here too, it would show twice with two rates.
void Progress::Update(int64_t done) {
  if (out_ == nullptr) return;
  Account();
  paused_ = false;
  if (active_ < next_draw_ || (total_ && done >= *total_)) return;
  next_draw_ = active_ + kRedraw;
  Draw(done);
}

void Progress::Pause() {
  if (out_ == nullptr) return;
  Account();
  paused_ = true;
}

// Only a shown line is completed; a short command printed nothing.
void Progress::Finish(int64_t done) {
  if (out_ == nullptr || !shown_) return;
  Account();
  paused_ = true;
  Draw(done);
  std::fputc('\n', out_);
  std::fflush(out_);
}

// "\r<line>" and erase to the end of the line; a line equal to the one on
// the screen is not written again.
void Progress::Draw(int64_t done) {
  std::string line = verb_ + ' ' + std::to_string(done);
  if (total_) line += '/' + std::to_string(*total_);
  line += done == 1 && !total_ ? " message" : " messages";
  double seconds = std::chrono::duration<double>(active_).count();
  if (seconds > 0 && done > 0) {
    double rate = static_cast<double>(done) / seconds;
    line += ", " + std::to_string(static_cast<int64_t>(std::llround(rate))) + "/s";
    if (total_ && *total_ > done) {
      line += ", " + ShortDuration(static_cast<double>(*total_ - done) / rate) + " left";
    }
  }
  if (shown_ && line == last_line_) return;
  last_line_ = line;
  std::string text = "\r" + line + "\x1b[K";
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  shown_ = true;
}

}  // namespace qmctl
