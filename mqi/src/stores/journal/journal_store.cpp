// journal_store.cpp -- sessions, liveness, state, syncing and the
// administration of the journal store; see journal_store.h.
#include "stores/journal/journal_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "core/clock.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "core/wait_limits.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

using journal::kNil;

namespace {

// A futex watch on one of the index's change words.  With `waiters` (the
// count of sleepers on that word) each sleep is counted there, for
// SignalQueue to skip the wake-up when nobody sleeps.
class JournalWatch : public ChangeWatch {
 public:
  explicit JournalWatch(uint32_t* word, uint32_t* waiters = nullptr)
      : word_(word), waiters_(waiters), seen_(journal::Load(*word)) {}
  // Sleeps until the word moves past what was seen, or `timeout_ms`.  The
  // count goes up before the word is looked at, and SignalQueue moves the
  // word before it reads the count (all sequentially consistent): either
  // it sees this sleeper and wakes it, or this look sees its change and
  // does not sleep.
  void Wait(int timeout_ms) override {
    if (waiters_ == nullptr) {
      journal::FutexWait(word_, seen_, timeout_ms);
    } else {
      std::atomic_ref<uint32_t> waiters(*waiters_);
      waiters.fetch_add(1, std::memory_order_seq_cst);
      if (std::atomic_ref<uint32_t>(*word_).load(std::memory_order_seq_cst) == seen_)
        journal::FutexWait(word_, seen_, timeout_ms);
      waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    seen_ = journal::Load(*word_);
  }
  void Forget() override { seen_ = journal::Load(*word_); }

 private:
  uint32_t* word_;
  uint32_t* waiters_;
  uint32_t seen_;
};

// The state letter of process `pid` in /proc/PID/stat ('R', 'S', 'T',
// ...), or '?' when it cannot be read.
char ProcessState(int32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char text[512];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return '?';
  text[got] = '\0';
  // "PID (COMMAND) STATE ...": the command may hold any character, so the
  // last ')' ends it.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr || end[1] != ' ' || end[2] == '\0') return '?';
  return end[2];
}

// The holder of the index as a waiter that gives up names it: "pid 4242",
// or "another process" while none is recorded.
std::string HolderName(int32_t pid) {
  return pid > 0 ? "pid " + std::to_string(pid) : std::string("another process");
}

// Whether /proc shows process `pid` stopped (a signal or a debugger).
bool IsStopped(int32_t pid) {
  if (pid <= 0) return false;
  char state = ProcessState(pid);
  return state == 'T' || state == 't';
}

// Waits for the index mutex, held by another session, in slices of
// kInterruptGraceMs so that a request to stop waiting is seen soon, and at
// most journal::LockTimeoutMs in all.  On getting it, *rc is what
// pthread_mutex_clocklock returned (0, EOWNERDEAD, or another error for
// the caller to report) and the result is Ok; otherwise 2102, the detail
// naming the holder.
Status WaitForMutex(journal::Header* h, int* rc) {
  constexpr int64_t kNsPerMs = 1000000;
  constexpr int64_t kNsPerS = 1000 * kNsPerMs;
  int64_t limit = journal::LockTimeoutMs();
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t slice_end = now.tv_sec * kNsPerS + now.tv_nsec;
  int64_t deadline = slice_end + limit * kNsPerMs;
  while (true) {
    slice_end = std::min(slice_end + kInterruptGraceMs * kNsPerMs, deadline);
    struct timespec until;
    until.tv_sec = static_cast<time_t>(slice_end / kNsPerS);
    until.tv_nsec = static_cast<long>(slice_end % kNsPerS);
    *rc = pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &until);
    if (*rc != ETIMEDOUT) return Ok();
    int32_t holder = journal::Load(h->holder_pid);
    if (slice_end >= deadline)
      return Fail(MQRC_RESOURCE_PROBLEM,
                  "journal index held by " + HolderName(holder) + " for over " + WaitText(limit) +
                      (IsStopped(holder) ? " (the process is stopped)" : " (stopped or hung?)"));
    if (WaitsInterrupted())
      return Fail(MQRC_RESOURCE_PROBLEM,
                  "interrupted while waiting for the journal index, held by " + HolderName(holder) +
                      (IsStopped(holder) ? " (the process is stopped)" : ""));
  }
}

// Tries for the index mutex a little longer before the caller sleeps on it.
// It is held for some microseconds at a time, and a waiter that sleeps
// costs the holder a wake-up on release and itself a sleep and a switch,
// several times what the wait would have been: with a few processes busy
// on one queue every hand-over became such a sleep.  Watches holder_pid
// (only read, so the holder's cache line is not fought over) and tries
// again once it is clear; gives up after about 50 us, so that a holder
// that was descheduled, stopped or died is waited for asleep as before.
// Returns what the last pthread_mutex_trylock did (EBUSY: still held).
int SpinForMutex(journal::Header* h) {
  constexpr int kTurns = 2000;  // a pause is some 25 ns
  int rc = EBUSY;
  for (int i = 0; i < kTurns && rc == EBUSY; ++i) {
    if (journal::Load(h->holder_pid) == 0) {
      rc = pthread_mutex_trylock(&h->mutex);
    } else {
      journal::CpuPause();
    }
  }
  return rc;
}

// Microseconds of the monotonic clock.
int64_t MonotonicUs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// A token no earlier connection had: process, time and a counter.
uint64_t NewToken() {
  static std::atomic<uint64_t> counter{0};
  uint64_t token = (static_cast<uint64_t>(::getpid()) << 40) ^
                   (static_cast<uint64_t>(NowMs()) << 12) ^ ++counter;
  return token == 0 ? 1 : token;
}

}  // namespace

