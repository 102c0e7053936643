// trace_format.h -- the records the file-system recording shim appends to
// its trace file, and their reader.
//
// A trace is a sequence of records, each a 32-bit length (of what follows
// it), a one-byte kind and the kind's fields: 64-bit numbers, and texts or
// byte strings as a 32-bit length and the bytes, all in the machine's byte
// order (the trace is read on the machine that wrote it).  Files are named
// by inode number, so that renames and several names of one file need no
// guessing; paths are relative to the traced data directory ("" is the
// directory itself).
//
// The trace starts with the data directory as it was when recording began
// (kBaseDir, kBaseFile and the kWrite / kZeros records of their bytes,
// ended by kBaseEnd): what was there is taken as durable, since the test
// syncs it first.  Every later record is one successful call of the
// recorded process, in the order the calls returned.
#ifndef TESTS_POWERLOSS_TRACE_FORMAT_H
#define TESTS_POWERLOSS_TRACE_FORMAT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace powerloss {

// The environment the shim reads: the trace file to append to, the data
// directory whose files it records, and the acknowledgement file whose
// writes it records as kAck.
inline constexpr const char* kTraceEnv = "POWERLOSS_TRACE";
inline constexpr const char* kRootEnv = "POWERLOSS_ROOT";
inline constexpr const char* kAckEnv = "POWERLOSS_ACK";

enum class Kind : uint8_t {
  kBaseDir = 1,  // ino, path
  kBaseFile,     // ino, size, path
  kBaseEnd,      //
  kOpen,         // ino, flags (kOpen*), path
  kClose,        // ino
  kWrite,        // ino, offset, bytes
  kZeros,        // ino, offset, length: a write of that many zero bytes
  kTruncate,     // ino, size
  kFallocate,    // ino, mode, offset, length
  kSync,         // ino, datasync (0 fsync, 1 fdatasync)
  kSyncRange,    // ino, offset, length: sync_file_range, which promises nothing
  kRename,       // flags (renameat2's), from, to
  kUnlink,       // path
  kMkdir,        // ino, path
  kRmdir,        // path
  kLink,         // from, to
  kAck,          // text: one write to the acknowledgement file
  kForeign,      // path: a name moved into or out of the directory, which a trace cannot follow
};

// kOpen flags.
inline constexpr uint64_t kOpenCreated = 1;    // the call made the file
inline constexpr uint64_t kOpenTruncated = 2;  // O_TRUNC on a file opened for writing
inline constexpr uint64_t kOpenDirectory = 4;

// Whether the file at `rel` is one of the two caches written through shared
// mappings, which a trace cannot see and the images leave out: the journal
// store's shared index (<queue manager>/index) and SQLite's wal-index
// (*-shm).  Both are rebuilt when missing.
inline bool MappedCache(std::string_view rel) {
  size_t slash = rel.find('/');
  bool shared_index = slash != std::string_view::npos && rel.substr(slash) == "/index";
  bool wal_index = rel.size() >= 4 && rel.substr(rel.size() - 4) == "-shm";
  return shared_index || wal_index;
}

// Builds one record in memory, so that it reaches the trace in one write.
class RecordWriter {
 public:
  explicit RecordWriter(Kind kind) {
    bytes_.resize(4);
    bytes_.push_back(static_cast<char>(kind));
  }
  RecordWriter& Number(uint64_t value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
  }
  RecordWriter& Bytes(const void* data, size_t size) {
    uint32_t length = static_cast<uint32_t>(size);
    bytes_.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
  }
  RecordWriter& Text(std::string_view text) { return Bytes(text.data(), text.size()); }
  // The finished record: its length filled in.
  const std::string& Done() {
    uint32_t length = static_cast<uint32_t>(bytes_.size() - 4);
    std::memcpy(bytes_.data(), &length, sizeof length);
    return bytes_;
  }

 private:
  std::string bytes_;
};

