// line_reader.cpp -- lines from a file descriptor, one at a time.
#include "line_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmctl {

// Lines at least this long are handed over rather than copied.
constexpr std::size_t kHandOver = 1 << 20;

// Each byte is searched once, however many chunks a long line takes.
std::size_t LineReader::FindNewline() {
  if (scanned_ < start_) scanned_ = start_;
  std::size_t newline = buffer_.find('\n', scanned_);
  scanned_ = newline == std::string::npos ? buffer_.size() : newline;
  return newline;
}

// Reads chunks until a newline is buffered or the input ends.
bool LineReader::ReadLine(std::string* line, std::string* error, bool (*stop)()) {
  for (;;) {
    std::size_t newline = FindNewline();
    std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
    std::size_t length = end - start_;
    if (length > 0 && buffer_[end - 1] == '\r' && (newline != std::string::npos || end_)) {
      --length;
    }
    if (length > max_length_) {
      *error = "line " + std::to_string(lines_ + 1) + " of standard input is longer than " +
               std::to_string(max_length_) + " bytes" + limit_note_;
      return false;
    }
    if (newline != std::string::npos && start_ == 0 && length >= kHandOver) {
      // A long line is handed over, not copied: only the bytes after it
      // are, at most one chunk.
      std::string rest(buffer_, newline + 1);
      buffer_.resize(length);
      line->swap(buffer_);
      buffer_ = std::move(rest);
      scanned_ = 0;
      sized_ = false;
      ++lines_;
      return true;
    }
    if (newline != std::string::npos) {
      line->assign(buffer_, start_, length);
      start_ = newline + 1;
      ++lines_;
      return true;
    }
    if (end_) {
      if (start_ >= buffer_.size()) return false;
      if (start_ == 0 && length >= kHandOver) {
        buffer_.resize(length);
        line->swap(buffer_);
        std::string().swap(buffer_);
        ++lines_;
        return true;
      }
      line->assign(buffer_, start_, length);
      start_ = buffer_.size();
      ++lines_;
      return true;
    }
    // Drop what was consumed before the buffer grows.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // A regular file's size is known: the buffer grows to it at once
    // rather than doubling (which holds two copies while it moves).
    if (!sized_) {
      sized_ = true;
      struct stat st {};
      if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        buffer_.reserve(
            std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_length_ + 2));
    }
    char chunk[65536];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      end_ = true;
    } else if (errno == EINTR) {
      if (stop != nullptr && stop()) return false;
    } else {
      *error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
  }
}

// poll with no timeout when nothing complete is buffered.
bool LineReader::Ready() const {
  if (end_) return true;
  std::size_t from = scanned_ < start_ ? start_ : scanned_;
  if (buffer_.find('\n', from) != std::string::npos) return true;
  struct pollfd pfd = {fd_, POLLIN, 0};
  return poll(&pfd, 1, 0) != 0;  // data, end, an error: none will block
}

}  // namespace qmctl