JournalStore::JournalStore(const std::string& name)
    : name_(name), paths_(PathsFor(name)), catalog_(name), pid_(static_cast<int32_t>(::getpid())) {}

JournalStore::~JournalStore() = default;

Status JournalStore::Open() {
  // On a full disk the catalog may open as a read-only snapshot: the
  // definitions can still be read, and every write fails with 2056.  A
  // journal queue manager made before the catalog stood alone still has
  // an (empty) messages table in it: nothing reads it.
  Status status = catalog_.Open(paths_, nullptr);
  if (!status.ok()) return status;
  std::string dir = paths_.folder + "/journal";
  if (::mkdir(dir.c_str(), 0770) == 0) {
    Status synced = SyncFolder(paths_.folder);
    if (!synced.ok()) return synced;
  } else if (errno != EEXIST) {
    return IoFailure("mkdir", dir);
  }
  files_.Open(dir);
  status = index_.Open(paths_.folder + "/index");
  if (!status.ok()) return status;
  header_ = index_.header();
  entries_ = index_.entries();
  // A new or doubtful index is rebuilt now, before this session uses it.
  Held held;
  return Lock(&held);
}

Status JournalStore::Lock(Held* held) {
  int rc = pthread_mutex_trylock(&header_->mutex);
  if (rc == EBUSY) rc = SpinForMutex(header_);
  if (rc == EBUSY) {
    Status waited = WaitForMutex(header_, &rc);
    if (!waited.ok()) return waited;
  }
  if (rc == EOWNERDEAD) {
    // Whatever the dead holder was changing may be half done.
    header_->rebuild_needed = 1;
    pthread_mutex_consistent(&header_->mutex);
    RecordError(name_,
                "a process died while it held the journal index; rebuilding the index from the "
                "journal, live connections keep their open work");
  } else if (rc != 0) {
    return Fail(MQRC_UNEXPECTED_ERROR, std::string("lock journal index: ") + std::strerror(rc));
  }
  journal::Store(header_->holder_pid, pid_);
  held->mutex = &header_->mutex;
  held->holder = &header_->holder_pid;
  held->header = header_;
  if (header_->rebuild_needed == 0 && !journal::HeaderSealed(header_)) {
    std::string damage;
    if (!journal::CheckHeader(header_, &damage)) IndexDamaged(*held, damage);
  }
  if (header_->rebuild_needed != 0) {
    Status status = Rebuild(*held);
    if (!status.ok()) {
      held->Release();
      return status;
    }
    journal::MarkFreeList(header_, entries_);
#ifndef NDEBUG
    // The rebuild made every list a moment ago, under this mutex: they
    // agree with each other, or the rebuild is wrong.
    std::string damage;
    if (!journal::CheckWhole(header_, entries_, &damage)) {
      std::fprintf(stderr, "journal index inconsistent after its rebuild: %s\n", damage.c_str());
      assert(false);
    }
#endif
  }
  return Ok();
}

Status JournalStore::IndexDamaged(const Held& held, const std::string& what) {
  RequireHeld(held);
  // Once per damage: the first call to find it logs it, the rebuild ends it.
  if (header_->rebuild_needed == 0) {
    header_->rebuild_needed = 1;
    RecordError(name_, "journal index damaged: " + what + "; rebuilding it from the journal");
  }
  return Fail(MQRC_UNEXPECTED_ERROR,
              "journal index damaged: " + what + "; the next call rebuilds it from the journal");
}

void JournalStore::DropDamagedWork(const Held& held, int32_t slot, const std::string& what) {
  RequireHeld(held);
  IndexDamaged(held, what);
  header_->slots[slot].uow_head = kNil;
}

Status JournalStore::FreezePuts(const Held& held, bool* damaged) {
  RequireHeld(held);
  // Seen by every put that sets its busy flag after this, and each put
  // under way has its flag set now (both sequentially consistent): none
  // slips between the two.
  std::atomic_ref<uint32_t>(header_->put_freeze).store(1, std::memory_order_seq_cst);
  int64_t deadline = -1;
  uint32_t high = std::min(header_->slot_high, journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    if (static_cast<int32_t>(i) == slot_) continue;
    journal::Slot& s = header_->slots[i];
    std::atomic_ref<uint32_t> busy(s.busy);
    for (int spins = 0; busy.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < 2000) {
        journal::CpuPause();
        continue;
      }
      if (!catalog_.ConnectionAlive(s.conn_id)) {
        IndexDamaged(
            held, "the connection of slot " + std::to_string(i) + " ended in the middle of a put");
        if (damaged != nullptr) *damaged = true;
        break;
      }
      if (deadline < 0) deadline = MonotonicMs() + journal::LockTimeoutMs();
      if (MonotonicMs() >= deadline)
        return Fail(MQRC_RESOURCE_PROBLEM, "the journal index waits for process " +
                                               std::to_string(s.pid) +
                                               " to finish a put; try again");
      ::usleep(100);
    }
  }
  return Ok();
}

