// message_source.cpp -- the bodies of the messages one put sends.
#include "message_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qmctl {

// Keeps the options; nothing is read yet.
MessageSource::MessageSource(std::vector<std::string> texts,
                             std::optional<std::string> file,
                             std::optional<int64_t> size, int64_t count)
    : texts_(std::move(texts)),
      file_(std::move(file)),
      size_(size),
      count_(count) {}

// A printable body of `size` bytes: the alphabet over and over.
static std::string GeneratedBody(int64_t size) {
  static const char kPattern[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string body(static_cast<std::size_t>(size), ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = kPattern[i % 26];
  return body;
}

// Reads the whole file in binary; the file names only what to read, it is
// opened like any file the user could read himself.
static bool ReadWholeFile(const std::string& path, std::string* out,
                          std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Fixes the list of bodies for every source except standard input.
bool MessageSource::Prepare(std::string* error) {
  if (!texts_.empty()) {
    bodies_ = texts_;
  } else if (file_) {
    std::string content;
    if (!ReadWholeFile(*file_, &content, error)) return false;
    bodies_.push_back(std::move(content));
  } else if (size_) {
    bodies_.push_back(GeneratedBody(*size_));
  }
  return true;
}

// Known for every source but standard input.
std::optional<int64_t> MessageSource::Total() const {
  if (!texts_.empty() || file_ || size_) {
    return static_cast<int64_t>(bodies_.size()) * count_;
  }
  return std::nullopt;
}

// The next distinct body: from the prepared list, or the next line of
// standard input without its newline.
bool MessageSource::NextBody(std::string* body, std::string* error) {
  if (!texts_.empty() || file_ || size_) {
    if (next_body_ >= bodies_.size()) return false;
    *body = bodies_[next_body_++];
    return true;
  }
  return lines_.ReadLine(body, error);
}

// Only standard input can make Next wait, and only for a new line.
bool MessageSource::Ready() const {
  bool reads_input = texts_.empty() && !file_ && !size_;
  return repeats_left_ > 0 || !reads_input || lines_.Ready();
}

// Repeats the current body until its count is used up.
bool MessageSource::Next(std::string* body, std::string* error) {
  error->clear();
  if (repeats_left_ == 0) {
    if (count_ <= 0 || !NextBody(&current_, error)) return false;
    repeats_left_ = count_;
  }
  --repeats_left_;
  *body = current_;
  return true;
}

}  // namespace qmctl
