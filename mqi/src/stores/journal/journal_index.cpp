// journal_index.cpp -- mapping the shared index and its list operations;
// see journal_index.h.
#include "stores/journal/journal_index.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "stores/journal/journal_format.h"

#include "core/clock.h"
#include "core/io_status.h"
#include "core/wait_limits.h"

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
    if (errno != EWOULDBLOCK && errno != EINTR) return IoFailure("lock", path);
    if (limit < 0) limit = LockTimeoutMs();
    int64_t waited = MonotonicMs() - start;
    if (waited >= kInterruptGraceMs && WaitsInterrupted())
      return Fail(MQRC_RESOURCE_PROBLEM,
                  "interrupted while waiting for another process to "
                  "open " +
                      path);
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
    if (::fchmod(fd_, 0660) != 0 || ::ftruncate(fd_, 0) != 0 ||
        ::ftruncate(fd_, static_cast<off_t>(kIndexBytes)) != 0)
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
  uint32_t upto = std::min<uint64_t>((uint64_t{count} + kChunk - 1) / kChunk * kChunk,
                                     kMaxMessages);
  // Only the entries beyond those known backed are looked at: the search
  // for a hole walks the file's cached pages, so asking about the whole
  // range each time grew with the pool (and runs inside the mutex).
  Status status = Allocate(kHeaderBytes + uint64_t{backed_entries_} * sizeof(MsgEntry),
                           uint64_t{upto - backed_entries_} * sizeof(MsgEntry));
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