bool JournalStore::RefillCache(const Held& held) {
  RequireHeld(held);
  journal::Slot& s = header_->slots[slot_];
  if (s.cache_n > journal::kSlotCache) {
    DropDamagedWork(held, slot_,
                    "slot " + std::to_string(slot_) + " caches " + std::to_string(s.cache_n) +
                        " entries, more than it may");
    return false;
  }
  if (s.cache_n == journal::kSlotCache) return true;
  if (!index_.BackEntries(header_->high_water + journal::kSlotCache).ok()) return true;
  while (s.cache_n < journal::kSlotCache) {
    std::string damage;
    uint32_t index = journal::AllocEntry(header_, entries_, &damage);
    if (!damage.empty()) {
      IndexDamaged(held, damage);
      return false;
    }
    if (index == kNil) break;  // the pool is out: puts take the mutex
    entries_[index].state = journal::kCached;
    entries_[index].owner = slot_;
    s.cache[s.cache_n] = index;
    journal::Store(s.cache_n, s.cache_n + 1);
  }
  return true;
}

void JournalStore::DrainCache(const Held& held, uint32_t slot) {
  RequireHeld(held);
  journal::Slot& s = header_->slots[slot];
  // Only what is still the slot's own goes back: anything else is left to
  // a rebuild, which makes the pool anew.
  for (uint32_t k = 0; k < std::min(s.cache_n, journal::kSlotCache); ++k) {
    uint32_t index = s.cache[k];
    if (journal::ValidEntry(header_, index) && entries_[index].state == journal::kCached &&
        entries_[index].owner == static_cast<int32_t>(slot))
      journal::FreeEntry(header_, entries_, index);
  }
  journal::Store(s.cache_n, uint32_t{0});
}

Status JournalStore::LockSession(Held* held, bool fail_if_quiescing) {
  Status status = Lock(held);
  if (status.ok()) status = CheckSession(*held, fail_if_quiescing);
  if (!status.ok()) held->Release();
  return status;
}

