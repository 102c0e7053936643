// journal_files.cpp -- segment files: append, roll, read, sync; see
// journal_files.h.
#include "stores/journal/journal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/io_status.h"
#include "stores/journal/journal_format.h"

namespace mqi::journal {

uint64_t SegmentBytes() {
  if (const char* text = std::getenv("MQI_JOURNAL_SEGMENT_BYTES")) {
    uint64_t bytes = std::strtoull(text, nullptr, 10);
    if (bytes >= 65536) return (bytes + 4095) / 4096 * 4096;
  }
  return uint64_t{16} << 20;
}

namespace {

// Whether a commit record reserved in generation `gen` is still to be
// published: its messages are not yet counted live in the segment, but
// their bytes are there (or about to be), so the segment is not free.
bool HoldsUnpublished(Header* h, uint64_t gen) {
  uint32_t high = std::min(h->slot_high, kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    Slot& s = h->slots[i];
    if (Pending(Load(s.pend_state)) && GenOf(s.pend_start) == gen) return true;
  }
  return false;
}

}  // namespace

JournalFiles::~JournalFiles() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

std::string JournalFiles::PathOf(uint32_t slot) const {
  char name[32];
  std::snprintf(name, sizeof name, "/seg-%04u", slot);
  return dir_ + name;
}

Status JournalFiles::Fd(uint32_t slot, int* fd) {
  if (slot >= fds_.size()) fds_.resize(slot + 1, -1);
  if (fds_[slot] < 0) {
    std::string path = PathOf(slot);
    int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (opened < 0) return IoFailure("open", path);
    // The mode every queue manager file has, whatever the umask; a file
    // whose mode cannot be set is not used for anyone's messages.
    struct stat st;
    if (::fstat(opened, &st) != 0 || ((st.st_mode & 0777) != 0660 && ::fchmod(opened, 0660) != 0)) {
      Status status = IoFailure("chmod", path);
      ::close(opened);
      return status;
    }
    fds_[slot] = opened;
  }
  *fd = fds_[slot];
  return Ok();
}

void JournalFiles::Forget(uint32_t slot) {
  if (slot < fds_.size() && fds_[slot] >= 0) {
    ::close(fds_[slot]);
    fds_[slot] = -1;
  }
}

Status JournalFiles::SyncDir() {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoFailure("open", dir_);
  Status status = ::fsync(fd) == 0 ? Ok() : IoFailure("sync", dir_);
  ::close(fd);
  return status;
}

Status JournalFiles::Roll(Header* h, uint64_t needed, uint64_t seq, std::string* damage) {
  // The first segment is small, so that a queue manager that holds little
  // never writes much; later ones have the full size.
  uint64_t size = h->segment_files == 0 ? std::min<uint64_t>(SegmentBytes(), kFirstSegmentBytes)
                                        : SegmentBytes();
  if (needed + kSegmentHeaderBytes > size)
    size = (needed + kSegmentHeaderBytes + 4095) / 4096 * 4096;
  // The segment being closed: if nothing in it is alive, it may be reused
  // once everything up to here is on disk.
  uint32_t files = SegmentFiles(h);
  // The live segments must be there, one file per generation from head_gen
  // to tail_gen: a roll is rare enough to count them.
  if (h->tail_gen != 0) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < files; ++i)
      if (h->segments[i].gen >= h->head_gen && h->segments[i].gen <= h->tail_gen) ++live;
    if (h->head_gen == 0 || h->head_gen > h->tail_gen || live != h->tail_gen - h->head_gen + 1) {
      *damage = "the segment files hold " + std::to_string(live) + " of the live generations " +
                std::to_string(h->head_gen) + " to " + std::to_string(h->tail_gen);
      return Fail(MQRC_UNEXPECTED_ERROR, "journal index damaged: " + *damage);
    }
    assert(ValidSegmentSlot(h, h->tail_slot));  // Append checked it
    Segment& closing = h->segments[h->tail_slot];
    if (closing.live == 0) closing.free_at = h->tail_lsn;
  }
  uint32_t slot = kNil;
  bool reused = false;  // the oldest segment; the head moves on once it is rolled into
  // The oldest live segment once nothing in it is alive and the records
  // that emptied it are durable, else a free file, else a new file: reuse
  // first, so that the files stay as few as the live messages allow.
  if (h->head_gen != 0 && h->head_gen < h->tail_gen) {
    for (uint32_t i = 0; i < files; ++i) {
      Segment& seg = h->segments[i];
      if (seg.gen != h->head_gen) continue;
      // A record written outside the mutex and synced, but not yet
      // published, counts for nothing in `live`: it keeps the segment too.
      if (seg.live == 0 && seg.free_at <= Load(h->synced_lsn) && seg.size >= size &&
          !HoldsUnpublished(h, seg.gen)) {
        slot = i;
        reused = true;
      }
      break;
    }
  }
  for (uint32_t i = 0; i < files && slot == kNil; ++i)
    if (h->segments[i].gen == 0 && h->segments[i].size >= size) slot = i;
  bool created = false;
  if (slot == kNil) {
    if (h->segment_files >= kMaxSegments)
      return Fail(MQRC_UNEXPECTED_ERROR,
                  "journal has " + std::to_string(kMaxSegments) + " segments and none is free");
    slot = h->segment_files;
    created = true;
  }
  int fd = -1;
  Status status = Fd(slot, &fd);
  if (!status.ok()) return status;
  if (created) {
    // Written, not just allocated: overwriting written blocks syncs far
    // faster than filling unwritten extents.  Normally a spare made outside
    // the mutex (PrepareSpare) is found first and this never runs.  The
    // new name is made durable before any record in the file can be
    // acknowledged; a file that could not be made whole goes again, so
    // that a full disk leaves nothing half made behind.
    status = WriteZeros(fd, 0, size);
    if (status.ok()) status = SyncDir();
    if (!status.ok()) {
      Forget(slot);
      ::unlink(PathOf(slot).c_str());
      SyncDir();
      return status;
    }
    h->segment_files = slot + 1;
  } else if (h->segments[slot].size > size) {
    size = h->segments[slot].size;
  }
  uint64_t gen = h->tail_gen + 1;
  char block[kSegmentHeaderBytes] = {};
  SegmentHeader header = MakeSegmentHeader(gen, seq, size);
  std::memcpy(block, &header, sizeof header);
  if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
    return IoFailure("write", PathOf(slot));
  if (!created) FaultPoint("reuse");
  if (reused) ++h->head_gen;
  Segment& seg = h->segments[slot];
  seg = Segment{};
  seg.gen = gen;
  seg.size = size;
  seg.head = seg.tail = kNil;
  h->tail_gen = gen;
  h->tail_slot = slot;
  if (h->head_gen == 0) h->head_gen = gen;
  h->tail_lsn = Lsn(gen, kSegmentHeaderBytes);
  return Ok();
}

