// journal_index.h -- the shared-memory index of a journal queue manager.
//
// Every process with a session maps the same index file (folder/index),
// a cache of what the journal holds plus the state nobody writes to disk:
// per queue and priority a FIFO of messages (their journal positions), the
// queue attributes puts and gets check, and each connection's uncommitted
// work in a slot of its own (messages it has got, puts it has reserved), so
// that maximum depth counts uncommitted puts of every process.
//
// One robust process-shared mutex guards all of it, but for the puts of a
// unit of work: a connection takes those from entries set aside in its own
// slot and counts them in their queues with an atomic step, without the
// mutex (see Slot::busy and Header::put_freeze).  The mutex is held only to
// reserve a record's space (a commit writes the bytes without it) and to
// publish the record's effect, never across a sync, a wait, or the journal
// write of a commit.
// The index is a cache: whenever it is in doubt (a holder died inside the
// mutex, the file was made by another boot or build, a call found it
// damaged) it is rebuilt from the journal.  The connections live at that
// moment keep their open work; one whose work cannot be read whole is
// broken (2009).
//
// Everything is plain data at fixed offsets, links are entry numbers, so
// every process can map it at any address.  The message pool is sized at
// creation and the file is sparse: untouched entries cost nothing.
#ifndef MQI_SRC_JOURNAL_JOURNAL_INDEX_H
#define MQI_SRC_JOURNAL_JOURNAL_INDEX_H

#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>

#include "core/status.h"

