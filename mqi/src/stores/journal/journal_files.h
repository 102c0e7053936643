// journal_files.h -- the segment files of a journal, as one session uses
// them: folder/journal/seg-0000, seg-0001, ...  Segments are preallocated
// and reused in the order they were filled (overwriting preallocated space
// syncs far faster than extending a file), so the live segments always
// carry consecutive generations from head_gen to tail_gen.
#ifndef MQI_SRC_JOURNAL_JOURNAL_FILES_H
#define MQI_SRC_JOURNAL_JOURNAL_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/fault_point.h"
#include "core/status.h"
#include "stores/journal/journal_index.h"

namespace mqi::journal {

// The size of new segments: $MQI_JOURNAL_SEGMENT_BYTES when set (at least
// 64 KiB; for tests that need segments to fill quickly), else 16 MiB.
uint64_t SegmentBytes();
// The size of a queue manager's first segment, at most.
constexpr uint64_t kFirstSegmentBytes = uint64_t{1} << 20;

class JournalFiles {
 public:
  JournalFiles() = default;
  JournalFiles(const JournalFiles&) = delete;
  JournalFiles& operator=(const JournalFiles&) = delete;
  ~JournalFiles();

  // `dir` is the queue manager's journal folder (which must exist).
  void Open(const std::string& dir) { dir_ = dir; }
  const std::string& dir() const { return dir_; }
  std::string PathOf(uint32_t slot) const;
  // The descriptor of segment file `slot`, opened on first use.
  Status Fd(uint32_t slot, int* fd);

  // Inside the mutex: writes the sealed `record` (sequence number `seq`) at
  // the tail, moving to a new or reused segment when it does not fit;
  // *start gets its position.  *rolled tells that a segment was closed (its
  // bytes should be synced soon, so that it can be reused).  When the
  // index's segment fields are damaged nothing is written: it fails with
  // *damage saying what is wrong.
  Status Append(Header* h, const std::string& record, uint64_t seq, uint64_t* start, bool* rolled,
                std::string* damage);
  // Inside the mutex: what Append does but the write: takes the space for
  // a record of `size` bytes at the tail (rolling as Append does); *start
  // gets its position and *slot the segment file it goes to.
  Status Reserve(Header* h, uint64_t size, uint64_t seq, uint64_t* start, uint32_t* slot,
                 bool* rolled, std::string* damage);
  // Without the mutex: writes `record` into the space Reserve gave it, at
  // journal position `start` of segment file `slot`.
  Status WriteAt(uint32_t slot, uint64_t start, const std::string& record);
  // Reads `size` bytes at `offset` of segment `slot`.  A file that ends
  // before them fails with 2195 and sets *cut_short (when given): that is
  // damage.  A file that cannot be opened or read fails with IoFailure's
  // reason (2102 when the process is short of something), which says
  // nothing about its bytes.
  Status Read(uint32_t slot, uint64_t offset, void* out, size_t size, bool* cut_short = nullptr);
  // fdatasync of segment `slot`.
  Status Sync(uint32_t slot);
  // fsync of the journal folder: makes its names (new, renamed and removed
  // segment files) durable.
  Status SyncDir();
  // Closes this session's descriptor of `slot`, if open (the file was
  // removed or replaced).
  void Forget(uint32_t slot);

  // Spare segments, made outside the mutex so that no append waits for a
  // new file: inside the mutex, whether a spare is wanted; outside it, a
  // zero-filled, synced file under a temporary name (*path); inside it
  // again, that file made the next segment file (or dropped when another
  // process was quicker).
  static bool NeedsSpare(const Header* h);
  Status MakeSpareFile(std::string* path);
  Status AdoptSpare(Header* h, const std::string& path);

 private:
  // Writes zeros over [from, to) of `fd`.
  Status WriteZeros(int fd, uint64_t from, uint64_t to);
  // Inside the mutex: makes a segment ready for a record of `needed` bytes
  // starting with sequence number `seq`; *damage as for Append.
  Status Roll(Header* h, uint64_t needed, uint64_t seq, std::string* damage);
  std::string dir_;
  std::vector<int> fds_;
};

}  // namespace mqi::journal

#endif  // MQI_SRC_JOURNAL_JOURNAL_FILES_H