Status JournalFiles::WriteZeros(int fd, uint64_t from, uint64_t to) {
  static const std::vector<char> zeros(1 << 20, 0);
  for (uint64_t off = from; off < to; off += zeros.size()) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - off));
    ssize_t written = ::pwrite(fd, zeros.data(), len, static_cast<off_t>(off));
    if (written != static_cast<ssize_t>(len)) {
      if (written >= 0) errno = ENOSPC;  // a short write: the disk is full
      return IoFailure("write", dir_ + " segment");
    }
  }
  return Ok();
}

bool JournalFiles::NeedsSpare(const Header* h) {
  for (uint32_t i = 0; i < SegmentFiles(h); ++i) {
    const Segment& seg = h->segments[i];
    if (seg.gen == 0 && seg.size >= SegmentBytes()) return false;  // one is ready
    // The oldest segment, empty: the next roll reuses it.
    if (seg.gen != 0 && seg.gen == h->head_gen && h->head_gen < h->tail_gen && seg.live == 0)
      return false;
  }
  return h->segment_files < kMaxSegments;
}

Status JournalFiles::MakeSpareFile(std::string* path) {
  *path = dir_ + "/spare-" + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return IoFailure("open", *path);
  Status status = ::fchmod(fd, 0660) == 0 ? Ok() : IoFailure("chmod", *path);
  if (status.ok()) status = WriteZeros(fd, 0, SegmentBytes());
  if (status.ok() && ::fdatasync(fd) != 0) status = IoFailure("sync", *path);
  ::close(fd);
  if (!status.ok()) ::unlink(path->c_str());
  return status;
}

