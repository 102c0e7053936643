// line_reader.cpp -- lines from a file descriptor, one at a time.
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmctl {

// Reads chunks until a newline is buffered or the input ends.
bool LineReader::ReadLine(std::string* line, std::string* error) {
  for (;;) {
    std::size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      line->assign(buffer_, start_, newline - start_);
      start_ = newline + 1;
      return true;
    }
    if (end_) {
      if (start_ >= buffer_.size()) return false;
      line->assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      return true;
    }
    // Drop what was consumed before the buffer grows.
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[65536];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      end_ = true;
    } else if (errno != EINTR) {
      *error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
  }
}

// poll with no timeout when nothing complete is buffered.
bool LineReader::Ready() const {
  if (end_ || buffer_.find('\n', start_) != std::string::npos) return true;
  struct pollfd pfd = {fd_, POLLIN, 0};
  return poll(&pfd, 1, 0) != 0;  // data, end, an error: none will block
}

}  // namespace qmctl