namespace {

// Sets *damage, when wanted, to `what`; returns false, for the list
// operations to return.
bool Damaged(std::string* damage, std::string what) {
  if (damage != nullptr) *damage = std::move(what);
  return false;
}

// A number as the error log shows it.
std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

bool CheckHeader(const Header* h, std::string* damage) {
  // Sealed as the last holder left them: they are what the code made them,
  // and the code keeps them in range.
  if (HeaderSealed(h)) return true;
  if (h->high_water > kMaxMessages)
    return Damaged(damage, "the entry high water " + Number(h->high_water) + " is out of range");
  if (!ValidLink(h, h->free_head))
    return Damaged(damage, "the free list head " + Number(h->free_head) + " is out of range");
  if (h->slot_high > kMaxSlots)
    return Damaged(damage, "the slot high water " + Number(h->slot_high) + " is out of range");
  // kRunning, kQuiescing, kStopped.
  if (h->qmgr_state > 2)
    return Damaged(damage, "the queue manager state " + Number(h->qmgr_state) + " is unknown");
  uint32_t files = h->segment_files;
  if (files > kMaxSegments)
    return Damaged(damage, "the segment file count " + Number(files) + " is out of range");
  if (h->tail_gen == 0) {
    if (h->head_gen != 0 || h->tail_lsn != 0)
      return Damaged(damage, "the journal has no tail segment but a head generation " +
                                 Number(h->head_gen) + " or a tail " + Number(h->tail_lsn));
  } else {
    if (h->tail_slot >= files || h->segments[h->tail_slot].gen != h->tail_gen)
      return Damaged(damage, "the tail segment slot " + Number(h->tail_slot) +
                                 " does not hold the tail generation " + Number(h->tail_gen));
    if (h->head_gen == 0 || h->head_gen > h->tail_gen || h->tail_gen - h->head_gen >= files)
      return Damaged(damage, "the live segment generations " + Number(h->head_gen) + " to " +
                                 Number(h->tail_gen) + " do not fit " + Number(files) +
                                 " segment files");
    uint64_t offset = OffsetOf(h->tail_lsn);
    if (GenOf(h->tail_lsn) != h->tail_gen || offset < kSegmentHeaderBytes ||
        offset > h->segments[h->tail_slot].size)
      return Damaged(damage,
                     "the journal tail " + Number(h->tail_lsn) + " is outside the tail segment");
  }
  if (Load(h->synced_lsn) > h->tail_lsn)
    return Damaged(damage, "the synced position " + Number(h->synced_lsn) +
                               " is past the journal tail " + Number(h->tail_lsn));
  // In range, yet changed since the last holder sealed them.
  return Damaged(damage,
                 "its header fields do not match their seal: one was overwritten "
                 "outside the mutex (sequence " +
                     Number(h->next_seq) + ", message number " + Number(h->next_mno) + ", tail " +
                     Number(h->tail_lsn) + ", entries " + Number(h->high_water) + ")");
}

std::string ChainWalk::Problem() const {
  switch (fault_) {
    case kNone: return "";
    case kOutOfRange:
      return from_ == kNil
                 ? "head " + Number(bad_) + " is out of range"
                 : "entry " + Number(from_) + " links to " + Number(bad_) + ", out of range";
    case kNoBackLink:
      return "entry " + Number(bad_) + " does not link back to " +
             (from_ == kNil ? std::string("the head") : "entry " + Number(from_));
    case kLoops: return "loops: more than " + Number(limit_) + " steps";
  }
  return "";
}

std::string FifoName(uint32_t queue, uint32_t priority) {
  return "queue " + Number(queue) + " priority " + Number(priority);
}

bool CheckOpenWork(const Header* h, const MsgEntry* e, uint32_t slot, std::string* damage) {
  assert(slot < kMaxSlots);
  ChainWalk walk(h, e, h->slots[slot].uow_head, &MsgEntry::uow_next);
  for (uint32_t i; walk.Next(&i);) {
    const MsgEntry& m = e[i];
    if (m.owner != static_cast<int32_t>(slot) || (m.state != kGot && m.state != kReserved) ||
        !ValidQueue(m.queue))
      return Damaged(damage, "open work of slot " + Number(slot) + ": entry " + Number(i) +
                                 " (state " + Number(m.state) + ", owner " +
                                 std::to_string(m.owner) + ", queue " + Number(m.queue) +
                                 ") is not its own");
  }
  if (walk.damaged())
    return Damaged(damage, "open work of slot " + Number(slot) + ": " + walk.Problem());
  return true;
}

bool CheckWhole(const Header* h, const MsgEntry* e, std::string* damage) {
  for (uint32_t qi = 0; qi < kMaxQueues; ++qi) {
    const QueueEntry& q = h->queues[qi];
    if (q.qid == 0) continue;
    uint32_t on_fifos = 0;
    for (uint32_t p = 0; p < kPriorities; ++p) {
      ChainWalk walk(h, e, q.head[p], &MsgEntry::next, &MsgEntry::prev);
      uint32_t last = kNil;
      for (uint32_t i; walk.Next(&i);) {
        if (!OnFifo(e[i], qi, p))
          return Damaged(damage, FifoName(qi, p) + " holds entry " + Number(i) + " of queue " +
                                     Number(e[i].queue) + " priority " + Number(e[i].priority) +
                                     " state " + Number(e[i].state));
        last = i;
        ++on_fifos;
      }
      if (walk.damaged()) return Damaged(damage, FifoName(qi, p) + " " + walk.Problem());
      if (q.tail[p] != last)
        return Damaged(damage, FifoName(qi, p) + " ends at " + Number(last) + ", its tail is " +
                                   Number(q.tail[p]));
    }
    if (on_fifos != q.committed || q.committed > q.stored)
      return Damaged(damage, "queue " + Number(qi) + " counts " + Number(q.committed) +
                                 " committed of " + Number(q.stored) +
                                 " stored messages, its FIFOs hold " + Number(on_fifos));
  }
  for (uint32_t slot = 0; slot < SegmentFiles(h); ++slot) {
    const Segment& seg = h->segments[slot];
    if (seg.gen == 0) continue;
    ChainWalk walk(h, e, seg.head, &MsgEntry::seg_next, &MsgEntry::seg_prev);
    uint64_t count = 0;
    for (uint32_t i; walk.Next(&i);) {
      const MsgEntry& m = e[i];
      if (m.segment != slot || (m.state != kCommitted && m.state != kGot && m.state != kAside))
        return Damaged(damage, "segment slot " + Number(slot) + " holds entry " + Number(i) +
                                   " of segment slot " + Number(m.segment) + " state " +
                                   Number(m.state));
      ++count;
    }
    if (walk.damaged())
      return Damaged(damage, "segment slot " + Number(slot) + " " + walk.Problem());
    if (count != seg.live)
      return Damaged(damage, "segment slot " + Number(slot) + " counts " + Number(seg.live) +
                                 " live messages, its list holds " + Number(count));
  }
  ChainWalk free_list(h, e, h->free_head, &MsgEntry::next);
  for (uint32_t i; free_list.Next(&i);)
    if (e[i].state != kFree)
      return Damaged(damage,
                     "the free list holds entry " + Number(i) + " in state " + Number(e[i].state));
  if (free_list.damaged()) return Damaged(damage, "the free list " + free_list.Problem());
  for (uint32_t slot = 0; slot < kMaxSlots; ++slot)
    if (h->slots[slot].token != 0 && !CheckOpenWork(h, e, slot, damage)) return false;
  return true;
}

uint32_t AllocEntry(Header* h, MsgEntry* e, std::string* damage) {
  uint32_t index = h->free_head;
  if (index != kNil) {
    if (!ValidEntry(h, index)) {
      Damaged(damage, "the free list head " + Number(index) + " is out of range");
      return kNil;
    }
    uint32_t next = e[index].next;
    if (damage != nullptr && e[index].state != kFree) {
      // Taken already: the list leads back into entries in use.
      Damaged(damage, "the free list leads to entry " + Number(index) + ", which is in use");
      return kNil;
    }
    if (!ValidLink(h, next)) {
      Damaged(damage,
              "free entry " + Number(index) + " links to " + Number(next) + ", out of range");
      return kNil;
    }
    h->free_head = next;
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
  entry.state = kReserved;
  return index;
}

void FreeEntry(Header* h, MsgEntry* e, uint32_t index) {
  assert(index < kMaxMessages);
  e[index].state = kFree;
  e[index].next = h->free_head;
  h->free_head = index;
}

void MarkFreeList(Header* h, MsgEntry* e) {
  ChainWalk walk(h, e, h->free_head, &MsgEntry::next);
  for (uint32_t i; walk.Next(&i);) e[i].state = kFree;
  // The rebuild made the list a moment ago.
  assert(!walk.damaged());
}

uint32_t IdBucket(uint32_t queue, const uint8_t* id) {
  // A word at a time: every put and get of a message with an id hashes it.
  uint64_t words[3];
  std::memcpy(words, id, sizeof words);
  uint64_t hash = 1469598103934665603ULL ^ queue;
  for (uint64_t word : words) {
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
  }
  return static_cast<uint32_t>(hash ^ (hash >> 32)) & (kIdBuckets - 1);
}

bool IsZeroId(const uint8_t* id) {
  uint64_t words[3];
  std::memcpy(words, id, sizeof words);
  return (words[0] | words[1] | words[2]) == 0;
}

void ClearIdBuckets(Header* h) {
  for (uint32_t i = 0; i < kIdBuckets; ++i) h->msgid_buckets[i] = h->correl_buckets[i] = kNil;
}

namespace {

// One of the id chains an entry is on: the buckets, the links, and the
// bucket the entry's id falls in (kNil for an all-zero id, never chained),
// worked out once per operation.
struct IdChain {
  const char* name;  // for the error log
  uint32_t* buckets;
  uint32_t MsgEntry::*next;
  uint32_t MsgEntry::*prev;
  uint32_t bucket;
};

// The MsgId and the CorrelId chain of `entry`.
IdChain MsgIdChain(Header* h, const MsgEntry& entry) {
  return {"MsgId", h->msgid_buckets, &MsgEntry::msgid_next, &MsgEntry::msgid_prev,
          IsZeroId(entry.msg_id) ? kNil : IdBucket(entry.queue, entry.msg_id)};
}
IdChain CorrelIdChain(Header* h, const MsgEntry& entry) {
  return {"CorrelId", h->correl_buckets, &MsgEntry::correl_next, &MsgEntry::correl_prev,
          IsZeroId(entry.correl_id) ? kNil : IdBucket(entry.queue, entry.correl_id)};
}

// Whether entry `index` can go at the head of its id chain: the bucket's
// head is nil or an entry that starts the chain.
bool CanChainIn(const Header* h, const MsgEntry* e, const IdChain& chain, std::string* damage) {
  if (chain.bucket == kNil) return true;
  uint32_t head = chain.buckets[chain.bucket];
  if (!ValidLink(h, head))
    return Damaged(damage, std::string(chain.name) + " bucket " + Number(chain.bucket) + " head " +
                               Number(head) + " is out of range");
  if (head != kNil && e[head].*chain.prev != kNil)
    return Damaged(damage, std::string(chain.name) + " bucket " + Number(chain.bucket) +
                               " starts at entry " + Number(head) + ", which links back");
  return true;
}

// Whether entry `index` can leave its id chain: its neighbours (or the
// bucket) point at it.
bool CanChainOut(const Header* h, const MsgEntry* e, uint32_t index, const IdChain& chain,
                 std::string* damage) {
  if (chain.bucket == kNil) return true;
  const MsgEntry& entry = e[index];
  uint32_t prev = entry.*chain.prev, next = entry.*chain.next;
  auto where = [&] {
    return std::string(chain.name) + " chain of entry " + Number(index);
  };
  if (!ValidLink(h, prev) || !ValidLink(h, next))
    return Damaged(damage, where() + ": its links " + Number(prev) + " / " + Number(next) +
                               " are out of range");
  if (prev == kNil ? chain.buckets[chain.bucket] != index : e[prev].*chain.next != index)
    return Damaged(damage, where() + ": the entry before it does not link to it");
  if (next != kNil && e[next].*chain.prev != index)
    return Damaged(damage, where() + ": the entry after it does not link back to it");
  return true;
}

// Adds / removes `index` to / from its id chain; checked before.
void ChainIn(MsgEntry* e, uint32_t index, const IdChain& chain) {
  MsgEntry& entry = e[index];
  entry.*chain.next = entry.*chain.prev = kNil;
  if (chain.bucket == kNil) return;
  uint32_t& head = chain.buckets[chain.bucket];
  entry.*chain.next = head;
  if (head != kNil) e[head].*chain.prev = index;
  head = index;
}

void ChainOut(MsgEntry* e, uint32_t index, const IdChain& chain) {
  MsgEntry& entry = e[index];
  if (chain.bucket == kNil) return;
  if (entry.*chain.prev != kNil) e[entry.*chain.prev].*chain.next = entry.*chain.next;
  else chain.buckets[chain.bucket] = entry.*chain.next;
  if (entry.*chain.next != kNil) e[entry.*chain.next].*chain.prev = entry.*chain.prev;
  entry.*chain.next = entry.*chain.prev = kNil;
}

// The FIFO entry `entry` names.
std::string FifoOf(const MsgEntry& entry) { return FifoName(entry.queue, entry.priority); }

// Whether entry `index` names a queue and priority, so that it has a FIFO.
bool HasFifo(const MsgEntry& entry, uint32_t index, std::string* damage) {
  if (!ValidQueue(entry.queue) || !ValidPriority(entry.priority))
    return Damaged(damage, "entry " + Number(index) + " names " + FifoOf(entry) + ", out of range");
  return true;
}

}  // namespace

bool LinkQueue(Header* h, MsgEntry* e, uint32_t index, std::string* damage) {
  assert(index < kMaxMessages);
  MsgEntry& entry = e[index];
  if (!HasFifo(entry, index, damage)) return false;
  QueueEntry& q = h->queues[entry.queue];
  uint32_t& head = q.head[entry.priority];
  uint32_t& tail = q.tail[entry.priority];
  if (!ValidLink(h, tail) || !ValidLink(h, head) || (head == kNil) != (tail == kNil))
    return Damaged(damage, FifoOf(entry) + " head " + Number(head) + " / tail " + Number(tail) +
                               " are out of range");
  if (tail != kNil && e[tail].next != kNil)
    return Damaged(damage, FifoOf(entry) + " tail " + Number(tail) + " is not the last entry");
  IdChain by_msg_id = MsgIdChain(h, entry), by_correl_id = CorrelIdChain(h, entry);
  if (!CanChainIn(h, e, by_msg_id, damage) || !CanChainIn(h, e, by_correl_id, damage)) return false;
  ChainIn(e, index, by_msg_id);
  ChainIn(e, index, by_correl_id);
  entry.next = kNil;
  entry.prev = tail;
  if (tail != kNil) e[tail].next = index;
  else head = index;
  tail = index;
  return true;
}

bool UnlinkQueue(Header* h, MsgEntry* e, uint32_t index, std::string* damage) {
  assert(index < kMaxMessages);
  MsgEntry& entry = e[index];
  if (!HasFifo(entry, index, damage)) return false;
  QueueEntry& q = h->queues[entry.queue];
  uint32_t prev = entry.prev, next = entry.next;
  auto where = [&] {
    return FifoOf(entry) + " entry " + Number(index);
  };
  if (!ValidLink(h, prev) || !ValidLink(h, next))
    return Damaged(damage, where() + ": its links " + Number(prev) + " / " + Number(next) +
                               " are out of range");
  if (prev == kNil ? q.head[entry.priority] != index : e[prev].next != index)
    return Damaged(damage, where() + ": the entry before it does not link to it");
  if (next == kNil ? q.tail[entry.priority] != index : e[next].prev != index)
    return Damaged(damage, where() + ": the entry after it does not link back to it");
  IdChain by_msg_id = MsgIdChain(h, entry), by_correl_id = CorrelIdChain(h, entry);
  if (!CanChainOut(h, e, index, by_msg_id, damage) ||
      !CanChainOut(h, e, index, by_correl_id, damage))
    return false;
  ChainOut(e, index, by_msg_id);
  ChainOut(e, index, by_correl_id);
  if (prev != kNil) e[prev].next = next;
  else q.head[entry.priority] = next;
  if (next != kNil) e[next].prev = prev;
  else q.tail[entry.priority] = prev;
  entry.next = entry.prev = kNil;
  return true;
}

bool LinkSegment(Header* h, MsgEntry* e, uint32_t index, uint32_t slot, std::string* damage) {
  assert(index < kMaxMessages);
  if (!ValidSegmentSlot(h, slot))
    return Damaged(
        damage, "segment slot " + Number(slot) + " of entry " + Number(index) + " is out of range");
  MsgEntry& entry = e[index];
  Segment& seg = h->segments[slot];
  if (!ValidLink(h, seg.tail) || !ValidLink(h, seg.head) ||
      (seg.head == kNil) != (seg.tail == kNil))
    return Damaged(damage, "segment slot " + Number(slot) + " head " + Number(seg.head) +
                               " / tail " + Number(seg.tail) + " are out of range");
  if (seg.tail != kNil && e[seg.tail].seg_next != kNil)
    return Damaged(damage, "segment slot " + Number(slot) + " tail " + Number(seg.tail) +
                               " is not the last entry");
  entry.segment = slot;
  entry.seg_next = kNil;
  entry.seg_prev = seg.tail;
  if (seg.tail != kNil) e[seg.tail].seg_next = index;
  else seg.head = index;
  seg.tail = index;
  ++seg.live;
  return true;
}

bool UnlinkSegment(Header* h, MsgEntry* e, uint32_t index, std::string* damage) {
  assert(index < kMaxMessages);
  MsgEntry& entry = e[index];
  if (entry.segment == kNil) return true;
  if (!ValidSegmentSlot(h, entry.segment))
    return Damaged(damage, "segment slot " + Number(entry.segment) + " of entry " + Number(index) +
                               " is out of range");
  Segment& seg = h->segments[entry.segment];
  uint32_t prev = entry.seg_prev, next = entry.seg_next;
  auto where = [&] {
    return "segment slot " + Number(entry.segment) + " entry " + Number(index);
  };
  if (!ValidLink(h, prev) || !ValidLink(h, next))
    return Damaged(damage, where() + ": its links " + Number(prev) + " / " + Number(next) +
                               " are out of range");
  if (prev == kNil ? seg.head != index : e[prev].seg_next != index)
    return Damaged(damage, where() + ": the entry before it does not link to it");
  if (next == kNil ? seg.tail != index : e[next].seg_prev != index)
    return Damaged(damage, where() + ": the entry after it does not link back to it");
  if (seg.live == 0) return Damaged(damage, where() + ": the segment counts no messages");
  if (prev != kNil) e[prev].seg_next = next;
  else seg.head = next;
  if (next != kNil) e[next].seg_prev = prev;
  else seg.tail = prev;
  entry.seg_next = entry.seg_prev = kNil;
  entry.segment = kNil;
  // A closed segment whose last message goes may be reused once everything
  // written so far (the records that removed or moved its messages) is on
  // disk.
  if (--seg.live == 0 && seg.gen != h->tail_gen) seg.free_at = h->tail_lsn;
  return true;
}

uint32_t FindQueue(const Header* h, int64_t qid, std::string* damage) {
  uint32_t found = kNil;
  for (uint32_t i = 0; i < kMaxQueues; ++i) {
    if (h->queues[i].qid != qid) continue;
    if (qid == 0) return i;
    if (found != kNil) {
      Damaged(damage, "queue entries " + Number(found) + " and " + Number(i) +
                          " both claim queue id " + Number(static_cast<uint64_t>(qid)));
      return kNil;
    }
    found = i;
  }
  return found;
}

}  // namespace mqi::journal
