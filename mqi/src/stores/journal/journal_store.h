// journal_store.h -- the Store that keeps messages in a shared, preallocated,
// append-only journal indexed in shared memory (see journal_index.h and
// journal_format.h), with the definitions (queue manager, queues,
// processes, connections, open handles) in the SQLite database beside it.
//
// A unit of work lives in the connection's process until MQCMIT: its puts
// are reservations in the index (so maximum depth holds across processes)
// with the messages kept here, its gets are marks on the index entries.
// MQCMIT writes one record (messages removed, messages added, trigger
// messages), publishes it in the index, and, when the unit of work holds a
// persistent message, waits until the record is on disk; concurrent
// committers share fdatasyncs (see SyncTo: a sync in flight that began
// after the record was written covers it, and up to journal::kSyncers
// syncs run at once).
#ifndef MQI_SRC_JOURNAL_JOURNAL_STORE_H
#define MQI_SRC_JOURNAL_JOURNAL_STORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "stores/journal/journal_files.h"
#include "stores/journal/journal_format.h"
#include "stores/journal/journal_index.h"
#include "core/liveness.h"
#include "stores/sqlite/sqlite_db.h"
#include "stores/sqlite/sqlite_store.h"
#include "core/store.h"
#include "core/trigger.h"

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
  MQLONG ccsid() const override { return defs_.ccsid(); }
  Status OpenQueue(const OpenRequest& request, OpenResult* result) override;
  Status CloseQueue(int64_t handle_id) override;
  Status Put(const PutRequest& request, PutResult* result) override;
  Status Get(const GetRequest& request) override;
  Status Commit() override;
  Status Backout() override;
  std::unique_ptr<ChangeWatch> WatchChanges() override;
  std::unique_ptr<ChangeWatch> WatchQueue(int64_t queue_id) override;
  Status RecoverDeadConnections(bool* recovered) override;

  Status GetInfo(mqadmin::QMgrInfo* info) override { return defs_.GetInfo(info); }
  Status SetState(mqadmin::QMgrState state) override;
  Status CountLiveConnections(int* count) override;
  Status DefineQueue(const std::string& name,
                     const mqadmin::QueueAttributes& attributes) override {
    return defs_.DefineQueue(name, attributes);
  }
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) override;
  Status DeleteQueue(const std::string& name) override;
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) override;
  Status DefineProcess(const mqadmin::ProcessDefinition& process) override {
    return defs_.DefineProcess(process);
  }
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) override {
    return defs_.AlterProcess(name, changes);
  }
  Status DeleteProcess(const std::string& name) override { return defs_.DeleteProcess(name); }
  Status ShowProcesses(const std::string& name,
                       std::vector<mqadmin::ProcessDefinition>* out) override {
    return defs_.ShowProcesses(name, out);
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
  struct Held {
    pthread_mutex_t* mutex = nullptr;
    int32_t* holder = nullptr;
    journal::Header* header = nullptr;
    ~Held() { Release(); }
    void Release() {
      if (mutex != nullptr) {
        header->seal = journal::SealOf(header);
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
    uint32_t queue = 0;         // the triggered queue's index entry
    int64_t qid = 0;
    TriggerSettings settings;   // never due when the queue was not found
    bool open_for_input = false;
    int64_t initq_qid = 0;      // 0: no such initiation queue
    uint32_t initq_index = journal::kNil;  // its index entry, kNil when it has none
    bool process_found = false;
    std::string body;           // the MQTM
    MQMD md{};
    std::string problem;        // what the trigger met, recorded when evaluated
    bool evaluated = false;     // the condition held: problem is to be recorded
  };

  // Takes the mutex, rebuilding the index first when it is in doubt (a
  // holder died, a call found it damaged, its header fails CheckHeader).
  // Waits for another holder at most journal::LockTimeoutMs, and less once
  // the application asked that waits end; either way the call then fails
  // with 2102, the holder's pid in the detail.
  Status Lock(Held* held);
  // Inside the mutex: a call found the index damaged (`what` says what and
  // where).  Marks it for a rebuild, which the next Lock() of any process
  // makes (live connections keep their open work), and logs it once.
  // Returns 2195, for a call that has written nothing yet to fail with:
  // retried, it runs on the rebuilt index.  A call whose record is already
  // in the journal ignores it and succeeds: the rebuild replays the record.
  Status IndexDamaged(const std::string& what);
  // Inside the mutex: the open-work list of slot `slot` is damaged (`what`).
  // It is dropped and the index marked for a rebuild, which brings back
  // from the journal what the unit of work had got (its back-out counts
  // not raised) while its puts were never written: the unit of work is
  // backed out, the connection kept.
  void DropDamagedWork(int32_t slot, const std::string& what);
  // Lock, then CheckSession(fail_if_quiescing); on a failure of either the
  // mutex is free again when it returns.
  Status LockSession(Held* held, bool fail_if_quiescing);
  // Ends every message call: syncs a segment closed by the call, and
  // unregisters a session found broken.  Returns `status`.
  Status Finish(Status status);
  // Inside the mutex: 2009 when this connection was broken, 2161 when
  // quiescing and the caller asked to fail then.
  Status CheckSession(bool fail_if_quiescing);
  // The index entry of queue `qid`, made from its definition when missing.
  Status QueueEntryFor(int64_t qid, uint32_t* index);
  // Inside the mutex: loads the definition attributes into entry `qi`.
  void ApplyAttributes(uint32_t qi, const mqadmin::QueueAttributes& a, int64_t qid);
  Status ReadAttributes(int64_t qid, mqadmin::QueueAttributes* a, bool* found);

  // Inside the mutex: seals and appends `record`; *end gets the position
  // after it, *seq its sequence number, append_gen_ the index generation.
  Status AppendRecord(journal::RecordBuilder* record, uint64_t* start, uint64_t* end,
                      uint64_t* seq);
  // Inside the mutex: the effects of a removal of entry `index`; false, with
  // the index unchanged and *damage set, when its links are damaged.
  bool PublishRemove(uint32_t index, std::string* damage);
  // Inside the mutex: backs out the unit of work in slot `slot` (gets return
  // with BackoutCount + 1, reservations are released) and journals the new
  // counts.  *returned tells whether messages became visible.
  Status BackoutSlot(int32_t slot, bool* returned);
  // Inside the mutex: carries a few live messages out of the oldest
  // segment when the journal holds more segments than it should.
  Status CarryForward();
  // Inside the mutex, once a commit is published: CarryForward, its failure
  // logged, never returned.
  void CarryForwardAfterCommit();
  // Outside the mutex: waits until the journal is on disk up to `lsn`
  // (the record with sequence number `seq`, appended in generation `gen`).
  // A sync in flight that began after the record was written covers it;
  // otherwise the call starts one for everyone written so far, up to
  // journal::kSyncers at once.  Syncs that end none for a second
  // (stopped, or a very slow disk) are not waited for any longer.
  Status SyncTo(uint64_t lsn, uint64_t seq, uint32_t gen);
  // Outside the mutex: sleeps until a sync ends after the sync epoch was
  // `epoch`, at most `timeout_ms`; whether one ended.
  bool SleepForSync(uint32_t epoch, int timeout_ms);
  // Outside the mutex: makes a spare segment when none is ready.
  void PrepareSpare();
  // Wakes the gets waiting on queue entry `qi` (a system call only when
  // one sleeps there) / on every queue (state changes, back-outs,
  // rebuilds: rare).
  void SignalQueue(uint32_t qi);
  void SignalChange();
  // Inside the mutex, the index marked for rebuild: rebuilds it from the
  // definitions and the journal.
  Status Rebuild();
  // Inside the mutex: reads the message of entry `index`; a damaged one
  // (its bytes fail their checksum, or its file was cut short) is set aside
  // and reported (2195).  One whose file cannot be opened or read stays
  // where it is; the call fails with the reason of the read.  Damage of
  // the entry itself (see ReadEntry) is the index's: IndexDamaged.
  Status LoadMessage(uint32_t index, StoredMessage* message);
  // Inside the mutex: reads the MQMD and body of entry `index` (a valid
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
  Status ReadEntry(uint32_t index, MQMD* md, std::string* body, bool* whole,
                   std::string* damage, bool* cut_short = nullptr);
  // Inside the mutex, for the message of entry `index` whose bytes failed
  // their checksum: whether the journal's own record of it says so (the
  // record that holds its descriptor, found in its segment, and the body
  // that record gives it).  False when the journal's copy is whole: the
  // entry led to other bytes, and the damage is the index's.
  bool JournalCopyDamaged(uint32_t index);
  // Inside the mutex: the entry of set-aside message `id`, or kNil.
  uint32_t FindAside(int64_t id) const;
  // Inside the mutex: whether the bytes of entry `index` match its
  // checksum; *md gets its descriptor as read.
  bool Intact(uint32_t index, MQMD* md);
  // Inside the mutex: takes the committed message of entry `index` off its
  // queue and keeps it, never delivered, for `reason`; journals that.
  Status SetAside(uint32_t index, journal::AsideReason reason);
  Status EndUnitOfWork(bool commit);
  Status PlanTriggers(std::vector<TriggerPlan>* plans);
  // Inside the mutex: adds the trigger messages `plans` call for; fails
  // (IndexDamaged) when the index is found damaged.
  Status FireTriggers(std::vector<TriggerPlan>* plans, const std::vector<uint32_t>& counts,
                    journal::RecordBuilder* record, std::vector<uint32_t>* trigger_entries,
                    std::vector<size_t>* md_offsets);
  void RecordTriggerProblems(const std::vector<TriggerPlan>& plans);

  std::string name_;
  QMgrPaths paths_;
  SqliteStore defs_;
  Db db_;
  ConnectionLocks locks_;
  journal::IndexMap index_;
  journal::JournalFiles files_;
  journal::Header* h_ = nullptr;
  journal::MsgEntry* e_ = nullptr;
  int32_t pid_ = 0;          // this process; a session never crosses a fork
  int32_t slot_ = -1;       // -1 for an administrative session
  uint64_t token_ = 0;
  uint32_t append_gen_ = 0;  // the index generation of this session's last append
  bool broken_ = false;
  bool unregistered_ = false;
  uint64_t roll_sync_lsn_ = 0;  // a segment was closed: sync up to here
  bool uow_durable_ = false;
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