namespace mqi::journal {

constexpr uint64_t kIndexMagic = 0x3158444951524b4bULL;  // "KKRQIDX1"
constexpr uint32_t kIndexVersion = 12;
constexpr uint32_t kMaxQueues = 4096;
constexpr uint32_t kMaxSlots = 4096;
constexpr uint32_t kMaxSegments = 1024;
constexpr uint32_t kMaxMessages = 1u << 21;
constexpr uint32_t kNil = 0xffffffffu;
constexpr int kPriorities = 10;
constexpr uint32_t kIdBuckets = 1u << 18;
// Syncs of the journal that may be in flight at once.  One: a committer
// whose record came after the running sync had started waits for it to
// end, and the sync after it then covers every record written meanwhile.
// A second sync started at once covered little more than its own record;
// with four copiers and four producers on one queue, commits per sync went
// from 1.4 to 2.0 with one syncer (2.7 with AwaitFollowers).
constexpr int kSyncers = 1;
// Free entries a connection keeps in its slot for the puts of its units of
// work, taken from the pool under the mutex ahead of need: enough for a
// unit of work that copies a message to a handful of queues.
constexpr uint32_t kSlotCache = 8;

// A journal position: segment generation in the high bits, byte offset
// within the segment file in the low 40.
constexpr int kOffsetBits = 40;
inline uint64_t Lsn(uint64_t gen, uint64_t offset) { return (gen << kOffsetBits) | offset; }
inline uint64_t GenOf(uint64_t lsn) { return lsn >> kOffsetBits; }
inline uint64_t OffsetOf(uint64_t lsn) { return lsn & ((uint64_t{1} << kOffsetBits) - 1); }

enum EntryState : uint8_t {
  kFree = 0,
  kCommitted = 1,  // on its queue, visible
  kGot = 2,        // got inside an open unit of work: on its queue, invisible
  kReserved = 3,   // put inside an open unit of work: counted, not on a queue
  kAside = 4,      // set aside: kept in its segment, on no queue, never delivered
  kCached = 5,     // off the pool, kept by slot `owner` for its next put (Slot::cache)
};

struct MsgEntry {
  uint32_t next, prev;          // queue FIFO (or free list in next)
  uint32_t seg_next, seg_prev;  // messages whose bytes are in one segment
  uint32_t uow_next;            // the owner's list of got / reserved entries
  uint32_t queue;               // queue index
  uint64_t mno;                 // message number: commit order, unique
  uint64_t md_lsn;              // the MQMD in the journal
  uint64_t body_lsn;            // the body in the journal
  int64_t expiry_at;            // ms since the epoch, 0 never
  uint32_t body_len;
  uint32_t crc;  // over MQMD and body
  uint32_t backout;
  int32_t owner;     // slot of the open unit of work, else -1
  uint32_t segment;  // segment slot holding the bytes, kNil none
  uint8_t state, priority, persistent;
  uint8_t aside;  // a journal::AsideReason while kAside
  uint8_t msg_id[24];
  uint8_t correl_id[24];
  // Chains of the messages on a queue with the same non-zero MsgId /
  // CorrelId hash (see IdBucket).
  uint32_t msgid_next, msgid_prev, correl_next, correl_prev;
  int64_t qid;  // its queue's definition (set-aside messages outlive entries)
};

struct QueueEntry {
  int64_t qid;  // the definition's id; 0 for a free entry
  int32_t max_depth, max_msg_length;
  uint8_t put_inhibited, get_inhibited, trigger, default_priority;
  uint8_t default_persistence, deleting, pad[2];
  uint32_t stored;              // committed + got + reserved
  uint32_t committed;           // committed + got
  uint64_t enqueued, dequeued;  // committed onto / taken off, since the last rebuild
  uint32_t change;              // futex: bumped when a get on this queue may find more
  uint32_t pad2;
  uint32_t head[kPriorities], tail[kPriorities];
};

struct Segment {
  uint64_t gen;  // 0: a free file
  uint64_t size;
  uint64_t live;        // messages whose bytes are here
  uint64_t free_at;     // once durable up to here, reusable
  uint32_t head, tail;  // its messages, oldest first
};

// Where a connection's commit record stands once its journal space is
// reserved: the record is written outside the mutex, and published (its
// messages made visible) in sequence order once every earlier reservation
// is published.  Written and Failed are stored outside the mutex by the
// writer itself, so they are read with Load.
enum PendState : uint32_t {
  kPendNone = 0,
  kPendReserved = 1,  // space taken, bytes not yet written
  kPendWritten = 2,   // bytes written, not yet published
  kPendFailed = 3,    // the write failed: the space holds garbage
  kPendReplayed = 4,  // a rebuild found the record and replayed it: committed
  kPendCut = 5,       // a rebuild did not find it (filled, or cut): the work is open again
};

// On lines of their own: each connection writes its slot at every put.
struct alignas(64) Slot {
  uint64_t token;   // 0: free
  int64_t conn_id;  // its liveness lock byte
  int32_t pid;
  uint32_t uow_head;
  // The commit record reserved and not yet published (pend_state).
  uint32_t pend_state;
  uint32_t pend_segment;  // the segment slot it goes to
  uint64_t pend_seq;
  uint64_t pend_start;  // its journal position, and the one after it
  uint64_t pend_end;
  // Set by the slot's own connection while it makes a put of a unit of work
  // without the mutex; a holder that must see every slot's open work still
  // (Header::put_freeze) waits for it to clear.  Left set by a connection
  // that died in the middle of such a put: its slot may be half changed.
  uint32_t busy;
  // Entries (kCached, owned by this slot) that the next puts take, the last
  // first.  Filled and emptied under the mutex; taken from by the owner
  // alone, busy set.
  uint32_t cache_n;
  uint32_t cache[kSlotCache];
};

// Whether a slot's reservation is still to be published (or cleared by a
// rebuild): it blocks the publishing of every later one.
inline bool Pending(uint32_t state) { return state >= kPendReserved && state <= kPendFailed; }

// A sync in flight: the process making it, what it makes durable (the
// journal up to `target`, records up to `target_seq`) and the index
// generation it was started in.  Written inside the mutex, read outside
// it by the committers that wait for it.
struct Syncer {
  int32_t pid;  // 0: a free slot
  uint32_t gen;
  uint64_t target;
  uint64_t claim;  // which of that process's syncs it is
};

struct Header {
  uint64_t magic;
  uint32_t version;
  uint32_t rebuild_needed;  // set while the index cannot be trusted
  char boot_id[48];
  uint64_t bytes;
  pthread_mutex_t mutex;
  int32_t holder_pid;  // 0, or the process holding the mutex (kept by rebuilds)
  // Committers asleep on sync_epoch, so that a sync ends with a wake-up only
  // when someone sleeps.  Kept by rebuilds: each sleeper takes back what it
  // added, and a count cleared under a sleeper would be short of one ever
  // after.
  uint32_t sync_waiters;
  // Committers asleep on publish_epoch (bumped whenever a reserved record
  // is published or given up), waiting for an earlier reservation to be
  // published first; kept by rebuilds as sync_waiters is.
  uint32_t publish_waiters;
  uint32_t publish_epoch;
  // Set (1) by a holder of the mutex that reads or changes other
  // connections' open work or needs a queue's count to stay still: a put
  // of a unit of work then takes the mutex rather than its own way; the
  // holder first waits for the puts under way (Slot::busy).  Cleared as the
  // mutex is let go.  Kept by rebuilds (a rebuild is such a holder), and on
  // a line of its own: every such put reads it.
  alignas(64) uint32_t put_freeze;
  uint32_t pad_freeze[15];
  // Gets asleep on queues[i].change, so that a commit wakes a queue only
  // when someone sleeps on it.  Kept by rebuilds for the same reason as
  // sync_waiters; by queue entry, which a rebuild keeps for a queue that
  // stays.  A sleeper killed asleep leaves its count behind: every later
  // change of that entry then wakes, as all did before, which costs time
  // and never a wake-up.
  uint32_t queue_waiters[kMaxQueues];
  uint32_t generation;  // bumped by each rebuild
  uint32_t qmgr_state;  // kRunning / kQuiescing / kStopped as in the catalog
  uint32_t change;      // futex: bumped on every change a get of any queue may see
  uint32_t sync_epoch;  // futex: bumped when a sync ends
  uint32_t pad_sync;
  uint32_t segment_files;  // files seg-0000 .. seg-(n-1)
  uint64_t next_seq, next_mno;
  uint64_t tail_lsn;       // end of the last record written
  uint64_t synced_lsn;     // everything before it is on disk
  uint64_t synced_seq;     // the last record known on disk; every record carries it
  uint64_t recovered_seq;  // the first sequence number after the last rebuild
  // Every record up to it is published, appended in a hold, or given up:
  // a reservation at or below it cannot be one still to publish.
  uint64_t published_seq;
  uint64_t seal;                // SealOf(): the header's fields as the last holder left them
  uint64_t head_gen, tail_gen;  // the live segments
  uint32_t tail_slot;
  uint32_t free_head, high_water;  // entry allocation
  uint32_t slot_high;              // slots at and above are all free
  Syncer syncers[kSyncers];        // the syncs in flight (outside the seal)
  Segment segments[kMaxSegments];
  Slot slots[kMaxSlots];
  QueueEntry queues[kMaxQueues];
  // Gets by MsgId or CorrelId look only at the messages in one bucket.
  uint32_t msgid_buckets[kIdBuckets];
  uint32_t correl_buckets[kIdBuckets];
};

constexpr uint64_t kHeaderBytes = ((sizeof(Header) + 4095) / 4096) * 4096;
constexpr uint64_t kIndexBytes = kHeaderBytes + uint64_t{kMaxMessages} * sizeof(MsgEntry);

// Tells the processor this is a spin-wait: it slows the loop and yields the
// core's shared resources to its sibling.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Atomic access to a field that is read outside the mutex.
template <typename T>
T Load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
void Store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// A queue's count of stored messages moves in atomic steps only: the puts
// of units of work count themselves in it without the mutex.
inline void AddStored(QueueEntry& q, uint32_t n) {
  std::atomic_ref<uint32_t>(q.stored).fetch_add(n, std::memory_order_acq_rel);
}
inline void SubStored(QueueEntry& q, uint32_t n) {
  std::atomic_ref<uint32_t>(q.stored).fetch_sub(n, std::memory_order_acq_rel);
}

// The mapping of one index file, for the life of a session.
class IndexMap {
 public:
  IndexMap() = default;
  IndexMap(const IndexMap&) = delete;
  IndexMap& operator=(const IndexMap&) = delete;
  ~IndexMap();