// One record as read back: the numbers and texts in field order.
struct Record {
  Kind kind{};
  std::vector<uint64_t> numbers;
  std::vector<std::string> texts;
};

// How many numbers and texts each kind carries, in that order (numbers
// first).  False for an unknown kind.
inline bool FieldsOf(Kind kind, int* numbers, int* texts) {
  switch (kind) {
    case Kind::kBaseDir:
      *numbers = 1;
      *texts = 1;
      return true;
    case Kind::kBaseFile:
      *numbers = 2;
      *texts = 1;
      return true;
    case Kind::kBaseEnd:
      *numbers = 0;
      *texts = 0;
      return true;
    case Kind::kOpen:
      *numbers = 2;
      *texts = 1;
      return true;
    case Kind::kClose:
      *numbers = 1;
      *texts = 0;
      return true;
    case Kind::kWrite:
      *numbers = 2;
      *texts = 1;
      return true;
    case Kind::kZeros:
      *numbers = 3;
      *texts = 0;
      return true;
    case Kind::kTruncate:
      *numbers = 2;
      *texts = 0;
      return true;
    case Kind::kFallocate:
      *numbers = 4;
      *texts = 0;
      return true;
    case Kind::kSync:
      *numbers = 2;
      *texts = 0;
      return true;
    case Kind::kSyncRange:
      *numbers = 3;
      *texts = 0;
      return true;
    case Kind::kRename:
      *numbers = 1;
      *texts = 2;
      return true;
    case Kind::kUnlink:
      *numbers = 0;
      *texts = 1;
      return true;
    case Kind::kMkdir:
      *numbers = 1;
      *texts = 1;
      return true;
    case Kind::kRmdir:
      *numbers = 0;
      *texts = 1;
      return true;
    case Kind::kLink:
      *numbers = 0;
      *texts = 2;
      return true;
    case Kind::kAck:
      *numbers = 0;
      *texts = 1;
      return true;
    case Kind::kForeign:
      *numbers = 0;
      *texts = 1;
      return true;
  }
  return false;
}

// Parses a whole trace.  False, with *error saying where, when a record is
// cut short or of an unknown kind.
inline bool ParseTrace(const std::string& trace, std::vector<Record>* records, std::string* error) {
  size_t pos = 0;
  while (pos < trace.size()) {
    uint32_t length = 0;
    if (trace.size() - pos < 5) break;
    std::memcpy(&length, trace.data() + pos, sizeof length);
    if (length < 1 || trace.size() - pos - 4 < length) break;
    size_t end = pos + 4 + length;
    size_t at = pos + 4;
    Record record;
    record.kind = static_cast<Kind>(trace[at++]);
    int numbers = 0, texts = 0;
    if (!FieldsOf(record.kind, &numbers, &texts)) {
      *error = "unknown record kind " + std::to_string(static_cast<int>(record.kind)) +
               " at byte " + std::to_string(pos);
      return false;
    }
    bool whole = true;
    for (int i = 0; i < numbers && whole; ++i) {
      uint64_t value = 0;
      whole = end - at >= sizeof value;
      if (whole) std::memcpy(&value, trace.data() + at, sizeof value);
      at += sizeof value;
      record.numbers.push_back(value);
    }
    for (int i = 0; i < texts && whole; ++i) {
      uint32_t size = 0;
      whole = end - at >= sizeof size;
      if (whole) std::memcpy(&size, trace.data() + at, sizeof size);
      at += sizeof size;
      whole = whole && end - at >= size;
      if (whole) record.texts.emplace_back(trace.data() + at, size);
      at += size;
    }
    if (!whole || at != end) {
      *error = "record at byte " + std::to_string(pos) + " does not match its kind";
      return false;
    }
    records->push_back(std::move(record));
    pos = end;
  }
  if (pos != trace.size()) {
    *error = "the trace ends in a partial record at byte " + std::to_string(pos);
    return false;
  }
  return true;
}

}  // namespace powerloss

#endif  // TESTS_POWERLOSS_TRACE_FORMAT_H
