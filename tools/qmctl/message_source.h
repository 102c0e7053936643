// message_source.h -- the bodies of the messages one put sends.
#ifndef QMCTL_MESSAGE_SOURCE_H
#define QMCTL_MESSAGE_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_reader.h"

namespace qmctl {

// Hands out message bodies one at a time: the given texts, the bytes of one
// file, a generated body, or the lines of standard input, each repeated
// `count` times in a row.  Nothing is read or built before Prepare, which
// knows the longest body the queue takes: no body ever grows past it, so a
// huge file, /dev/zero or an endless line cost at most that much memory.
class MessageSource {
 public:
  // Exactly one of the sources is used: texts if not empty, else the file,
  // else a generated body of `size` bytes, else standard input.  With
  // `json`, each line of the file, or else of standard input, is one
  // message in the form `get --json` writes, which may be longer than the
  // body it carries (texts and a size do not go with `json`).
  MessageSource(std::vector<std::string> texts, std::optional<std::string> file,
                std::optional<int64_t> size, int64_t count, bool json);
  ~MessageSource();
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;

  // Loads or builds what comes before the first message (the file, the
  // generated body) and checks every body against `max_length`, the most
  // the queue `queue` takes.  Returns false with `error` set otherwise.
  bool Prepare(std::size_t max_length, const std::string& queue, std::string* error);

  // The next body (or JSON line), valid until the next call.  Returns false
  // at the end, on an interruption, or on a read error (then `error` is
  // set, else it stays empty).
  bool Next(const std::string** body, std::string* error);

  // Frees the body (or line) Next returned last when it is not repeated:
  // what was taken from it is all that is kept.
  void ReleaseLast() {
    if (repeats_left_ == 0) std::string().swap(current_);
  }

  // The number of messages, when known before they are read.
  std::optional<int64_t> Total() const;

  // Whether Next can return without waiting for input.
  bool Ready() const;

  // Whether the bodies are text (texts, generated, lines) rather than a
  // file's bytes.
  bool IsText() const { return !file_ || !texts_.empty(); }

  // Whether the messages come from standard input.
  bool ReadsInput() const { return texts_.empty() && !file_ && !size_; }

  // Whether each message is one line read in turn (standard input, or the
  // file of JSON lines), and where those lines come from, for messages
  // ("standard input", "--file dump.jsonl").
  bool ReadsLines() const { return ReadsInput() || (json_ && file_ && texts_.empty()); }
  std::string LineSource() const {
    return ReadsInput() || !file_ ? "standard input" : "--file " + *file_;
  }

 private:
  bool NextBody(std::string* body, std::string* error);

  std::vector<std::string> texts_;
  std::optional<std::string> file_;
  std::optional<int64_t> size_;
  int64_t count_;
  bool json_;

  std::vector<std::string> bodies_;  // texts, the file or the generated body
  std::size_t next_body_ = 0;
  std::string current_;
  int64_t repeats_left_ = 0;
  std::optional<LineReader> lines_;  // the lines, once prepared
  int lines_fd_ = -1;                // the file of JSON lines, while open
};

}  // namespace qmctl

#endif  // QMCTL_MESSAGE_SOURCE_H