  // Opens and maps `path`, creating or resetting it when it is missing,
  // has another size, or was made by another build or boot (then marked for
  // rebuild).
  Status Open(const std::string& path);
  Header* header() const { return header_; }
  MsgEntry* entries() const { return entries_; }
  // Makes sure the disk blocks behind the header and entries [0, count)
  // exist.  The file is sparse, and a store into a hole of a shared mapping
  // on a full disk kills the process with SIGBUS; so space is taken here
  // first, a chunk at a time, and a full disk is 2056 instead.  Cheap once
  // a chunk is known to be backed.  Call it before anything that may write
  // new parts of the index (a put, a rebuild).
  Status BackEntries(uint32_t count);

 private:
  // Allocates the file's blocks in [offset, offset + bytes); 2056 when the
  // disk has no room.  A filesystem that cannot preallocate is left as it is.
  Status Allocate(uint64_t offset, uint64_t bytes);

  int fd_ = -1;
  bool header_backed_ = false;   // this process has seen the header backed
  uint32_t backed_entries_ = 0;  // entries this process knows to be backed
  void* base_ = nullptr;
  Header* header_ = nullptr;
  MsgEntry* entries_ = nullptr;
};

// How long a call waits for the index's mutex (or the file lock Open
// takes) before it fails with 2102: 30 s, or $MQI_JOURNAL_LOCK_TIMEOUT_MS
// when it is a whole number of milliseconds from 1 to 3600000.
int LockTimeoutMs();

// Sleeps while *word equals `seen`, at most `timeout_ms` (negative:
// unlimited).  Works across processes on a shared mapping.
void FutexWait(uint32_t* word, uint32_t seen, int timeout_ms);
// Wakes every sleeper on *word.
void FutexWakeAll(uint32_t* word);

// --- checks of what the mapping holds ----------------------------------
// Any process can scribble on the shared index (a bug, a stray write, a
// bit flipped in a page), so every number read from it is checked before
// it is used as an index or an offset, and every walk along its links is
// bounded.  What is found wrong is described for the error log (for
// example "queue 3 priority 0 head 1073741823 is out of range") and the
// index is rebuilt from the journal; it never crashes, reads out of bounds
// or loops.

// Entries the pool has handed out, never more than it holds.
inline uint32_t EntryLimit(const Header* h) {
  return h->high_water < kMaxMessages ? h->high_water : kMaxMessages;
}
// Whether `i` is an entry the pool has handed out.
inline bool ValidEntry(const Header* h, uint32_t i) {
  return i < kMaxMessages && i < h->high_water;
}
// Whether `link` is kNil or an entry: what every link may hold.
inline bool ValidLink(const Header* h, uint32_t link) {
  return link == kNil || ValidEntry(h, link);
}
inline bool ValidQueue(uint32_t queue) { return queue < kMaxQueues; }
inline bool ValidPriority(uint32_t priority) { return priority < uint32_t{kPriorities}; }
inline bool ValidSlot(int64_t slot) { return slot >= 0 && slot < kMaxSlots; }
inline bool ValidState(uint32_t state) { return state <= kCached; }
// Whether `slot` names one of the segment files.
inline bool ValidSegmentSlot(const Header* h, uint32_t slot) {
  return slot < kMaxSegments && slot < h->segment_files;
}
// The segment files, never more than the index holds: the bound of every
// loop over them.
inline uint32_t SegmentFiles(const Header* h) {
  return h->segment_files < kMaxSegments ? h->segment_files : kMaxSegments;
}
// Whether entry `m`, met on the FIFO of queue `queue` and priority
// `priority`, belongs there: its own queue and priority, and a state that
// is on a queue (committed, or got by an open unit of work).
inline bool OnFifo(const MsgEntry& m, uint32_t queue, uint32_t priority) {
  return m.queue == queue && m.priority == priority && (m.state == kCommitted || m.state == kGot);
}

// A checksum of the header's fields that only the mutex holder changes
// (all from `generation` to `slot_high` but the futex words and the
// waiter count, which change outside the mutex): each holder
// seals them as it releases the mutex, and the next one checks the seal,
// so that a field overwritten between holders -- a sequence number, a
// message number, the journal's tail -- is found before a record is
// written with it (which would cut the journal at the next rebuild).
// Each word rotated by its own amount: any one of them changed changes the
// seal, at a couple of instructions a word (it runs at every lock and
// unlock).
inline uint64_t SealOf(const Header* h) {
  auto pair = [](uint32_t low, uint32_t high) {
    return low | (uint64_t{high} << 32);
  };
  return 0x9e3779b97f4a7c15ULL ^ pair(h->generation, h->qmgr_state) ^
         std::rotl(uint64_t{h->segment_files}, 7) ^ std::rotl(h->next_seq, 13) ^
         std::rotl(h->next_mno, 19) ^ std::rotl(h->tail_lsn, 23) ^ std::rotl(h->synced_lsn, 29) ^
         std::rotl(h->recovered_seq, 31) ^ std::rotl(h->head_gen, 37) ^ std::rotl(h->tail_gen, 41) ^
         std::rotl(pair(h->tail_slot, h->free_head), 43) ^
         std::rotl(pair(h->high_water, h->slot_high), 47) ^ std::rotl(h->synced_seq, 53) ^
         std::rotl(h->published_seq, 59);
}
inline bool HeaderSealed(const Header* h) { return h->seal == SealOf(h); }

// Checks the header's own fields at every Lock: sealed as the last holder
// left them, they are trusted; otherwise the first impossible one (the
// pool's high water and free list head, the segment counts, the journal's
// tail, the slot high water, the state), or else the broken seal, is the
// damage.  Returns false, *damage set, on damage.
bool CheckHeader(const Header* h, std::string* damage);

// "queue 3 priority 0": how the error log names a FIFO.
std::string FifoName(uint32_t queue, uint32_t priority);

// Checks the open-work list of connection slot `slot` (a valid slot) whole
// before anything acts on it: every entry in range, owned by the slot, got
// or reserved on a valid queue, and no loop.  Returns false, *damage set,
// when it is damaged.
bool CheckOpenWork(const Header* h, const MsgEntry* e, uint32_t slot, std::string* damage);

// The whole index against itself, for debug builds to assert after a
// rebuild (which has just made every list): each queue's FIFOs hold only
// its entries of their priority and end at their tails, as many as it
// counts committed (no more than it stores); each live segment's list holds
// only its own, as many as it counts live; the free list holds only free
// entries; every connection's open work passes CheckOpenWork.  Reads every
// entry in use: not for the normal path.  Returns false, *damage set, at the
// first thing found wrong.
bool CheckWhole(const Header* h, const MsgEntry* e, std::string* damage);

// A bounded walk along one chain of entries (a queue's FIFO, a segment's
// messages, an id bucket, a unit of work): each link is checked before it
// is followed, and where the chain has back links, that the entry reached
// links back to the one before; the walk never takes more steps than there
// are entries, so a cycle ends it as damage.  Cheap: the checks touch
// nothing the walk does not read anyway.
class ChainWalk {
 public:
  // From `first`, along `next`; `prev`, when given, is the back link, and
  // `before` the entry `first` must link back to (kNil: `first` is the
  // chain's head).
  ChainWalk(const Header* h, const MsgEntry* e, uint32_t first, uint32_t MsgEntry::*next,
            uint32_t MsgEntry::*prev = nullptr, uint32_t before = kNil)
      : entries_(e), next_(next), prev_(prev), link_(first), from_(before), limit_(EntryLimit(h)) {}
  // Sets *entry to the next entry of the chain and returns true; false at
  // its end or when the chain is damaged (then damaged()).
  bool Next(uint32_t* entry) {
    uint32_t i = link_;
    if (i == kNil) return false;
    if (i >= limit_) return Stop(kOutOfRange, i);
    if (++steps_ > limit_) return Stop(kLoops, i);
    if (prev_ != nullptr && entries_[i].*prev_ != from_) return Stop(kNoBackLink, i);
    from_ = i;
    link_ = entries_[i].*next_;
    *entry = i;
    return true;
  }
  bool damaged() const { return fault_ != kNone; }
  // What is wrong, for the error log: "head 1073741823 is out of range",
  // "entry 7 links to 99999, out of range", "entry 9 does not link back to
  // entry 7", "loops".
  std::string Problem() const;

