// message_source.h -- the bodies of the messages one put sends.
#ifndef QMCTL_MESSAGE_SOURCE_H
#define QMCTL_MESSAGE_SOURCE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "line_reader.h"

namespace qmctl {

// Hands out message bodies one at a time: the given texts, the bytes of one
// file, a generated body, or the lines of standard input, each repeated
// `count` times in a row.  Lines are read as they are needed, so a put from
// a pipe never holds more than one line in memory.
class MessageSource {
 public:
  // Exactly one of the sources is used: texts if not empty, else the file,
  // else a generated body of `size` bytes, else standard input.
  MessageSource(std::vector<std::string> texts, std::optional<std::string> file,
                std::optional<int64_t> size, int64_t count);

  // Loads what must be loaded before the first message (the file).  Returns
  // false with `error` set when it cannot be read.
  bool Prepare(std::string* error);

  // The next body.  Returns false at the end, or on a read error (then
  // `error` is set, else it stays empty).
  bool Next(std::string* body, std::string* error);

  // The number of messages, when known before they are read.
  std::optional<int64_t> Total() const;

  // Whether Next can return without waiting for input.
  bool Ready() const;

  // Whether the bodies are text (texts, generated, lines) rather than a
  // file's bytes.
  bool IsText() const { return !file_ || !texts_.empty(); }

 private:
  bool NextBody(std::string* body, std::string* error);

  std::vector<std::string> texts_;
  std::optional<std::string> file_;
  std::optional<int64_t> size_;
  int64_t count_;

  std::vector<std::string> bodies_;  // texts, the file or the generated body
  std::size_t next_body_ = 0;
  std::string current_;
  int64_t repeats_left_ = 0;
  LineReader lines_{0};  // standard input
};

}  // namespace qmctl

#endif  // QMCTL_MESSAGE_SOURCE_H