Status JournalStore::CheckSession(const Held& held, bool fail_if_quiescing) {
  RequireHeld(held);
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  if (slot_ >= 0 && header_->slots[slot_].token != token_) {
    broken_ = true;
    return Fail(MQRC_CONNECTION_BROKEN, "queue manager " + name_ + " stopped");
  }
  if (header_->qmgr_state == kQuiescing && fail_if_quiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  return Ok();
}

Status JournalStore::Finish(Status status) {
  if (roll_sync_lsn_ != 0) {
    uint64_t lsn = roll_sync_lsn_;
    roll_sync_lsn_ = 0;
    // Best effort: it only lets a closed segment be reused sooner, and the
    // next roll find a spare ready.
    SyncTo(lsn, 0, append_gen_);
    PrepareSpare();
  }
  if (broken_ && slot_ >= 0 && !unregistered_) {
    unregistered_ = true;
    puts_.clear();
    got_.clear();
    LeaveCatalog();
  }
  return status;
}

Status JournalStore::LeaveCatalog() {
  // A connection made unregistered (a full disk) has no row.
  if (catalog_.unregistered()) return Ok();
  Transaction tx(catalog_.db());
  if (!tx.begun().ok()) return tx.begun();
  bool broken = false;
  Status status = catalog_.CheckSession(false, &broken);
  if (!status.ok()) return status;
  status = catalog_.Unregister();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status JournalStore::DropCatalogConnections(bool all, int state, const char* why, bool* dropped) {
  *dropped = false;
  if (state < 0) {
    // Looked at first without the write lock: the common case finds nobody dead.
    std::vector<int64_t> dead;
    Status status = catalog_.FindDeadConnections(&dead);
    if (!status.ok() || dead.empty()) return status;
    *dropped = true;
  }
  Transaction tx(catalog_.db(), true);
  if (!tx.begun().ok()) return tx.begun();
  Status status = state >= 0 ? catalog_.WriteState(state) : Ok();
  // The journal backs out their work in the index; here only their rows go.
  if (status.ok()) status = catalog_.DropConnections(all, nullptr);
  if (status.ok()) status = tx.Commit();
  if (status.ok()) catalog_.LogDropped(why);
  catalog_.ForgetDropped();
  return status;
}

void JournalStore::PrepareSpare() {
  if (!journal::JournalFiles::NeedsSpare(header_)) return;  // a racy look; checked again below
  std::string path;
  if (!files_.MakeSpareFile(&path).ok()) return;
  Held held;
  if (!Lock(&held).ok()) {
    ::unlink(path.c_str());
    return;
  }
  files_.AdoptSpare(header_, path);
}

void JournalStore::SignalQueue(uint32_t qi) {
  assert(journal::ValidQueue(qi));
  uint32_t& word = header_->queues[qi].change;
  std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_seq_cst);
  // The wake-up is a system call on every commit; most queues have nobody
  // asleep on them (see JournalWatch::Wait for why no sleeper is missed).
  if (std::atomic_ref<uint32_t>(header_->queue_waiters[qi]).load(std::memory_order_seq_cst) != 0)
    journal::FutexWakeAll(&word);
}

void JournalStore::SignalChange() {
  std::atomic_ref<uint32_t>(header_->change).fetch_add(1, std::memory_order_acq_rel);
  journal::FutexWakeAll(&header_->change);
  for (uint32_t qi = 0; qi < journal::kMaxQueues; ++qi)
    if (journal::Load(header_->queues[qi].qid) != 0) SignalQueue(qi);
}

std::unique_ptr<ChangeWatch> JournalStore::WatchChanges() {
  return std::make_unique<JournalWatch>(&header_->change);
}

std::unique_ptr<ChangeWatch> JournalStore::WatchQueue(int64_t queue_id) {
  uint32_t qi = 0;
  if (!QueueEntryFor(queue_id, &qi).ok()) return WatchChanges();
  return std::make_unique<JournalWatch>(&header_->queues[qi].change, &header_->queue_waiters[qi]);
}

Status JournalStore::Connect() {
  Status status = catalog_.Connect();
  if (!status.ok()) return status;
  {
    Held held;
    status = Lock(&held);
    if (status.ok() && header_->qmgr_state == kStopped)
      status = Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped");
    int32_t slot = -1;
    for (uint32_t i = 0; status.ok() && i < journal::kMaxSlots; ++i) {
      if (header_->slots[i].token == 0) {
        slot = static_cast<int32_t>(i);
        break;
      }
    }
    if (status.ok() && slot < 0)
      status = Fail(MQRC_UNEXPECTED_ERROR, "journal index has no free connection slot");
    if (status.ok()) {
      journal::Slot& s = header_->slots[slot];
      s.token = token_ = NewToken();
      s.conn_id = catalog_.connection_id();
      s.pid = static_cast<int32_t>(::getpid());
      s.uow_head = kNil;
      s.busy = 0;
      s.cache_n = 0;
      if (static_cast<uint32_t>(slot) >= header_->slot_high)
        journal::Store(header_->slot_high, static_cast<uint32_t>(slot) + 1);
      slot_ = slot;
    }
  }
  if (!status.ok()) {
    LeaveCatalog();
    return status;
  }
  bool recovered = false;
  RecoverDeadConnections(&recovered);
  return Ok();
}

Status JournalStore::Disconnect() {
  if (broken_) return Finish(Fail(MQRC_CONNECTION_BROKEN, "connection broken"));
  Status status = EndUnitOfWork(true);
  if (!status.ok()) return Finish(status);
  {
    Held held;
    status = Lock(&held);
    if (status.ok()) status = CheckSession(held, false);
    if (status.ok()) {
      DrainCache(held, static_cast<uint32_t>(slot_));
      header_->slots[slot_].token = 0;
      header_->slots[slot_].uow_head = kNil;
    }
  }
  if (!status.ok()) return Finish(status);
  broken_ = true;
  unregistered_ = true;
  return LeaveCatalog();
}

Status JournalStore::RecoverDeadConnections(bool* recovered) {
  *recovered = false;
  // Looked at first without the mutex: the common case finds nobody dead.
  std::vector<std::pair<uint32_t, uint64_t>> dead;
  uint32_t high = std::min(journal::Load(header_->slot_high), journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    journal::Slot& s = header_->slots[i];
    uint64_t token = journal::Load(s.token);
    if (token == 0 || static_cast<int32_t>(i) == slot_) continue;
    if (!catalog_.ConnectionAlive(journal::Load(s.conn_id))) dead.emplace_back(i, token);
  }
  bool returned = false;
  int backed_out = 0;
  if (!dead.empty()) {
    Held held;
    Status status = Lock(&held);
    if (!status.ok()) return status;
    // A dead connection whose commit record is reserved and not published
    // is the rebuild's: only the journal tells whether the record is there.
    FindDeadReserver(held);
    for (auto [i, token] : dead) {
      if (header_->slots[i].token != token) continue;
      if (journal::Pending(journal::Load(header_->slots[i].pend_state))) continue;
      if (journal::Load(header_->slots[i].busy) != 0) {
        // It died in the middle of a put: what its slot and that queue's
        // count say may be half changed, and only the rebuild (which
        // counts anew) settles it.
        IndexDamaged(
            held, "the connection of slot " + std::to_string(i) + " ended in the middle of a put");
        break;
      }
      status = BackoutSlot(held, static_cast<int32_t>(i), &returned);
      DrainCache(held, i);
      header_->slots[i].token = 0;
      ++backed_out;
      if (!status.ok()) break;
    }
    held.Release();
    if (returned) SignalChange();
    if (backed_out > 0)
      RecordError(name_, "backed out the open work of " + std::to_string(backed_out) +
                             " connection(s) whose process ended");
    if (!status.ok()) return status;
  }
  bool dropped = false;
  Status status = DropCatalogConnections(false, -1, "ended without disconnecting", &dropped);
  *recovered = backed_out > 0 || dropped;
  return status;
}

Status JournalStore::BackoutSlot(const Held& held, int32_t slot, bool* returned) {
  RequireHeld(held);
  // Checked whole before anything changes: a damaged list is left to the
  // rebuild, which backs it out from the journal.
  std::string damage;
  if (!journal::CheckOpenWork(header_, entries_, static_cast<uint32_t>(slot), &damage)) {
    DropDamagedWork(held, slot, damage);
    return Ok();
  }
  journal::RecordBuilder record;
  for (uint32_t i = header_->slots[slot].uow_head; i != kNil;) {
    journal::MsgEntry& m = entries_[i];
    uint32_t next = m.uow_next;
    m.uow_next = kNil;
    if (m.state == journal::kGot) {
      m.state = journal::kCommitted;
      m.owner = -1;
      ++m.backout;
      record.Backout(m.mno, m.backout);
      *returned = true;
    } else if (m.state == journal::kReserved) {
      journal::SubStored(header_->queues[m.queue], 1);
      journal::FreeEntry(header_, entries_, i);
    }
    i = next;
  }
  header_->slots[slot].uow_head = kNil;
  if (record.empty()) return Ok();
  // Not synced: after a power failure the counts are one lower, nothing
  // else differs.
  uint64_t start = 0, end = 0, seq = 0;
  return AppendRecord(held, &record, &start, &end, &seq);
}

Status JournalStore::SetState(mqadmin::QMgrState state) {
  uint32_t stored = state == mqadmin::QMgrState::kRunning     ? kRunning
                    : state == mqadmin::QMgrState::kQuiescing ? kQuiescing
                                                              : kStopped;
  // Stopping breaks every connection: their rows go with the state change.
  bool dropped = false;
  Status status = DropCatalogConnections(
      stored == kStopped, static_cast<int>(stored),
      stored == kStopped ? "was broken by the stop" : "ended without disconnecting", &dropped);
  if (!status.ok()) return status;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    header_->qmgr_state = stored;
    // Stopping breaks every connection, its open work backed out now.
    bool returned = false;
    if (stored == kStopped) status = FreezePuts(held);
    if (stored == kStopped && status.ok()) {
      for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
        if (header_->slots[i].token == 0) continue;
        if (journal::Pending(journal::Load(header_->slots[i].pend_state))) {
          // Its commit record is being written: the rebuild the next call
          // makes replays it or fills its space; either way its open work
          // ends.
          if (header_->rebuild_needed == 0) {
            header_->rebuild_needed = 1;
            RecordError(name_,
                        "the stop met a commit being written; rebuilding the index from "
                        "the journal");
          }
          header_->slots[i].token = 0;
          continue;
        }
        if (journal::Load(header_->slots[i].busy) != 0) {
          // Died in the middle of a put (FreezePuts has marked the index
          // for a rebuild, which settles it).
          header_->slots[i].token = 0;
          continue;
        }
        Status backed = BackoutSlot(held, static_cast<int32_t>(i), &returned);
        if (!backed.ok()) status = backed;
        DrainCache(held, i);
        header_->slots[i].token = 0;
      }
    }
  }
  SignalChange();
  return status;
}

