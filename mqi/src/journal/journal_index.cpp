// journal_index.cpp -- mapping the shared index and its list operations;
// see journal_index.h.
#include "journal_index.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "io_status.h"
#include "wait_limits.h"

namespace mqi::journal {

namespace {

// This boot's id into *id: an index written before the last boot is
// garbage.  Fails (IoFailure) when it cannot be read: without it no index
// may be judged stale.
Status BootId(std::string* id) {
  static const char kPath[] = "/proc/sys/kernel/random/boot_id";
  int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoFailure("open", kPath);
  char text[64];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (got < 0) return IoFailure("read", kPath, err);
  id->assign(text, static_cast<size_t>(got));
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  if (id->empty()) return Fail(MQRC_UNEXPECTED_ERROR, std::string(kPath) + " is empty");
  id->resize(std::min<size_t>(id->size(), 47));
  return Ok();
}

// Whether the header at `h` was made by this build during this boot.
bool HeaderCurrent(const Header* h, const std::string& boot) {
  return h->magic == kIndexMagic && h->version == kIndexVersion && h->bytes == kIndexBytes &&
         std::strncmp(h->boot_id, boot.c_str(), sizeof h->boot_id) == 0;
}

// Makes `h` an empty header that asks for a rebuild.
Status InitHeader(Header* h, const std::string& boot) {
  std::memset(h, 0, sizeof *h);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&h->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return Fail(MQRC_UNEXPECTED_ERROR, std::string("index mutex: ") + std::strerror(rc));
  h->version = kIndexVersion;
  h->bytes = kIndexBytes;
  std::strncpy(h->boot_id, boot.c_str(), sizeof h->boot_id - 1);
  h->rebuild_needed = 1;
  // The magic last: a reader that sees it sees the rest.
  Store(h->magic, kIndexMagic);
  return Ok();
}

// Takes the exclusive file lock on `fd` (the index file `path`), waiting
// for another process's Open at most LockTimeoutMs, and less once the
// application asked that waits end.  flock has no timed form: a busy lock
// is tried again after a short sleep, growing to 20 ms.  Returns 2102 when
// the wait ends without the lock.
Status LockWholeFile(int fd, const std::string& path) {
  int64_t start = MonotonicMs();
  int64_t limit = -1;  // read only when the lock is busy
  for (useconds_t pause = 1000;; pause = std::min<useconds_t>(pause * 2, 20000)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno != EWOULDBLOCK && errno != EINTR)
      return IoFailure("lock", path);
    if (limit < 0) limit = LockTimeoutMs();
    int64_t waited = MonotonicMs() - start;
    if (waited >= kInterruptGraceMs && WaitsInterrupted())
      return Fail(MQRC_RESOURCE_PROBLEM, "interrupted while waiting for another process to "
                                         "open " + path);
    if (waited >= limit)
      return Fail(MQRC_RESOURCE_PROBLEM, path + " locked by another process for over " +
                                             WaitText(limit) + " (stopped or hung?)");
    ::usleep(pause);
  }
}

}  // namespace

IndexMap::~IndexMap() {
  if (base_ != nullptr) ::munmap(base_, kIndexBytes);
  if (fd_ >= 0) ::close(fd_);
}

Status IndexMap::Open(const std::string& path) {
  // Every failure below says nothing about the index's contents: the call
  // fails (2102 when the process is short of something, see IoFailure) and
  // the index stays as it is.  Only a refused permission on the queue
  // manager's own file is 2035.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd_ < 0)
    return errno == EACCES ? Fail(MQRC_NOT_AUTHORIZED, "open " + path + ": " + std::strerror(errno))
                           : IoFailure("open", path);
  // Only one process decides whether the file needs making anew.
  Status status = LockWholeFile(fd_, path);
  if (!status.ok()) return status;
  struct stat st;
  bool fresh = false;
  if (::fstat(fd_, &st) != 0) {
    status = IoFailure("stat", path);
  } else if (static_cast<uint64_t>(st.st_size) != kIndexBytes) {
    fresh = true;
    // The mode every queue manager file has, whatever the umask.
    if (::fchmod(fd_, 0660) != 0 || ::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(kIndexBytes)) != 0)
      status = IoFailure("size", path);
  }
  if (status.ok()) {
    base_ = ::mmap(nullptr, kIndexBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      status = IoFailure("map", path);
    }
  }
  // The header is written all over (buckets, slots, queues): back it whole
  // now.  On a full disk a session may still look (show, browse); what
  // would write new parts fails in BackEntries.
  if (status.ok()) {
    Status backed = Allocate(0, kHeaderBytes);
    header_backed_ = backed.ok();
    if (!backed.ok() && backed.reason != MQRC_Q_SPACE_NOT_AVAILABLE) status = backed;
  }
  std::string boot;
  if (status.ok()) status = BootId(&boot);
  if (status.ok()) {
    header_ = static_cast<Header*>(base_);
    entries_ = reinterpret_cast<MsgEntry*>(static_cast<char*>(base_) + kHeaderBytes);
    if (fresh || !HeaderCurrent(header_, boot))
      status = header_backed_ ? InitHeader(header_, boot)
                              : Fail(MQRC_Q_SPACE_NOT_AVAILABLE,
                                     "no room on the disk to make the journal index");
  }
  ::flock(fd_, LOCK_UN);
  return status;
}

