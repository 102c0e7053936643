// line_reader.h -- lines from a file descriptor, one at a time.
#ifndef QMCTL_LINE_READER_H
#define QMCTL_LINE_READER_H

#include <string>

namespace qmctl {

// Reads lines (without their '\n') from a descriptor through its own
// buffer, and can tell whether the next line is there without waiting: a
// put from a slow pipe commits what it has before it blocks.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; a last line without a newline counts.  Returns false at
  // the end, or on a read error (then `error` is set).
  bool ReadLine(std::string* line, std::string* error);

  // Whether ReadLine can return at once: a whole line is buffered, the end
  // was reached, or the descriptor has data now.
  bool Ready() const;

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  bool end_ = false;
};

}  // namespace qmctl

#endif  // QMCTL_LINE_READER_H
