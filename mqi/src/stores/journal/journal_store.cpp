// journal_store.cpp -- sessions, liveness, state, syncing and the
// administration of the journal store; see journal_store.h.
#include "stores/journal/journal_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "stores/sqlite/sqlite_schema.h"
#include "core/wait_limits.h"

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
                  "journal index held by " + HolderName(holder) + " for over " +
                      WaitText(limit) +
                      (IsStopped(holder) ? " (the process is stopped)" : " (stopped or hung?)"));
    if (WaitsInterrupted())
      return Fail(MQRC_RESOURCE_PROBLEM,
                  "interrupted while waiting for the journal index, held by " +
                      HolderName(holder) + (IsStopped(holder) ? " (the process is stopped)" : ""));
  }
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
    : name_(name), paths_(PathsFor(name)), defs_(name), pid_(static_cast<int32_t>(::getpid())) {}

JournalStore::~JournalStore() = default;

Status JournalStore::Open() {
  Status status = defs_.Open();
  if (status.ok() && defs_.read_only()) {
    // A full disk: the definitions can still be read, as the SQLite store
    // reads them, and every write fails with 2056.
    status = db_.OpenSnapshot(paths_.database);
  } else if (status.ok()) {
    status = db_.Open(paths_.database, false);
    if (status.ok()) status = ConfigureConnection(&db_);
  }
  if (status.ok()) status = locks_.Open(paths_.locks);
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
  h_ = index_.header();
  e_ = index_.entries();
  // A new or doubtful index is rebuilt now, before this session uses it.
  Held held;
  return Lock(&held);
}

Status JournalStore::Lock(Held* held) {
  int rc = pthread_mutex_trylock(&h_->mutex);
  if (rc == EBUSY) {
    Status waited = WaitForMutex(h_, &rc);
    if (!waited.ok()) return waited;
  }
  if (rc == EOWNERDEAD) {
    // Whatever the dead holder was changing may be half done.
    h_->rebuild_needed = 1;
    pthread_mutex_consistent(&h_->mutex);
    RecordError(name_,
                "a process died while it held the journal index; rebuilding the index from the "
                "journal, live connections keep their open work");
  } else if (rc != 0) {
    return Fail(MQRC_UNEXPECTED_ERROR, std::string("lock journal index: ") + std::strerror(rc));
  }
  journal::Store(h_->holder_pid, pid_);
  held->mutex = &h_->mutex;
  held->holder = &h_->holder_pid;
  held->header = h_;
  if (h_->rebuild_needed == 0 && !journal::HeaderSealed(h_)) {
    std::string damage;
    if (!journal::CheckHeader(h_, &damage)) IndexDamaged(damage);
  }
  if (h_->rebuild_needed != 0) {
    Status status = Rebuild();
    if (!status.ok()) {
      held->Release();
      return status;
    }
    journal::MarkFreeList(h_, e_);
  }
  return Ok();
}

Status JournalStore::IndexDamaged(const std::string& what) {
  // Once per damage: the first call to find it logs it, the rebuild ends it.
  if (h_->rebuild_needed == 0) {
    h_->rebuild_needed = 1;
    RecordError(name_, "journal index damaged: " + what + "; rebuilding it from the journal");
  }
  return Fail(MQRC_UNEXPECTED_ERROR, "journal index damaged: " + what +
                                         "; the next call rebuilds it from the journal");
}

void JournalStore::DropDamagedWork(int32_t slot, const std::string& what) {
  IndexDamaged(what);
  h_->slots[slot].uow_head = kNil;
}

Status JournalStore::LockSession(Held* held, bool fail_if_quiescing) {
  Status status = Lock(held);
  if (status.ok()) status = CheckSession(fail_if_quiescing);
  if (!status.ok()) held->Release();
  return status;
}