Status IndexMap::Allocate(uint64_t offset, uint64_t bytes) {
  // Already backed (no hole in the range): nothing to do, and nothing to
  // fail on a full disk.
  off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
  if (hole >= 0 && static_cast<uint64_t>(hole) >= offset + bytes) return Ok();
  if (::fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0) return Ok();
  if (errno == ENOSPC || errno == EDQUOT)
    return Fail(MQRC_Q_SPACE_NOT_AVAILABLE, "no room on the disk for the journal index");
  if (errno == EOPNOTSUPP || errno == ENOSYS) return Ok();
  return IoFailure("allocate", "the journal index");
}

Status IndexMap::BackEntries(uint32_t count) {
  constexpr uint32_t kChunk = 4096;  // entries taken at a time
  if (!header_backed_) {
    Status status = Allocate(0, kHeaderBytes);
    if (!status.ok()) return status;
    header_backed_ = true;
  }
  if (count <= backed_entries_) return Ok();
  uint32_t upto = std::min<uint64_t>((uint64_t{count} + kChunk - 1) / kChunk * kChunk, kMaxMessages);
  Status status = Allocate(kHeaderBytes, uint64_t{upto} * sizeof(MsgEntry));
  if (status.ok()) backed_entries_ = upto;
  return status;
}

int LockTimeoutMs() { return WaitLimitMs("MQI_JOURNAL_LOCK_TIMEOUT_MS", 30000); }

void FutexWait(uint32_t* word, uint32_t seen, int timeout_ms) {
  struct timespec timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  ::syscall(SYS_futex, word, FUTEX_WAIT, seen, timeout_ms < 0 ? nullptr : &timeout, nullptr, 0);
}