Status JournalStore::CountLiveConnections(int* count) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  return catalog_.CountOtherConnections(count);
}

Status JournalStore::ListConnections(std::vector<mqadmin::ConnectionInfo>* out) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  return catalog_.ListOtherConnections(out);
}

Status JournalStore::SyncTo(uint64_t lsn, uint64_t seq, uint32_t gen) {
  // How long a waiter gives the syncs in flight to make progress before it
  // syncs without them.  A syncer that was stopped is alive to kill(pid,
  // 0), so without this its waiters would wait for as long as it stays
  // stopped.  A second sync of the same bytes is harmless, and a sync
  // normally takes milliseconds, so group commit is kept in the normal case.
  constexpr int64_t kSyncerPatienceMs = 1000;
  // How long one sleep lasts: it only matters when a syncer died mid-sync.
  constexpr int kSleepMs = 20;
  uint32_t watched_epoch = 0;  // the sync epoch when this call last saw it move
  int64_t watched_since = -1;
  bool impatient = false;      // no sync ended for kSyncerPatienceMs: sync regardless
  bool doubtful = false;       // a sleep ran out with no sync ended: look at the syncers
  bool awaited = false;        // AwaitFollowers has been called since the epoch moved
  int64_t blocked_since = -1;  // since when a record still being written blocks the sync
  int64_t blocked_first = -1;  // the same, not moved on by the looks for a dead writer
  while (true) {
    // The epoch first: a sync that ends after this load wakes the sleep below.
    uint32_t epoch = std::atomic_ref<uint32_t>(header_->sync_epoch).load(std::memory_order_seq_cst);
    bool same_gen = journal::Load(header_->generation) == gen;
    if (same_gen && journal::Load(header_->synced_lsn) >= lsn) return Ok();
    int64_t now = MonotonicMs();
    if (watched_since < 0 || epoch != watched_epoch) {
      watched_epoch = epoch;
      watched_since = now;
      impatient = doubtful = awaited = false;
    } else if (now - watched_since >= kSyncerPatienceMs) {
      impatient = true;
    }
    // Without the mutex: a sync in flight that started after this record was
    // written makes it durable; wait for it.
    if (same_gen && !impatient && !doubtful) {
      bool covered = false;
      for (const journal::Syncer& s : header_->syncers)
        covered = covered || (journal::Load(s.pid) != 0 && journal::Load(s.gen) == gen &&
                              journal::Load(s.target) >= lsn);
      if (covered) {
        doubtful = !SleepForSync(epoch, kSleepMs);
        continue;
      }
      if (!awaited) {
        awaited = true;
        if (AwaitFollowers(lsn, gen)) continue;
      }
    }
    Held held;
    Status status = Lock(&held);
    if (!status.ok()) return status;
    if (header_->generation != gen) {
      // The index was rebuilt since the append; the rebuild synced every
      // record it kept.
      if (seq < header_->recovered_seq) return Ok();
      return Fail(MQRC_CONNECTION_BROKEN, "journal index rebuilt before the commit was on disk");
    }
    if (header_->synced_lsn >= lsn) return Ok();
    // A sync covers only what is written: up to the first reserved record
    // still being written.  Behind one, wait until it is published.
    uint64_t stable = 0, stable_seq = 0;
    StablePoint(held, &stable, &stable_seq);
    if (stable < lsn) {
      uint32_t published =
          std::atomic_ref<uint32_t>(header_->publish_epoch).load(std::memory_order_seq_cst);
      // A writer that never gets on (a stopped process) is waited for as
      // long as a holder of the mutex would be.
      if (blocked_first < 0) blocked_first = now;
      if (now - blocked_first >= journal::LockTimeoutMs()) {
        held.Release();
        return Fail(MQRC_RESOURCE_PROBLEM,
                    "journal record " + std::to_string(seq) +
                        " waited too long for an earlier commit record to be written");
      }
      bool marked = false;
      if (blocked_since >= 0 && now - blocked_since >= kSyncerPatienceMs / 20) {
        marked = FindDeadReserver(held);
        blocked_since = now;
      }
      if (blocked_since < 0) blocked_since = now;
      held.Release();
      if (!marked) SleepForPublish(published, kSleepMs);
      continue;
    }
    blocked_since = blocked_first = -1;
    // A slot of a sync from before a rebuild, or of a process that died,
    // is free; an impatient waiter takes the slot of the oldest sync.
    int free_slot = -1;
    bool covered = false;
    for (int k = 0; k < journal::kSyncers; ++k) {
      journal::Syncer& s = header_->syncers[k];
      if (s.pid != 0 && s.gen != header_->generation) journal::Store(s.pid, int32_t{0});
      if (s.pid != 0 && doubtful && s.pid != pid_ && ::kill(s.pid, 0) != 0 && errno == ESRCH)
        journal::Store(s.pid, int32_t{0});
      if (s.pid == 0) {
        if (free_slot < 0) free_slot = k;
      } else if (s.target >= lsn) {
        covered = true;
      }
    }
    if (!impatient && (covered || free_slot < 0)) {
      // A sync in flight covers the record, or the most the disk is given
      // at once are in flight: one of them ending lets this call go on.
      held.Release();
      doubtful = !SleepForSync(epoch, kSleepMs);
      continue;
    }
    if (free_slot < 0) {
      free_slot = 0;
      for (int k = 1; k < journal::kSyncers; ++k)
        if (header_->syncers[k].target < header_->syncers[free_slot].target) free_slot = k;
    }
    // This call syncs for everyone who has written so far.
    SyncClaim claim;
    ClaimSync(held, free_slot, &claim);
    held.Release();
    status = RunSync(claim);
    if (!status.ok()) return status;
  }
}