Status JournalStore::CheckSession(bool fail_if_quiescing) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  if (slot_ >= 0 && h_->slots[slot_].token != token_) {
    broken_ = true;
    return Fail(MQRC_CONNECTION_BROKEN, "queue manager " + name_ + " stopped");
  }
  if (h_->qmgr_state == kQuiescing && fail_if_quiescing)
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
    defs_.Disconnect();
  }
  return status;
}

void JournalStore::PrepareSpare() {
  if (!journal::JournalFiles::NeedsSpare(h_)) return;  // a racy look; checked again below
  std::string path;
  if (!files_.MakeSpareFile(&path).ok()) return;
  Held held;
  if (!Lock(&held).ok()) {
    ::unlink(path.c_str());
    return;
  }
  files_.AdoptSpare(h_, path);
}

void JournalStore::SignalQueue(uint32_t qi) {
  assert(journal::ValidQueue(qi));
  uint32_t& word = h_->queues[qi].change;
  std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_seq_cst);
  // The wake-up is a system call on every commit; most queues have nobody
  // asleep on them (see JournalWatch::Wait for why no sleeper is missed).
  if (std::atomic_ref<uint32_t>(h_->queue_waiters[qi]).load(std::memory_order_seq_cst) != 0)
    journal::FutexWakeAll(&word);
}

void JournalStore::SignalChange() {
  std::atomic_ref<uint32_t>(h_->change).fetch_add(1, std::memory_order_acq_rel);
  journal::FutexWakeAll(&h_->change);
  for (uint32_t qi = 0; qi < journal::kMaxQueues; ++qi)
    if (journal::Load(h_->queues[qi].qid) != 0) SignalQueue(qi);
}

std::unique_ptr<ChangeWatch> JournalStore::WatchChanges() {
  return std::make_unique<JournalWatch>(&h_->change);
}

std::unique_ptr<ChangeWatch> JournalStore::WatchQueue(int64_t queue_id) {
  uint32_t qi = 0;
  if (!QueueEntryFor(queue_id, &qi).ok()) return WatchChanges();
  return std::make_unique<JournalWatch>(&h_->queues[qi].change, &h_->queue_waiters[qi]);
}

Status JournalStore::Connect() {
  Status status = defs_.Connect();
  if (!status.ok()) return status;
  {
    Held held;
    status = Lock(&held);
    if (status.ok() && h_->qmgr_state == kStopped)
      status = Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped");
    int32_t slot = -1;
    for (uint32_t i = 0; status.ok() && i < journal::kMaxSlots; ++i) {
      if (h_->slots[i].token == 0) {
        slot = static_cast<int32_t>(i);
        break;
      }
    }
    if (status.ok() && slot < 0)
      status = Fail(MQRC_UNEXPECTED_ERROR, "journal index has no free connection slot");
    if (status.ok()) {
      journal::Slot& s = h_->slots[slot];
      s.token = token_ = NewToken();
      s.conn_id = defs_.connection_id();
      s.pid = static_cast<int32_t>(::getpid());
      s.uow_head = kNil;
      if (static_cast<uint32_t>(slot) >= h_->slot_high)
        journal::Store(h_->slot_high, static_cast<uint32_t>(slot) + 1);
      slot_ = slot;
    }
  }
  if (!status.ok()) {
    defs_.Disconnect();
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
    if (status.ok()) status = CheckSession(false);
    if (status.ok()) {
      h_->slots[slot_].token = 0;
      h_->slots[slot_].uow_head = kNil;
    }
  }
  if (!status.ok()) return Finish(status);
  broken_ = true;
  unregistered_ = true;
  return defs_.Disconnect();
}

