// message_source.cpp -- the bodies of the messages one put sends.
#include "message_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interrupt.h"

namespace qmctl {
namespace {

// A printable body of `size` bytes: the alphabet over and over.
std::string GeneratedBody(std::size_t size) {
  static const char kPattern[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string body(size, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = kPattern[i % 26];
  return body;
}

// "longer than 4194304 bytes, the longest message queue Q1 takes".
std::string TooLong(std::size_t max_length, const std::string& queue) {
  return "longer than " + std::to_string(max_length) + " bytes, the longest message queue " +
         queue + " takes";
}

// The longest JSON line a message of at most max_length bytes can need: the
// body in base64 (4 bytes for 3) and the descriptor's fields (well under
// 4 KiB).
std::size_t JsonLineMax(std::size_t max_length) { return max_length / 3 * 4 + 8 + 4096; }

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most `max_length` bytes of the file; more is an error as soon as
// one byte more is seen, so an endless file stops there.  The file names
// only what to read: it is opened like any file the user could read.
bool ReadBoundedFile(const std::string& path, std::size_t max_length, const std::string& queue,
                     std::string* out, std::string* error) {
  FileDescriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    *error = "--file " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "--file " + path + " is a directory; it must name a file";
    return false;
  }
  out->clear();
  // Sized once for a regular file, so that a large one is not copied
  // while the string doubles.
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    out->reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_length + 1));
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR && !Interrupted()) continue;
      *error = "--file " + path + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (out->size() + static_cast<std::size_t>(got) > max_length) {
      *error = "--file " + path + " is " + TooLong(max_length, queue);
      return false;
    }
    out->append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Keeps the options; nothing is read yet.
MessageSource::MessageSource(std::vector<std::string> texts, std::optional<std::string> file,
                             std::optional<int64_t> size, int64_t count, bool json)
    : texts_(std::move(texts)), file_(std::move(file)), size_(size), count_(count), json_(json) {}

// Closes the file of JSON lines.
MessageSource::~MessageSource() {
  if (lines_fd_ >= 0) ::close(lines_fd_);
}

// Fixes the list of bodies for every source except standard input.
bool MessageSource::Prepare(std::size_t max_length, const std::string& queue, std::string* error) {
  if (!texts_.empty()) {
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (texts_[i].size() > max_length) {
        *error = "--text number " + std::to_string(i + 1) + " is " + TooLong(max_length, queue);
        return false;
      }
    }
    bodies_ = texts_;
  } else if (file_ && json_) {
    lines_fd_ = ::open(file_->c_str(), O_RDONLY | O_CLOEXEC);
    if (lines_fd_ < 0) {
      *error = "--file " + *file_ + ": cannot open: " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(lines_fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = "--file " + *file_ + " is a directory; it must name a file";
      return false;
    }
    lines_.emplace(lines_fd_, JsonLineMax(max_length),
                   ", more than a message the longest queue " + queue + " takes can need");
  } else if (file_) {
    std::string content;
    if (!ReadBoundedFile(*file_, max_length, queue, &content, error)) return false;
    bodies_.push_back(std::move(content));
  } else if (size_) {
    if (static_cast<uint64_t>(*size_) > max_length) {
      *error = "--size " + std::to_string(*size_) + " is " + TooLong(max_length, queue);
      return false;
    }
    bodies_.push_back(GeneratedBody(static_cast<std::size_t>(*size_)));
  } else {
    std::size_t line_max = json_ ? JsonLineMax(max_length) : max_length;
    lines_.emplace(0, line_max,
                   json_ ? ", more than a message the longest queue " + queue + " takes can need"
                         : ", the longest message queue " + queue + " takes");
  }
  return true;
}

// Known for every source but standard input.
std::optional<int64_t> MessageSource::Total() const {
  if (ReadsLines()) return std::nullopt;
  return static_cast<int64_t>(bodies_.size()) * count_;
}

// The next distinct body: from the prepared list, or the next line of
// standard input.
bool MessageSource::NextBody(std::string* body, std::string* error) {
  if (!ReadsLines()) {
    if (next_body_ >= bodies_.size()) return false;
    *body = std::move(bodies_[next_body_++]);
    return true;
  }
  return lines_ && lines_->ReadLine(body, error, Interrupted);
}

// Only standard input can make Next wait, and only for a new line.
bool MessageSource::Ready() const {
  return repeats_left_ > 0 || !ReadsLines() || !lines_ || lines_->Ready();
}

// Repeats the current body until its count is used up.
bool MessageSource::Next(const std::string** body, std::string* error) {
  error->clear();
  if (repeats_left_ == 0) {
    if (count_ <= 0 || !NextBody(&current_, error)) {
      std::string().swap(current_);  // the last body's memory, before the commit
      return false;
    }
    repeats_left_ = count_;
  }
  --repeats_left_;
  *body = &current_;
  return true;
}

}  // namespace qmctl