bool JournalStore::OthersHaveOpenWork() const {
  uint32_t high = std::min(journal::Load(header_->slot_high), journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    if (static_cast<int32_t>(i) == slot_) continue;
    journal::Slot& s = header_->slots[i];
    if (journal::Load(s.token) != 0 && journal::Load(s.uow_head) != kNil) return true;
  }
  return false;
}

bool JournalStore::AwaitFollowers(uint64_t lsn, uint32_t gen) {
  // Never longer than a sync lasts: past that, syncing now and the others
  // after would have been as quick.  And only while records keep coming: a
  // connection that keeps its unit of work open (or died with it open)
  // writes none, and costs a commit half of that.  (Half rather than a
  // quarter: with four copiers and four producers a quarter let the sync
  // start while copiers were still between their gets and commits, and
  // each sync covered fewer of them; measured, copies per disk sync went
  // from about 1.4 to 2.2.)
  int64_t limit = std::clamp<int64_t>(last_sync_us_, 50, 2000);
  int64_t idle = std::max<int64_t>(limit / 2, 50);
  int64_t now = MonotonicUs();
  int64_t until = now + limit;
  int64_t moved_at = now;
  uint64_t tail = journal::Load(header_->tail_lsn);
  bool waited = false;
  while (OthersHaveOpenWork()) {
    if (journal::Load(header_->generation) != gen || journal::Load(header_->synced_lsn) >= lsn)
      return true;
    for (const journal::Syncer& s : header_->syncers)
      if (journal::Load(s.pid) != 0 && journal::Load(s.gen) == gen) return true;
    now = MonotonicUs();
    uint64_t seen = journal::Load(header_->tail_lsn);
    if (seen != tail) {
      tail = seen;
      moved_at = now;
    }
    if (now >= until || now - moved_at >= idle) break;
    waited = true;
    ::sched_yield();
  }
  return waited;
}

int JournalStore::FreeSyncer(const Held& held) {
  RequireHeld(held);
  for (int k = 0; k < journal::kSyncers; ++k) {
    const journal::Syncer& s = header_->syncers[k];
    if (s.pid == 0 || s.gen != header_->generation) return k;
  }
  return -1;
}

void JournalStore::ClaimSync(const Held& held, int slot, SyncClaim* claim) {
  RequireHeld(held);
  static std::atomic<uint64_t> claims{0};
  claim->slot = slot;
  claim->claim = claims.fetch_add(1, std::memory_order_relaxed) + 1;
  claim->gen = header_->generation;
  StablePoint(held, &claim->target, &claim->target_seq);
  journal::Syncer& mine = header_->syncers[slot];
  journal::Store(mine.gen, claim->gen);
  journal::Store(mine.target, claim->target);
  journal::Store(mine.claim, claim->claim);
  journal::Store(mine.pid, pid_);
  uint64_t from_gen = journal::GenOf(header_->synced_lsn);
  claim->files.clear();
  for (uint32_t i = 0; i < journal::SegmentFiles(header_); ++i) {
    uint64_t g = header_->segments[i].gen;
    if (g != 0 && g >= from_gen && g <= journal::GenOf(claim->target)) claim->files.push_back(i);
  }
}

Status JournalStore::RunSync(const SyncClaim& claim) {
  FaultPoint("before-sync");
  Status status = Ok();
  int64_t began = MonotonicUs();
  for (uint32_t slot : claim.files) {
    status = files_.Sync(slot);
    if (!status.ok()) break;
  }
  last_sync_us_ = MonotonicUs() - began;
  Held again;
  Status relock = Lock(&again);
  if (!relock.ok()) return relock;
  // Every record before the target was written before the sync began, so
  // its end makes them durable whatever the syncs still in flight do.
  if (status.ok() && header_->generation == claim.gen && claim.target > header_->synced_lsn) {
    journal::Store(header_->synced_lsn, claim.target);
    header_->synced_seq = std::max(header_->synced_seq, claim.target_seq);
  }
  // Its slot, unless an impatient waiter has taken it meanwhile.
  journal::Syncer& mine = header_->syncers[claim.slot];
  if (mine.pid == pid_ && mine.claim == claim.claim) journal::Store(mine.pid, int32_t{0});
  std::atomic_ref<uint32_t>(header_->sync_epoch).fetch_add(1, std::memory_order_seq_cst);
  again.Release();
  if (std::atomic_ref<uint32_t>(header_->sync_waiters).load(std::memory_order_seq_cst) != 0)
    journal::FutexWakeAll(&header_->sync_epoch);
  return status;
}