 private:
  enum Fault { kNone, kOutOfRange, kNoBackLink, kLoops };
  bool Stop(Fault fault, uint32_t bad) {
    fault_ = fault;
    bad_ = bad;
    link_ = kNil;
    return false;
  }
  const MsgEntry* entries_;
  uint32_t MsgEntry::*next_;
  uint32_t MsgEntry::*prev_;
  uint32_t link_;        // the link to follow next
  uint32_t from_;        // the entry it was read from
  uint32_t bad_ = kNil;  // the link found wrong
  uint32_t limit_;
  uint32_t steps_ = 0;
  Fault fault_ = kNone;
};

// --- list operations, all inside the mutex ---------------------------
// Each checks every link and number it would follow or change before it
// changes anything: on damage it returns false (kNil for AllocEntry) with
// the lists as they were and, when `damage` is given, says what is wrong.

// Takes a free entry, zeroed, its links nil, marked kReserved with no owner
// (counted, on no queue: the caller links it or frees it), so that a free
// list that loops can never hand it out twice.  kNil when the pool is
// exhausted or, *damage set, the free list is damaged.  A rebuild, which
// made the free list itself around entries whose states are stale, passes
// no `damage`: the states are then not looked at.
uint32_t AllocEntry(Header* h, MsgEntry* e, std::string* damage = nullptr);
// Returns entry `index`, taken by this process, to the free list.
void FreeEntry(Header* h, MsgEntry* e, uint32_t index);
// Marks every entry on the free list free (a rebuild links them there
// without touching their states, which AllocEntry then checks).
void MarkFreeList(Header* h, MsgEntry* e);
// Appends entry `index` at the tail of its queue's FIFO of its priority,
// and to the chains of its ids; the reverse.
bool LinkQueue(Header* h, MsgEntry* e, uint32_t index, std::string* damage = nullptr);
bool UnlinkQueue(Header* h, MsgEntry* e, uint32_t index, std::string* damage = nullptr);
// The bucket of id `id` (24 bytes) on queue entry `queue`.
uint32_t IdBucket(uint32_t queue, const uint8_t* id);
// Whether `id` (24 bytes) is all zeros: such ids are never chained.
bool IsZeroId(const uint8_t* id);
// Empties every id bucket.
void ClearIdBuckets(Header* h);
// Adds / removes `index` to the message list of segment `slot`.
bool LinkSegment(Header* h, MsgEntry* e, uint32_t index, uint32_t slot,
                 std::string* damage = nullptr);
bool UnlinkSegment(Header* h, MsgEntry* e, uint32_t index, std::string* damage = nullptr);
// The queue entry of definition `qid`, or kNil; kNil with *damage set when
// two entries claim the same definition (qid 0, a free entry, is never
// damage: the first is returned).
uint32_t FindQueue(const Header* h, int64_t qid, std::string* damage = nullptr);

}  // namespace mqi::journal

#endif  // MQI_SRC_JOURNAL_JOURNAL_INDEX_H