void FutexWakeAll(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t AllocEntry(Header* h, MsgEntry* e) {
  uint32_t index = h->free_head;
  if (index != kNil && index < h->high_water) {
    h->free_head = e[index].next;
  } else if (h->high_water < kMaxMessages) {
    index = h->high_water++;
  } else {
    return kNil;
  }
  MsgEntry& entry = e[index];
  std::memset(&entry, 0, sizeof entry);
  entry.next = entry.prev = entry.seg_next = entry.seg_prev = entry.uow_next = kNil;
  entry.msgid_next = entry.msgid_prev = entry.correl_next = entry.correl_prev = kNil;
  entry.segment = kNil;
  entry.owner = -1;
  return index;
}

void FreeEntry(Header* h, MsgEntry* e, uint32_t index) {
  e[index].state = kFree;
  e[index].next = h->free_head;
  h->free_head = index;
}

uint32_t IdBucket(uint32_t queue, const uint8_t* id) {
  uint64_t hash = 1469598103934665603ULL ^ queue;
  for (int i = 0; i < 24; ++i) hash = (hash ^ id[i]) * 1099511628211ULL;
  return static_cast<uint32_t>(hash ^ (hash >> 32)) & (kIdBuckets - 1);
}

bool IsZeroId(const uint8_t* id) {
  for (int i = 0; i < 24; ++i)
    if (id[i] != 0) return false;
  return true;
}

void ClearIdBuckets(Header* h) {
  for (uint32_t i = 0; i < kIdBuckets; ++i) h->msgid_buckets[i] = h->correl_buckets[i] = kNil;
}

namespace {

// Adds / removes `index` to the chain of `buckets` its id falls in; `next`
// and `prev` pick the chain's links in an entry.
void ChainIn(uint32_t* buckets, MsgEntry* e, uint32_t index, const uint8_t* id,
             uint32_t MsgEntry::*next, uint32_t MsgEntry::*prev) {
  MsgEntry& entry = e[index];
  entry.*next = entry.*prev = kNil;
  if (IsZeroId(id)) return;
  uint32_t& head = buckets[IdBucket(entry.queue, id)];
  entry.*next = head;
  if (head != kNil) e[head].*prev = index;
  head = index;
}

void ChainOut(uint32_t* buckets, MsgEntry* e, uint32_t index, const uint8_t* id,
              uint32_t MsgEntry::*next, uint32_t MsgEntry::*prev) {
  MsgEntry& entry = e[index];
  if (IsZeroId(id)) return;
  if (entry.*prev != kNil) e[entry.*prev].*next = entry.*next;
  else buckets[IdBucket(entry.queue, id)] = entry.*next;
  if (entry.*next != kNil) e[entry.*next].*prev = entry.*prev;
  entry.*next = entry.*prev = kNil;
}

}  // namespace

void LinkQueue(Header* h, MsgEntry* e, uint32_t index) {
  ChainIn(h->msgid_buckets, e, index, e[index].msg_id, &MsgEntry::msgid_next,
          &MsgEntry::msgid_prev);
  ChainIn(h->correl_buckets, e, index, e[index].correl_id, &MsgEntry::correl_next,
          &MsgEntry::correl_prev);
  MsgEntry& entry = e[index];
  QueueEntry& q = h->queues[entry.queue];
  uint32_t& head = q.head[entry.priority];
  uint32_t& tail = q.tail[entry.priority];
  entry.next = kNil;
  entry.prev = tail;
  if (tail != kNil) e[tail].next = index; else head = index;
  tail = index;
}

void UnlinkQueue(Header* h, MsgEntry* e, uint32_t index) {
  ChainOut(h->msgid_buckets, e, index, e[index].msg_id, &MsgEntry::msgid_next,
           &MsgEntry::msgid_prev);
  ChainOut(h->correl_buckets, e, index, e[index].correl_id, &MsgEntry::correl_next,
           &MsgEntry::correl_prev);
  MsgEntry& entry = e[index];
  QueueEntry& q = h->queues[entry.queue];
  if (entry.prev != kNil) e[entry.prev].next = entry.next; else q.head[entry.priority] = entry.next;
  if (entry.next != kNil) e[entry.next].prev = entry.prev; else q.tail[entry.priority] = entry.prev;
  entry.next = entry.prev = kNil;
}

void LinkSegment(Header* h, MsgEntry* e, uint32_t index, uint32_t slot) {
  MsgEntry& entry = e[index];
  Segment& seg = h->segments[slot];
  entry.segment = slot;
  entry.seg_next = kNil;
  entry.seg_prev = seg.tail;
  if (seg.tail != kNil) e[seg.tail].seg_next = index; else seg.head = index;
  seg.tail = index;
  ++seg.live;
}

void UnlinkSegment(Header* h, MsgEntry* e, uint32_t index) {
  MsgEntry& entry = e[index];
  if (entry.segment == kNil) return;
  Segment& seg = h->segments[entry.segment];
  if (entry.seg_prev != kNil) e[entry.seg_prev].seg_next = entry.seg_next; else seg.head = entry.seg_next;
  if (entry.seg_next != kNil) e[entry.seg_next].seg_prev = entry.seg_prev; else seg.tail = entry.seg_prev;
  entry.seg_next = entry.seg_prev = kNil;
  entry.segment = kNil;
  // A closed segment whose last message goes may be reused once everything
  // written so far (the records that removed or moved its messages) is on
  // disk.
  if (--seg.live == 0 && seg.gen != h->tail_gen) seg.free_at = h->tail_lsn;
}

uint32_t FindQueue(const Header* h, int64_t qid) {
  for (uint32_t i = 0; i < kMaxQueues; ++i)
    if (h->queues[i].qid == qid) return i;
  return kNil;
}

}  // namespace mqi::journal