bool JournalStore::SleepForSync(uint32_t epoch, int timeout_ms) {
  std::atomic_ref<uint32_t> waiters(header_->sync_waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  journal::FutexWait(&header_->sync_epoch, epoch, timeout_ms);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return std::atomic_ref<uint32_t>(header_->sync_epoch).load(std::memory_order_seq_cst) != epoch;
}

void JournalStore::ApplyAttributes(const Held& held, uint32_t qi, const mqadmin::QueueAttributes& a,
                                   int64_t qid) {
  RequireHeld(held);
  journal::QueueEntry& q = header_->queues[qi];
  if (q.qid != qid) {
    std::memset(&q, 0, sizeof q);
    for (int p = 0; p < journal::kPriorities; ++p) q.head[p] = q.tail[p] = kNil;
  }
  q.max_depth = a.max_depth;
  q.max_msg_length = a.max_msg_length;
  q.put_inhibited = a.put_inhibited;
  q.get_inhibited = a.get_inhibited;
  q.default_priority = static_cast<uint8_t>(a.default_priority);
  q.default_persistence = static_cast<uint8_t>(a.default_persistence);
  q.trigger = a.trigger_control && a.trigger_type != MQTT_NONE;
  journal::Store(q.qid, qid);
}

Status JournalStore::QueueEntryFor(int64_t qid, uint32_t* index) {
  auto cached = queue_cache_.find(qid);
  if (cached != queue_cache_.end() && journal::Load(header_->queues[cached->second].qid) == qid) {
    *index = cached->second;
    return Ok();
  }
  QueueDefinition queue;
  bool found = false;
  Status status = catalog_.ReadQueue(qid, &queue, &found);
  if (!status.ok()) return status;
  if (!found) return Fail(MQRC_Q_DELETED, "queue was deleted");
  Held held;
  status = Lock(&held);
  if (!status.ok()) return status;
  std::string damage;
  uint32_t qi = journal::FindQueue(header_, qid, &damage);
  if (!damage.empty()) return IndexDamaged(held, damage);
  if (qi == kNil) {
    qi = journal::FindQueue(header_, 0);
    if (qi == kNil) return Fail(MQRC_UNEXPECTED_ERROR, "journal index has no free queue entry");
    ApplyAttributes(held, qi, queue.attributes, qid);
  }
  queue_cache_[qid] = qi;
  *index = qi;
  return Ok();
}

Status JournalStore::OpenQueue(const OpenRequest& request, OpenResult* result) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  {
    Held held;
    Status status = LockSession(&held, request.fail_if_quiescing);
    if (!status.ok()) return Finish(status);
  }
  // Input or output needs a handle row that recovery can find, so a
  // connection made on a full disk registers first; a browse does not.
  bool browse_only = request.input == InputMode::kNone && !request.output;
  if (catalog_.unregistered() && !browse_only) {
    Status registered = catalog_.Register();
    if (!registered.ok()) return registered;
  }
  catalog_.ForgetDropped();
  {
    Transaction tx(catalog_.db());
    if (!tx.begun().ok()) return tx.begun();
    bool broken = false;
    Status status = catalog_.CheckSession(request.fail_if_quiescing, &broken);
    // A conflicting open of a dead connection goes with its row; its open
    // work in the index is backed out by RecoverDeadConnections.
    if (status.ok()) status = catalog_.OpenHandle(request, nullptr, result);
    if (status.ok()) status = tx.Commit();
    if (status.ok()) catalog_.LogDropped("ended without disconnecting");
    catalog_.ForgetDropped();
    if (!status.ok()) return status;
  }
  uint32_t qi = 0;
  // The index entry is made now, so that puts and gets find it.
  return QueueEntryFor(result->queue_id, &qi);
}

Status JournalStore::CloseQueue(int64_t handle_id) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  if (handle_id == 0) return Ok();  // a browse without a handle row
  Transaction tx(catalog_.db());
  if (!tx.begun().ok()) return tx.begun();
  bool broken = false;
  Status status = catalog_.CheckSession(false, &broken);
  if (status.ok()) status = catalog_.CloseHandle(handle_id);
  if (!status.ok()) return status;
  return tx.Commit();
}

Status JournalStore::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) {
  QueueDefinition after;
  Status status = catalog_.AlterQueue(name, changes, &after);
  if (!status.ok()) return status;
  int64_t qid = after.qid;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    std::string damage;
    uint32_t qi = journal::FindQueue(header_, qid, &damage);
    if (!damage.empty()) return IndexDamaged(held, damage);
    if (qi != kNil) ApplyAttributes(held, qi, after.attributes, qid);
  }
  // A queue that allows gets again may satisfy a waiting get.
  SignalChange();
  return Ok();
}

