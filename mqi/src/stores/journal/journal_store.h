// journal_store.h -- the Store that keeps messages in a shared, preallocated,
// append-only journal indexed in shared memory (see journal_index.h and
// journal_format.h), with the definitions (queue manager, queues,
// processes, connections, open handles) in the catalog beside it
// (sqlite_catalog.h), which holds no messages.
//
// A unit of work lives in the connection's process until MQCMIT: its puts
// are reservations in the index (so maximum depth holds across processes)
// with the messages kept here, its gets are marks on the index entries.
// A put takes no mutex when it can: it counts itself in its queue with one
// atomic step and takes an entry the connection set aside in its slot at
// its last commit (see PutOwnWay).
// MQCMIT writes one record (messages removed, messages added, trigger
// messages) -- its space reserved under the index mutex, its bytes written
// without it -- publishes it in the index in sequence order, and, when the
// unit of work holds a persistent message, waits until the record is on
// disk; concurrent
// committers share fdatasyncs (see SyncTo: a sync in flight that began
// after the record was written covers it, and up to journal::kSyncers
// syncs run at once; a committer that finds a syncer free as it publishes
// claims it in the same hold of the mutex).
#ifndef MQI_SRC_JOURNAL_JOURNAL_STORE_H
#define MQI_SRC_JOURNAL_JOURNAL_STORE_H

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/liveness.h"
#include "core/store.h"
#include "core/trigger.h"
#include "stores/journal/journal_files.h"
#include "stores/journal/journal_format.h"
#include "stores/journal/journal_index.h"
#include "stores/sqlite/sqlite_catalog.h"

namespace mqi::journal {
struct FoundRecord;
struct JournalScan;
}  // namespace mqi::journal

namespace mqi {

class JournalStore : public Store {
 public:
  explicit JournalStore(const std::string& name);
  ~JournalStore() override;

  // Opens the definitions, the index and the journal of an existing queue
  // manager.
  Status Open();

  Status Connect() override;
  Status Disconnect() override;
  MQLONG ccsid() const override { return catalog_.ccsid(); }
  Status OpenQueue(const OpenRequest& request, OpenResult* result) override;
  Status CloseQueue(int64_t handle_id) override;
  Status Put(const PutRequest& request, PutResult* result) override;
  Status Get(const GetRequest& request) override;
  Status Commit() override;
  Status Backout() override;
  std::unique_ptr<ChangeWatch> WatchChanges() override;
  std::unique_ptr<ChangeWatch> WatchQueue(int64_t queue_id) override;
  Status RecoverDeadConnections(bool* recovered) override;