Status JournalStore::RecoverDeadConnections(bool* recovered) {
  *recovered = false;
  // Looked at first without the mutex: the common case finds nobody dead.
  std::vector<std::pair<uint32_t, uint64_t>> dead;
  uint32_t high = std::min(journal::Load(h_->slot_high), journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    journal::Slot& s = h_->slots[i];
    uint64_t token = journal::Load(s.token);
    if (token == 0 || static_cast<int32_t>(i) == slot_) continue;
    if (!locks_.IsHeldElsewhere(journal::Load(s.conn_id))) dead.emplace_back(i, token);
  }
  bool returned = false;
  int backed_out = 0;
  if (!dead.empty()) {
    Held held;
    Status status = Lock(&held);
    if (!status.ok()) return status;
    for (auto [i, token] : dead) {
      if (h_->slots[i].token != token) continue;
      status = BackoutSlot(static_cast<int32_t>(i), &returned);
      h_->slots[i].token = 0;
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
  bool sqlite_recovered = false;
  Status status = defs_.RecoverDeadConnections(&sqlite_recovered);
  *recovered = backed_out > 0 || sqlite_recovered;
  return status;
}

Status JournalStore::BackoutSlot(int32_t slot, bool* returned) {
  // Checked whole before anything changes: a damaged list is left to the
  // rebuild, which backs it out from the journal.
  std::string damage;
  if (!journal::CheckOpenWork(h_, e_, static_cast<uint32_t>(slot), &damage)) {
    DropDamagedWork(slot, damage);
    return Ok();
  }
  journal::RecordBuilder record;
  for (uint32_t i = h_->slots[slot].uow_head; i != kNil;) {
    journal::MsgEntry& m = e_[i];
    uint32_t next = m.uow_next;
    m.uow_next = kNil;
    if (m.state == journal::kGot) {
      m.state = journal::kCommitted;
      m.owner = -1;
      ++m.backout;
      record.Backout(m.mno, m.backout);
      *returned = true;
    } else if (m.state == journal::kReserved) {
      --h_->queues[m.queue].stored;
      journal::FreeEntry(h_, e_, i);
    }
    i = next;
  }
  h_->slots[slot].uow_head = kNil;
  if (record.empty()) return Ok();
  // Not synced: after a power failure the counts are one lower, nothing
  // else differs.
  uint64_t start = 0, end = 0, seq = 0;
  return AppendRecord(&record, &start, &end, &seq);
}

Status JournalStore::SetState(mqadmin::QMgrState state) {
  Status status = defs_.SetState(state);
  if (!status.ok()) return status;
  uint32_t stored = state == mqadmin::QMgrState::kRunning     ? kRunning
                    : state == mqadmin::QMgrState::kQuiescing ? kQuiescing
                                                              : kStopped;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    h_->qmgr_state = stored;
    // Stopping breaks every connection, its open work backed out now.
    bool returned = false;
    if (stored == kStopped) {
      for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
        if (h_->slots[i].token == 0) continue;
        Status backed = BackoutSlot(static_cast<int32_t>(i), &returned);
        if (!backed.ok()) status = backed;
        h_->slots[i].token = 0;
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
  return defs_.CountLiveConnections(count);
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
  uint32_t watched_epoch = 0;   // the sync epoch when this call last saw it move
  int64_t watched_since = -1;
  bool impatient = false;       // no sync ended for kSyncerPatienceMs: sync regardless
  bool doubtful = false;        // a sleep ran out with no sync ended: look at the syncers
  while (true) {
    // The epoch first: a sync that ends after this load wakes the sleep below.
    uint32_t epoch = std::atomic_ref<uint32_t>(h_->sync_epoch).load(std::memory_order_seq_cst);
    bool same_gen = journal::Load(h_->generation) == gen;
    if (same_gen && journal::Load(h_->synced_lsn) >= lsn) return Ok();
    int64_t now = MonotonicMs();
    if (watched_since < 0 || epoch != watched_epoch) {
      watched_epoch = epoch;
      watched_since = now;
      impatient = doubtful = false;
    } else if (now - watched_since >= kSyncerPatienceMs) {
      impatient = true;
    }
    // Without the mutex: a sync in flight that started after this record was
    // written makes it durable; wait for it.
    if (same_gen && !impatient && !doubtful) {
      bool covered = false;
      for (const journal::Syncer& s : h_->syncers)
        covered = covered || (journal::Load(s.pid) != 0 && journal::Load(s.gen) == gen &&
                              journal::Load(s.target) >= lsn);
      if (covered) {
        doubtful = !SleepForSync(epoch, kSleepMs);
        continue;
      }
    }
    Held held;
    Status status = Lock(&held);
    if (!status.ok()) return status;
    if (h_->generation != gen) {
      // The index was rebuilt since the append; the rebuild synced every
      // record it kept.
      if (seq < h_->recovered_seq) return Ok();
      return Fail(MQRC_CONNECTION_BROKEN, "journal index rebuilt before the commit was on disk");
    }
    if (h_->synced_lsn >= lsn) return Ok();
    // A slot of a sync from before a rebuild, or of a process that died,
    // is free; an impatient waiter takes the slot of the oldest sync.
    int free_slot = -1;
    bool covered = false;
    for (int k = 0; k < journal::kSyncers; ++k) {
      journal::Syncer& s = h_->syncers[k];
      if (s.pid != 0 && s.gen != h_->generation) journal::Store(s.pid, int32_t{0});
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
        if (h_->syncers[k].target < h_->syncers[free_slot].target) free_slot = k;
    }
    // This call syncs for everyone who has written so far.
    static std::atomic<uint64_t> claims{0};
    uint64_t claim = claims.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t target = h_->tail_lsn;
    uint64_t target_seq = h_->next_seq - 1;
    journal::Syncer& mine = h_->syncers[free_slot];
    journal::Store(mine.gen, gen);
    journal::Store(mine.target, target);
    journal::Store(mine.claim, claim);
    journal::Store(mine.pid, pid_);
    uint64_t from_gen = journal::GenOf(h_->synced_lsn);
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < journal::SegmentFiles(h_); ++i) {
      uint64_t g = h_->segments[i].gen;
      if (g != 0 && g >= from_gen && g <= journal::GenOf(target)) slots.push_back(i);
    }
    held.Release();
    FaultPoint("before-sync");
    for (uint32_t slot : slots) {
      status = files_.Sync(slot);
      if (!status.ok()) break;
    }
    Held again;
    Status relock = Lock(&again);
    if (!relock.ok()) return relock;
    // Every record before `target` was written before the sync began, so
    // its end makes them durable whatever the syncs still in flight do.
    if (status.ok() && h_->generation == gen && target > h_->synced_lsn) {
      journal::Store(h_->synced_lsn, target);
      h_->synced_seq = std::max(h_->synced_seq, target_seq);
    }
    // Its slot, unless an impatient waiter has taken it meanwhile.
    if (mine.pid == pid_ && mine.claim == claim) journal::Store(mine.pid, int32_t{0});
    std::atomic_ref<uint32_t>(h_->sync_epoch).fetch_add(1, std::memory_order_seq_cst);
    again.Release();
    if (std::atomic_ref<uint32_t>(h_->sync_waiters).load(std::memory_order_seq_cst) != 0)
      journal::FutexWakeAll(&h_->sync_epoch);
    if (!status.ok()) return status;
  }
}

bool JournalStore::SleepForSync(uint32_t epoch, int timeout_ms) {
  std::atomic_ref<uint32_t> waiters(h_->sync_waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  journal::FutexWait(&h_->sync_epoch, epoch, timeout_ms);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return std::atomic_ref<uint32_t>(h_->sync_epoch).load(std::memory_order_seq_cst) != epoch;
}

Status JournalStore::ReadAttributes(int64_t qid, mqadmin::QueueAttributes* a, bool* found) {
  Status status;
  auto read = db_.Prepare(
      "SELECT max_depth, max_msg_length, put_inhibited, get_inhibited, default_priority, "
      "default_persistence, trigger_control, trigger_type FROM queues WHERE qid = ?",
      &status);
  if (!read) return status;
  read->Bind(1, qid);
  *found = read->Step();
  if (!*found) return read->status();
  a->max_depth = static_cast<MQLONG>(read->Int(0));
  a->max_msg_length = static_cast<MQLONG>(read->Int(1));
  a->put_inhibited = read->Int(2) != 0;
  a->get_inhibited = read->Int(3) != 0;
  a->default_priority = static_cast<MQLONG>(read->Int(4));
  a->default_persistence = static_cast<MQLONG>(read->Int(5));
  a->trigger_control = read->Int(6) != 0;
  a->trigger_type = static_cast<MQLONG>(read->Int(7));
  return Ok();
}

void JournalStore::ApplyAttributes(uint32_t qi, const mqadmin::QueueAttributes& a, int64_t qid) {
  journal::QueueEntry& q = h_->queues[qi];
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
  if (cached != queue_cache_.end() && journal::Load(h_->queues[cached->second].qid) == qid) {
    *index = cached->second;
    return Ok();
  }
  mqadmin::QueueAttributes a;
  bool found = false;
  Status status = ReadAttributes(qid, &a, &found);
  if (!status.ok()) return status;
  if (!found) return Fail(MQRC_Q_DELETED, "queue was deleted");
  Held held;
  status = Lock(&held);
  if (!status.ok()) return status;
  std::string damage;
  uint32_t qi = journal::FindQueue(h_, qid, &damage);
  if (!damage.empty()) return IndexDamaged(damage);
  if (qi == kNil) {
    qi = journal::FindQueue(h_, 0);
    if (qi == kNil) return Fail(MQRC_UNEXPECTED_ERROR, "journal index has no free queue entry");
    ApplyAttributes(qi, a, qid);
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
  Status status = defs_.OpenQueue(request, result);
  if (!status.ok()) return status;
  uint32_t qi = 0;
  // The index entry is made now, so that puts and gets find it.
  return QueueEntryFor(result->queue_id, &qi);
}

Status JournalStore::CloseQueue(int64_t handle_id) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  return defs_.CloseQueue(handle_id);
}

Status JournalStore::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) {
  Status status = defs_.AlterQueue(name, changes);
  if (!status.ok()) return status;
  auto read = db_.Prepare("SELECT qid FROM queues WHERE name = ?", &status);
  if (!read) return status;
  read->Bind(1, name);
  if (!read->Step()) return read->status();
  int64_t qid = read->Int(0);
  read.reset();
  mqadmin::QueueAttributes a;
  bool found = false;
  status = ReadAttributes(qid, &a, &found);
  if (!status.ok() || !found) return status;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    std::string damage;
    uint32_t qi = journal::FindQueue(h_, qid, &damage);
    if (!damage.empty()) return IndexDamaged(damage);
    if (qi != kNil) ApplyAttributes(qi, a, qid);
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
  {
    auto read = db_.Prepare(
        "SELECT qid, (SELECT count(*) FROM handles h WHERE h.qid = q.qid) FROM queues q "
        "WHERE name = ?",
        &status);
    if (!read) return status;
    read->Bind(1, name);
    if (read->Step()) {
      qid = read->Int(0);
      handles = read->Int(1);
    }
    if (!read->status().ok()) return read->status();
  }
  // Unknown queues and open handles: the definitions give the answer.
  if (qid == 0 || handles > 0) return defs_.DeleteQueue(name);
  uint32_t qi = kNil;
  {
    Held held;
    status = Lock(&held);
    if (!status.ok()) return status;
    std::string damage;
    qi = journal::FindQueue(h_, qid, &damage);
    if (!damage.empty()) return IndexDamaged(damage);
    if (qi != kNil) {
      if (h_->queues[qi].stored > 0)
        return Fail(MQRC_Q_NOT_EMPTY, "queue " + name + " is not empty");
      // Set-aside messages would be lost with it.
      uint32_t high = std::min(h_->high_water, journal::kMaxMessages);
      for (uint32_t i = 0; i < high; ++i)
        if (e_[i].state == journal::kAside && e_[i].qid == qid)
          return Fail(MQRC_Q_NOT_EMPTY, "queue " + name +
                                            " holds set-aside messages (qmctl damaged)");
      h_->queues[qi].deleting = 1;  // no put may slip in meanwhile
    }
  }
  status = defs_.DeleteQueue(name);
  if (qi != kNil) {
    Held held;
    Status locked = Lock(&held);
    if (!locked.ok()) return locked;
    journal::QueueEntry& q = h_->queues[qi];
    if (q.qid == qid) {
      if (status.ok()) std::memset(&q, 0, sizeof q);
      else q.deleting = 0;
    }
  }
  return status;
}

Status JournalStore::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  status = defs_.ShowQueues(name, out);
  if (!status.ok()) return status;
  std::map<std::string, int64_t> ids;
  {
    auto read = db_.Prepare("SELECT name, qid FROM queues", &status);
    if (!read) return status;
    while (read->Step()) ids[read->Text(0)] = read->Int(1);
    if (!read->status().ok()) return read->status();
  }
  int64_t now = NowMs();
  Held held;
  status = Lock(&held);
  if (!status.ok()) return status;
  for (mqadmin::QueueInfo& info : *out) {
    info.depth = 0;
    info.uncommitted = 0;
    auto id = ids.find(info.name);
    if (id == ids.end()) continue;
    std::string damage;
    uint32_t qi = journal::FindQueue(h_, id->second, &damage);
    if (!damage.empty()) return IndexDamaged(damage);
    if (qi == kNil) continue;
    const journal::QueueEntry& q = h_->queues[qi];
    info.uncommitted = q.stored - q.committed;
    info.enqueued = static_cast<int64_t>(q.enqueued);
    info.dequeued = static_cast<int64_t>(q.dequeued);
    uint32_t on_fifos = 0;
    for (uint32_t p = 0; p < journal::kPriorities; ++p) {
      if (q.head[p] == kNil) continue;
      journal::ChainWalk walk(h_, e_, q.head[p], &journal::MsgEntry::next,
                              &journal::MsgEntry::prev);
      for (uint32_t i; walk.Next(&i);) {
        const journal::MsgEntry& m = e_[i];
        if (!journal::OnFifo(m, qi, p))
          return IndexDamaged(journal::FifoName(qi, p) + " holds entry " + std::to_string(i) +
                              " of queue " + std::to_string(m.queue) + " priority " +
                              std::to_string(m.priority) + " state " +
                              std::to_string(m.state));
        ++on_fifos;
        if (m.state == journal::kGot) ++info.uncommitted;
        if (m.expiry_at == 0 || m.expiry_at > now) ++info.depth;
      }
      if (walk.damaged()) return IndexDamaged(journal::FifoName(qi, p) + " " + walk.Problem());
    }
    // The counts maximum depth relies on: the committed count is what the
    // FIFOs hold, and part of what is stored.
    if (on_fifos != q.committed || q.committed > q.stored)
      return IndexDamaged("queue " + std::to_string(qi) + " counts " +
                          std::to_string(q.committed) + " committed of " +
                          std::to_string(q.stored) + " stored messages, its FIFOs hold " +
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
  Status status = FillSqliteFolder(folder, name, ccsid);
  if (!status.ok()) return status;
  std::string dir = folder + "/journal";
  // The mode every queue manager folder has, whatever the umask.
  if (::mkdir(dir.c_str(), 0770) != 0 || ::chmod(dir.c_str(), 0770) != 0)
    return Fail(MQRC_UNEXPECTED_ERROR, "mkdir " + dir + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace mqi