Status JournalStore::DeleteQueue(const std::string& name) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  int64_t qid = 0, handles = 0;
  status = catalog_.FindQueue(name, &qid, &handles);
  if (!status.ok()) return status;
  // Unknown queues and open handles: the definitions give the answer.
  if (qid == 0 || handles > 0) return catalog_.DeleteQueue(name, nullptr);
  uint32_t qi = kNil;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    std::string damage;
    qi = journal::FindQueue(header_, qid, &damage);
    if (!damage.empty()) return IndexDamaged(held, damage);
    if (qi != kNil) {
      // The count must stay as it is seen until the entry is marked.
      bool damaged = false;
      status = FreezePuts(held, &damaged);
      if (!status.ok()) return status;
      if (damaged) return Fail(MQRC_UNEXPECTED_ERROR, "journal index damaged; try again");
      if (journal::Load(header_->queues[qi].stored) > 0)
        return Fail(MQRC_Q_NOT_EMPTY, "queue " + name + " is not empty");
      // Set-aside messages would be lost with it.
      uint32_t high = std::min(header_->high_water, journal::kMaxMessages);
      for (uint32_t i = 0; i < high; ++i)
        if (entries_[i].state == journal::kAside && entries_[i].qid == qid)
          return Fail(MQRC_Q_NOT_EMPTY,
                      "queue " + name + " holds set-aside messages (qmctl damaged)");
      journal::Store(header_->queues[qi].deleting, uint8_t{1});  // no put may slip in meanwhile
    }
  }
  // The index entry is marked deleting: no put may fill the queue meanwhile.
  status = catalog_.DeleteQueue(name, nullptr);
  if (qi != kNil) {
    Held held;
    Status locked = Lock(&held);
    if (!locked.ok()) return locked;
    journal::QueueEntry& q = header_->queues[qi];
    // No put may be reading the entry as it is cleared.  Should one stay
    // under way, the entry stays marked deleting, a place the next rebuild
    // gives back.
    if (q.qid == qid && !status.ok()) journal::Store(q.deleting, uint8_t{0});
    if (q.qid == qid && status.ok() && FreezePuts(held).ok()) std::memset(&q, 0, sizeof q);
  }
  return status;
}

Status JournalStore::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  // The definitions and open counts are the catalog's; every message count
  // is the index's.
  std::vector<int64_t> qids;
  status = catalog_.ShowQueues(name, out, &qids);
  if (!status.ok()) return status;
  int64_t now = NowMs();
  Held held;
  status = Lock(&held);
  if (!status.ok()) return status;
  // One pass over the index's queue table for the whole show, not one per
  // queue: a console polling a thousand queues would otherwise scan the
  // table a thousand times a poll.
  std::unordered_map<int64_t, uint32_t> slots;
  for (uint32_t i = 0; i < journal::kMaxQueues; ++i) {
    int64_t qid = header_->queues[i].qid;
    if (qid == 0 || slots.emplace(qid, i).second) continue;
    std::string damage;
    journal::FindQueue(header_, qid, &damage);  // words the damage as every lookup does
    return IndexDamaged(held, damage);
  }
  for (size_t k = 0; k < out->size(); ++k) {
    mqadmin::QueueInfo& info = (*out)[k];
    auto slot = slots.find(qids[k]);
    if (slot == slots.end()) continue;
    uint32_t qi = slot->second;
    journal::QueueEntry& q = header_->queues[qi];
    uint32_t stored = journal::Load(q.stored);
    info.uncommitted = stored - q.committed;
    info.enqueued = static_cast<int64_t>(q.enqueued);
    info.dequeued = static_cast<int64_t>(q.dequeued);
    uint32_t on_fifos = 0;
    for (uint32_t p = 0; p < journal::kPriorities; ++p) {
      if (q.head[p] == kNil) continue;
      journal::ChainWalk walk(header_, entries_, q.head[p], &journal::MsgEntry::next,
                              &journal::MsgEntry::prev);
      for (uint32_t i; walk.Next(&i);) {
        const journal::MsgEntry& m = entries_[i];
        if (!journal::OnFifo(m, qi, p))
          return IndexDamaged(held, journal::FifoName(qi, p) + " holds entry " + std::to_string(i) +
                                        " of queue " + std::to_string(m.queue) + " priority " +
                                        std::to_string(m.priority) + " state " +
                                        std::to_string(m.state));
        ++on_fifos;
        if (m.state == journal::kGot) ++info.uncommitted;
        if (m.expiry_at == 0 || m.expiry_at > now) ++info.depth;
      }
      if (walk.damaged())
        return IndexDamaged(held, journal::FifoName(qi, p) + " " + walk.Problem());
    }
    // The counts maximum depth relies on: the committed count is what the
    // FIFOs hold, and part of what is stored.
    if (on_fifos != q.committed || q.committed > stored)
      return IndexDamaged(held, "queue " + std::to_string(qi) + " counts " +
                                    std::to_string(q.committed) + " committed of " +
                                    std::to_string(stored) + " stored messages, its FIFOs hold " +
                                    std::to_string(on_fifos));
  }
  return Ok();
}

Status OpenJournalStore(const std::string& name, std::unique_ptr<Store>* store) {
  auto journal = std::make_unique<JournalStore>(name);
  Status status = journal->Open();
  if (!status.ok()) return status;
  *store = std::move(journal);
  return Ok();
}

Status FillJournalFolder(const std::string& folder, const std::string& name, MQLONG ccsid) {
  // The catalog alone: the messages are the journal's.
  Status status = SqliteCatalog::CreateDatabase(folder, name, ccsid, nullptr);
  if (!status.ok()) return status;
  std::string dir = folder + "/journal";
  // The mode every queue manager folder has, whatever the umask.
  if (::mkdir(dir.c_str(), 0770) != 0 || ::chmod(dir.c_str(), 0770) != 0)
    return Fail(MQRC_UNEXPECTED_ERROR, "mkdir " + dir + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace mqi