  Status GetInfo(mqadmin::QMgrInfo* info) override { return catalog_.GetInfo(info); }
  Status SetState(mqadmin::QMgrState state) override;
  Status CountLiveConnections(int* count) override;
  Status ListConnections(std::vector<mqadmin::ConnectionInfo>* out) override;
  Status DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes) override {
    return catalog_.DefineQueue(name, attributes);
  }
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) override;
  Status DeleteQueue(const std::string& name) override;
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) override;
  Status DefineProcess(const mqadmin::ProcessDefinition& process) override {
    return catalog_.DefineProcess(process);
  }
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) override {
    return catalog_.AlterProcess(name, changes);
  }
  Status DeleteProcess(const std::string& name) override { return catalog_.DeleteProcess(name); }
  Status ShowProcesses(const std::string& name,
                       std::vector<mqadmin::ProcessDefinition>* out) override {
    return catalog_.ShowProcesses(name, out);
  }
  // Segments are reused as they empty: there is nothing to give back.
  Status Compact() override { return Ok(); }
  Status ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) override;
  Status RestoreSetAside(int64_t id) override;
  Status DiscardSetAside(int64_t id) override;

 private:
  // Holds the index mutex until it goes out of scope or is released: the
  // only place that unlocks it.  As it lets go it seals the header's
  // fields (see journal::SealOf) and clears `holder`, the header's
  // holder_pid, so that a waiter that gives up can name the process it
  // waited for.
  //
  // It is also the proof of holding: every method that needs the mutex
  // takes a `const Held&`, so none can be called without one in hand, and
  // each asserts in debug builds (RequireHeld) that it holds this index's
  // mutex now.
  struct Held {
    pthread_mutex_t* mutex = nullptr;
    int32_t* holder = nullptr;
    journal::Header* header = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }
    void Release() {
      if (mutex != nullptr) {
        header->seal = journal::SealOf(header);
        // The puts of units of work go their own way again.
        if (journal::Load(header->put_freeze) != 0) journal::Store(header->put_freeze, uint32_t{0});
        journal::Store(*holder, int32_t{0});
        pthread_mutex_unlock(mutex);
      }
      mutex = nullptr;
    }
  };
  // A put of the open unit of work: its reserved entry and the message.
  struct PendingPut {
    uint32_t entry;
    uint32_t queue;
    int64_t qid;  // what the record names: never read back from the index
    StoredMessage message;
  };
  // What a trigger needs that only the definitions know, read before the
  // commit takes the mutex.
  struct TriggerPlan {
    uint32_t queue = 0;  // the triggered queue's index entry
    int64_t qid = 0;
    TriggerSettings settings;  // never due when the queue was not found
    bool open_for_input = false;
    int64_t initq_qid = 0;                 // 0: no such initiation queue
    uint32_t initq_index = journal::kNil;  // its index entry, kNil when it has none
    bool process_found = false;
    std::string body;  // the MQTM
    MQMD md{};
    std::string problem;     // what the trigger met, recorded when evaluated
    bool evaluated = false;  // the condition held: problem is to be recorded
  };

  // Debug builds: that `held` holds this index's mutex.
  void RequireHeld(const Held& held) const {
    assert(held.mutex == &header_->mutex);
    (void)held;
  }
  // Takes the mutex, rebuilding the index first when it is in doubt (a
  // holder died, a call found it damaged, its header fails CheckHeader).
  // Waits for another holder at most journal::LockTimeoutMs, and less once
  // the application asked that waits end; either way the call then fails
  // with 2102, the holder's pid in the detail.
  Status Lock(Held* held);
  // A call found the index damaged (`what` says what and where).  Marks it
  // for a rebuild, which the next Lock() of any process makes (live
  // connections keep their open work), and logs it once.
  // Returns 2195, for a call that has written nothing yet to fail with:
  // retried, it runs on the rebuilt index.  A call whose record is already
  // in the journal ignores it and succeeds: the rebuild replays the record.
  Status IndexDamaged(const Held& held, const std::string& what);
  // The open-work list of slot `slot` is damaged (`what`).  It is dropped
  // and the index marked for a rebuild, which brings back
  // from the journal what the unit of work had got (its back-out counts
  // not raised) while its puts were never written: the unit of work is
  // backed out, the connection kept.
  void DropDamagedWork(const Held& held, int32_t slot, const std::string& what);
  // Inside the mutex, for a holder that reads or changes other
  // connections' open work or needs the queues' counts to stay still until
  // it lets go: makes the puts of units of work take the mutex
  // (Header::put_freeze), then waits for those under way without it.  A
  // connection that died in the middle of one may have left its slot half
  // changed: the index is marked for a rebuild, and *damaged (when given)
  // set.  2102 when a put stays under way for journal::LockTimeoutMs (its
  // process stopped).
  Status FreezePuts(const Held& held, bool* damaged = nullptr);
  // A put of a unit of work without the mutex: counted in its queue with an
  // atomic step (never past the maximum depth) and kept in an entry of the
  // slot's cache.  *done false when it cannot go that way (no entry cached,
  // a holder freezing puts, the session or the queue not as usual): Put
  // then takes the mutex, which also gives the reason of a refusal.
  Status PutOwnWay(const PutRequest& request, uint32_t qi, PutResult* result, bool* done);
  // Tops the session's slot cache up to journal::kSlotCache entries from
  // the pool (fewer when the pool runs out).  Damage found in it marks the
  // index for a rebuild; false then.
  bool RefillCache(const Held& held);
  // Gives the entries cached in slot `slot` back to the pool: for a slot
  // that ends.
  void DrainCache(const Held& held, uint32_t slot);
  // Lock, then CheckSession(fail_if_quiescing); on a failure of either the
  // mutex is free again when it returns.
  Status LockSession(Held* held, bool fail_if_quiescing);
  // Ends every message call: syncs a segment closed by the call, and
  // unregisters a session found broken.  Returns `status`.
  Status Finish(Status status);
  // 2009 when this connection was broken, 2161 when quiescing and the
  // caller asked to fail then.
  Status CheckSession(const Held& held, bool fail_if_quiescing);
  // The index entry of queue `qid`, made from its definition when missing.
  Status QueueEntryFor(int64_t qid, uint32_t* index);
  // Loads the definition attributes into entry `qi`.
  void ApplyAttributes(const Held& held, uint32_t qi, const mqadmin::QueueAttributes& a,
                       int64_t qid);
  // In the catalog: unregisters this connection (its handles and row).
  Status LeaveCatalog();
  // In the catalog: removes the dead connections' rows and handles, or
  // every connection's with `all`, then records `state` (when not -1), in
  // one durable transaction; logs each connection removed (`why`).
  // *dropped tells whether there were any.
  Status DropCatalogConnections(bool all, int state, const char* why, bool* dropped);

  // A message placed in the record being built and not yet published: its
  // index entry (counted in its queue's stored, on no list), where its MQMD
  // lies in the record, the record's number for its body, and the body's
  // length.
  struct Placed {
    uint32_t entry = 0;
    size_t md_offset = 0;
    uint32_t body = 0;
    uint32_t body_len = 0;
  };
  // Once the record holding `placed` is in the journal at `start`, in
  // segment slot `segment`: points the entry at its bytes, makes it
  // committed and links it onto its queue and that segment, counted on its
  // queue.  The segment is the one the record's space was taken in, which
  // for a record written outside the mutex need no longer be the tail.
  // False, *damage set, when the links are damaged: the caller marks the
  // index for a rebuild, which replays the record.
  bool Publish(const Held& held, const Placed& placed, const journal::RecordBuilder& record,
               uint64_t start, uint32_t segment, std::string* damage);
  // The record holding trigger messages `triggers` was not written: their
  // entries go back to the pool, uncounted.
  void Unreserve(const Held& held, const std::vector<Placed>& triggers);
  // Seals and appends `record`; *end gets the position after it, *seq its
  // sequence number, append_gen_ the index generation.
  Status AppendRecord(const Held& held, journal::RecordBuilder* record, uint64_t* start,
                      uint64_t* end, uint64_t* seq);
  // Seals `record` and takes its space at the journal's tail, to be
  // written without the mutex (*sealed: its bytes, valid while `record`
  // lives); *segment gets the segment file.  The session's slot records the
  // reservation, which blocks the publishing of every later one and every
  // sync past its start until it is published (or a rebuild settles it).
  Status ReserveRecord(const Held& held, journal::RecordBuilder* record, const std::string** sealed,
                       uint64_t* start, uint64_t* end, uint64_t* seq, uint32_t* segment);
  // Whether a reservation of another slot, earlier than sequence number
  // `seq`, is still to be published.
  bool EarlierPending(const Held& held, uint64_t seq) const;
  // The same without the mutex, from atomic loads: a hint for spinning.
  bool EarlierPendingSeen(uint64_t seq) const;
  // Without the mutex: spins, briefly, while EarlierPendingSeen(seq).
  void SpinWhileEarlierPending(uint64_t seq) const;
  // How far the journal may be synced for a commit to count as durable:
  // up to the first reserved record whose bytes are not written (*lsn its
  // start, *seq the record before it), else the tail.
  void StablePoint(const Held& held, uint64_t* lsn, uint64_t* seq) const;
  // A reservation whose process has gone, or one that cannot be (a slot
  // scribbled on), blocks everyone after it: marks the index for a
  // rebuild (which replays the record if its bytes were written whole,
  // else fills its space: FillAbandonedRecords).  Whether it did.
  bool FindDeadReserver(const Held& held);
  // Without the mutex: sleeps until a reservation is published after the
  // publish epoch was `epoch`, at most `timeout_ms`.
  void SleepForPublish(uint32_t epoch, int timeout_ms);
  // After the session's record `seq` is written (or its write failed):
  // takes the mutex once no earlier reservation is still to be published.
  // *state gets the slot's pend_state then (kPendWritten, kPendFailed, or
  // what a rebuild in between decided: kPendReplayed, kPendCut).  On
  // failure the mutex is free, unless the wait for earlier reservations
  // ran out (2102): then it is held, for GiveUpRecord.
  Status LockForPublish(Held* held, uint64_t seq, uint32_t* state);
  // The session's record `seq`, reserved at [start, end) of `segment` and
  // not published, cannot be published in time (`why`, the mutex held):
  // it is made a filler in place and synced, so that no rebuild or crash
  // can replay it, its reservation ended and the unit of work backed out
  // (`triggers` its trigger messages).  Returns `why` then; when the record
  // could not be given up, the session is broken and the reason 2009 says
  // the outcome is not known.  Either way the mutex is free after.
  Status GiveUpRecord(Held* held, const Status& why, uint32_t segment, uint64_t start, uint64_t end,
                      uint64_t seq, const std::vector<Placed>& triggers);
  // Writes a filler record numbered `seq` over the `length` bytes at
  // `start` of `segment` (see FillAbandonedRecords).
  Status WriteFiller(uint32_t segment, uint64_t start, uint64_t length, uint64_t seq);
  // LockSession, then waits (the mutex let go meanwhile) until no
  // reservation of another slot is still to be published: for a call that
  // publishes what it writes at once and places messages, which must not
  // pass the commits before it.  On failure the mutex is free.
  Status LockWhenNoneWriting(Held* held, bool fail_if_quiescing);
  // What both wait with: takes the mutex (with the session checked, see
  // LockSession) once no other session's reservation earlier than `seq`
  // is still to be published, or once the session's `own` reservation has
  // been settled by a rebuild; 2102 after journal::LockTimeoutMs (the
  // mutex then held when `own`).
  Status LockBehindReservations(Held* held, uint64_t seq, bool fail_if_quiescing, bool own);
  // The session keeps nothing of its unit of work any more: its puts, its
  // gets and whether they need a sync.
  void ForgetUnitOfWork() {
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
  }
  // The slot's reservation is over (published, or settled): clears it and
  // lets the committers waiting behind it look again.  `in_order` when it
  // was published with no earlier reservation left: every record up to it
  // is then published.
  void EndReservation(const Held& held, bool in_order);
  // The effects of a removal of entry `index`; false, with the index
  // unchanged and *damage set, when its links are damaged.
  bool PublishRemove(const Held& held, uint32_t index, std::string* damage);
  // Backs out the unit of work in slot `slot` (gets return with
  // BackoutCount + 1, reservations are released) and journals the new
  // counts.  *returned tells whether messages became visible.
  Status BackoutSlot(const Held& held, int32_t slot, bool* returned);
  // Carries a few live messages out of the oldest segment when the journal
  // holds more segments than it should.
  Status CarryForward(const Held& held);
  // Once a commit is published: CarryForward, its failure logged, never
  // returned.
  void CarryForwardAfterCommit(const Held& held);
  // Without the mutex: waits until the journal is on disk up to `lsn`
  // (the record with sequence number `seq`, appended in generation `gen`).
  // A sync in flight that began after the record was written covers it;
  // otherwise the call starts one for everyone written so far, up to
  // journal::kSyncers at once, when no sync is in flight first giving the
  // other connections about to commit the time to (AwaitFollowers).
  // Syncs that end none for a second
  // (stopped, or a very slow disk) are not waited for any longer.
  Status SyncTo(uint64_t lsn, uint64_t seq, uint32_t gen);
  // A sync claimed by this session: its syncer slot and claim number, the
  // index generation, what it makes durable (the journal up to `target`,
  // records up to `target_seq`) and the segment files it syncs.
  struct SyncClaim {
    int slot = -1;  // -1: none claimed
    uint64_t claim = 0;
    uint32_t gen = 0;
    uint64_t target = 0;
    uint64_t target_seq = 0;
    std::vector<uint32_t> files;
  };
  // Without the mutex: whether another connection has open work (gets or
  // puts not yet committed or backed out): it is about to write a record.
  bool OthersHaveOpenWork() const;
  // Without the mutex, before this session starts a sync for the record at
  // `lsn` (appended in generation `gen`): while no sync is in flight and
  // another connection has open work, gives it the time of about one sync
  // to write its record too, so that one sync covers both (less when no
  // record comes meanwhile).  Returns whether
  // anything changed meanwhile (it waited, a sync began or covered the
  // record, a rebuild came): the caller looks again.
  bool AwaitFollowers(uint64_t lsn, uint32_t gen);
  // A syncer slot no sync of this index generation holds, or -1.
  int FreeSyncer(const Held& held);
  // Claims syncer slot `slot` for a sync of everything written so far (up
  // to StablePoint: not past a reserved record whose bytes are not).
  void ClaimSync(const Held& held, int slot, SyncClaim* claim);
  // Without the mutex: makes the sync `claim` names, then publishes what it
  // made durable, frees its slot and wakes the committers waiting for a
  // sync.  The sync's failure is returned once all that is done.
  Status RunSync(const SyncClaim& claim);
  // Without the mutex: sleeps until a sync ends after the sync epoch was
  // `epoch`, at most `timeout_ms`; whether one ended.
  bool SleepForSync(uint32_t epoch, int timeout_ms);
  // Without the mutex: makes a spare segment when none is ready.
  void PrepareSpare();
  // Wakes the gets waiting on queue entry `qi` (a system call only when
  // one sleeps there) / on every queue (state changes, back-outs,
  // rebuilds: rare).
  void SignalQueue(uint32_t qi);
  void SignalChange();
  // The index marked for rebuild: rebuilds it from the definitions and the
  // journal.
  Status Rebuild(const Held& held);
  // Whether the record `found` (the number a live connection's slot
  // shows as reserved) is the commit of that slot's open work (`got`, the
  // message numbers it got, and `reserved`, its puts), and not an older
  // record the slot still names after a scribble.  True when it cannot
  // be read: the replay has it either way.
  bool CommitsOpenWork(const journal::FoundRecord& found, const std::vector<uint64_t>& got,
                       const std::vector<std::pair<uint32_t, journal::MsgEntry>>& reserved);
  // Once a rebuild has scanned the journal (`scan`): writes a filler
  // record (its sequence number, its length, one body no message uses)
  // into the space of each commit record whose writer died before writing
  // it whole, or whose write failed.  A hole there would look to the scan
  // like the torn tail of a crash and cut the journal with every later
  // record, other connections' commits among them; a filler replays as
  // nothing.  Space holding another whole record in `scan` is never
  // filled: the slot naming it was scribbled on.  *filled gets the
  // sequence numbers filled.
  void FillAbandonedRecords(const Held& held, const journal::JournalScan& scan,
                            std::vector<uint64_t>* filled);
  // A filler record's bytes besides its body: the record header, the BODY
  // op's header and length, and the META op.
  static constexpr uint64_t kFillerBytes = journal::kRecordHeaderBytes + 16 + 24;
  // Reads the message of entry `index`; a damaged one
  // (its bytes fail their checksum, or its file was cut short) is set aside
  // and reported (2195).  One whose file cannot be opened or read stays
  // where it is; the call fails with the reason of the read.  Damage of
  // the entry itself (see ReadEntry) is the index's: IndexDamaged.
  Status LoadMessage(const Held& held, uint32_t index, StoredMessage* message);
  // `status` with " of queue NAME" after the message number its detail
  // begins with, when the catalog knows queue `qid`; else unchanged.  Read
  // with the index released: the catalog has a lock of its own.
  Status NameQueue(int64_t qid, Status status);
  // Reads the MQMD and body of entry `index` (a valid
  // entry) from the journal, after checking that its segment and positions
  // lie inside the segment and that the journal's own copy of its fields
  // (number, queue, checksum, priority, persistence, expiry) agrees with
  // the entry; *whole tells whether they match its checksum and MsgId.  A
  // body that does not is the journal's damage unless the journal gives it
  // another length than the entry.  When the entry is wrong, *damage says
  // how (the index is damaged, not the journal).  A failed read is the
  // returned status.
  // *cut_short (when given) tells a read that failed because the file ends
  // before the bytes: damage, as opposed to a file that cannot be reached.
  Status ReadEntry(const Held& held, uint32_t index, MQMD* md, std::string* body, bool* whole,
                   std::string* damage, bool* cut_short = nullptr);
  // Get, with the message read outside the mutex when `read_outside`
  // (see GetOutside); *again tells that it must be tried once more with
  // the message read inside it.
  Status GetFrom(const GetRequest& request, bool read_outside, bool* again);
  // Inside the mutex `held`, which it lets go: takes or browses entry
  // `found` of queue entry `qi`, its bytes read after the mutex is let go.
  // When they fail any check (the message moved, or is damaged) nothing is
  // changed and *again is set, for Get to look once more under the mutex.
  Status GetOutside(Held* held, const GetRequest& request, uint32_t qi, uint32_t found,
                    bool* again);
  // Marks entry `index` got by this session's unit of work (on its slot's
  // list of open work).
  void MarkGot(const Held& held, uint32_t index);
  // Takes back this session's mark on entry `found` (message number
  // `mno`) of queue entry `qi`, made by GetOutside for a message it did not
  // take.  When the mutex cannot be had the connection is broken: the
  // mark would otherwise be committed.
  Status Unmark(uint32_t qi, uint32_t found, uint64_t mno);
  // What ReadEntry checks the journal against, copied from entry `index`
  // and its segment while the mutex is held, so that the bytes can be read
  // once it is let go (see GetOutside).
  struct EntryCopy {
    uint32_t index = 0;
    journal::MsgEntry entry{};
    bool places_valid = false;  // its segment slot and queue are in range
    uint64_t seg_gen = 0, seg_size = 0;
    bool queue_agrees = false;  // its queue entry still holds its queue
  };
  void CopyEntry(const Held& held, uint32_t index, EntryCopy* copy);
  // ReadEntry's reads and checks against `copy`, without the mutex: each
  // process has its own descriptors, and a message's bytes never change
  // while its number stays, so bytes that pass every check are its own
  // even if the entry has moved on since.
  Status ReadCopy(const EntryCopy& copy, MQMD* md, std::string* body, bool* whole,
                  std::string* damage, bool* cut_short = nullptr);
  // For the message of entry `index` whose bytes failed
  // their checksum: whether the journal's own record of it says so (the
  // record that holds its descriptor, found in its segment, and the body
  // that record gives it).  False when the journal's copy is whole: the
  // entry led to other bytes, and the damage is the index's.
  bool JournalCopyDamaged(const Held& held, uint32_t index);
  // The entry of set-aside message `id`, or kNil.
  uint32_t FindAside(const Held& held, int64_t id) const;
  // Whether the bytes of entry `index` match its checksum; *md gets its
  // descriptor as read.
  bool Intact(const Held& held, uint32_t index, MQMD* md);
  // Takes the committed message of entry `index` off its
  // queue and keeps it, never delivered, for `reason`; journals that.
  Status SetAside(const Held& held, uint32_t index, journal::AsideReason reason);
  // MQCMIT / MQBACK: EndUnitOfWorkOnce, again while a rebuild cut the
  // journal before a commit's record (its unit of work then is open again).
  Status EndUnitOfWork(bool commit);
  Status EndUnitOfWorkOnce(bool commit);
  Status PlanTriggers(std::vector<TriggerPlan>* plans);
  // Adds the trigger messages `plans` call for; fails (IndexDamaged) when
  // the index is found damaged.
  Status FireTriggers(const Held& held, std::vector<TriggerPlan>* plans,
                      const std::vector<uint32_t>& counts, journal::RecordBuilder* record,
                      std::vector<Placed>* triggers);
  void RecordTriggerProblems(const std::vector<TriggerPlan>& plans);

  std::string name_;
  QMgrPaths paths_;
  SqliteCatalog catalog_;
  journal::IndexMap index_;
  journal::JournalFiles files_;
  journal::Header* header_ = nullptr;
  journal::MsgEntry* entries_ = nullptr;
  int32_t pid_ = 0;    // this process; a session never crosses a fork
  int32_t slot_ = -1;  // -1 for an administrative session
  uint64_t token_ = 0;
  uint32_t append_gen_ = 0;  // the index generation of this session's last append
  bool broken_ = false;
  bool unregistered_ = false;
  uint64_t roll_sync_lsn_ = 0;  // a segment was closed: sync up to here
  int64_t last_sync_us_ = 200;  // how long this session's last sync took
  bool uow_durable_ = false;
  bool commit_again_ = false;  // set by EndUnitOfWorkOnce: the journal was cut before its record
  std::vector<PendingPut> puts_;
  // The message numbers the open unit of work has got: what its commit
  // checks the index's list against.
  std::vector<uint64_t> got_;
  std::vector<uint64_t> listed_;  // the commit's scratch: what the index lists as got
  std::map<int64_t, uint32_t> queue_cache_;
};

// Opens a session with the existing journal queue manager `name`.
Status OpenJournalStore(const std::string& name, std::unique_ptr<Store>* store);

// Fills the new, empty folder `folder` with the files of the journal queue
// manager `name`.
Status FillJournalFolder(const std::string& folder, const std::string& name, MQLONG ccsid);

}  // namespace mqi

#endif  // MQI_SRC_JOURNAL_JOURNAL_STORE_H