Status JournalFiles::AdoptSpare(Header* h, const std::string& path) {
  if (!NeedsSpare(h)) {
    ::unlink(path.c_str());
    return Ok();
  }
  uint32_t slot = h->segment_files;
  Forget(slot);
  if (::rename(path.c_str(), PathOf(slot).c_str()) != 0) {
    Status status = IoFailure("rename", path);
    ::unlink(path.c_str());
    return status;
  }
  // Durable before a record goes in: after a power failure the file must
  // be found under the name the index gave it.  (Under its spare name it
  // would hold nothing but zeros, and recovery would drop it.)
  Status synced = SyncDir();
  if (!synced.ok()) return synced;
  Segment& seg = h->segments[slot];
  seg = Segment{};
  seg.size = SegmentBytes();
  seg.head = seg.tail = kNil;
  h->segment_files = slot + 1;
  return Ok();
}

Status JournalFiles::Reserve(Header* h, uint64_t size, uint64_t seq, uint64_t* start,
                             uint32_t* slot, bool* rolled, std::string* damage) {
  if (h->tail_gen != 0 && !ValidSegmentSlot(h, h->tail_slot)) {
    *damage = "the tail segment slot " + std::to_string(h->tail_slot) + " is out of range";
    return Fail(MQRC_UNEXPECTED_ERROR, "journal index damaged: " + *damage);
  }
  if (h->tail_gen == 0 || OffsetOf(h->tail_lsn) + size > h->segments[h->tail_slot].size) {
    Status status = Roll(h, size, seq, damage);
    if (!status.ok()) return status;
    *rolled = true;
  }
  // The descriptor now, so that the write outside the mutex fails only on
  // the write itself.
  int fd = -1;
  Status status = Fd(h->tail_slot, &fd);
  if (!status.ok()) return status;
  *start = h->tail_lsn;
  *slot = h->tail_slot;
  h->tail_lsn += size;
  return Ok();
}

Status JournalFiles::WriteAt(uint32_t slot, uint64_t start, const std::string& record) {
  int fd = -1;
  Status status = Fd(slot, &fd);
  if (!status.ok()) return status;
  ssize_t written = ::pwrite(fd, record.data(), record.size(), static_cast<off_t>(OffsetOf(start)));
  if (written != static_cast<ssize_t>(record.size())) {
    if (written >= 0) errno = ENOSPC;
    return IoFailure("write", PathOf(slot));
  }
  return Ok();
}

Status JournalFiles::Append(Header* h, const std::string& record, uint64_t seq, uint64_t* start,
                            bool* rolled, std::string* damage) {
  uint32_t slot = kNil;
  Status status = Reserve(h, record.size(), seq, start, &slot, rolled, damage);
  if (!status.ok()) return status;
  status = WriteAt(slot, *start, record);
  // Inside the mutex nobody reserved after it: the next record takes the
  // same space again.
  if (!status.ok()) h->tail_lsn = *start;
  return status;
}

Status JournalFiles::Read(uint32_t slot, uint64_t offset, void* out, size_t size, bool* cut_short) {
  int fd = -1;
  Status status = Fd(slot, &fd);
  if (!status.ok()) return status;
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, static_cast<char*>(out) + done, size - done,
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      if (cut_short != nullptr) *cut_short = true;
      return Fail(MQRC_UNEXPECTED_ERROR, PathOf(slot) + " ends at byte " +
                                             std::to_string(offset + done) + ", before the " +
                                             std::to_string(size) + " bytes at " +
                                             std::to_string(offset) + ": it was cut short");
    }
    if (got < 0) return IoFailure("read", PathOf(slot));
    done += static_cast<size_t>(got);
  }
  return Ok();
}

Status JournalFiles::Sync(uint32_t slot) {
  int fd = -1;
  Status status = Fd(slot, &fd);
  if (!status.ok()) return status;
  if (::fdatasync(fd) != 0) return IoFailure("sync", PathOf(slot));
  return Ok();
}

}  // namespace mqi::journal
