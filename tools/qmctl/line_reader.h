// line_reader.h -- lines from a file descriptor, one at a time.
#ifndef QMCTL_LINE_READER_H
#define QMCTL_LINE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmctl {

// Reads lines (without their '\n', nor the '\r' of a "\r\n") from a
// descriptor through its own buffer, and can tell whether the next line is
// there without waiting: a put from a slow pipe commits what it has before
// it blocks.  A line may be at most `max_length` bytes: a longer one is an
// error as soon as it is known, so an endless line never fills memory.
class LineReader {
 public:
  // `limit_note` ends the error for an overlong line (", the longest ...").
  LineReader(int fd, std::size_t max_length, std::string limit_note = {})
      : fd_(fd), max_length_(max_length), limit_note_(std::move(limit_note)) {}

  // The next line; a last line without a newline counts.  Returns false at
  // the end, on a read error or an overlong line (then `error` is set), or
  // when a signal interrupted the read and `stop` says to stop.
  bool ReadLine(std::string* line, std::string* error, bool (*stop)() = nullptr);

  // Whether ReadLine can return at once: a whole line is buffered, the end
  // was reached, or the descriptor has data now.
  bool Ready() const;

  // Lines returned so far.
  int64_t lines() const { return lines_; }

 private:
  // Looks for a newline in the bytes not searched yet; npos if none.
  std::size_t FindNewline();

  int fd_;
  std::size_t max_length_;
  std::string limit_note_;
  std::string buffer_;
  std::size_t start_ = 0;    // first unread byte of buffer_
  std::size_t scanned_ = 0;  // bytes before this hold no newline after start_
  bool end_ = false;
  bool sized_ = false;  // the buffer reserved for a regular file
  int64_t lines_ = 0;
};

}  // namespace qmctl

#endif  // QMCTL_LINE_READER_H
