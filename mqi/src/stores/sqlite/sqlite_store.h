// sqlite_store.h -- the Store kept in one SQLite database per queue manager.
//
// Visibility is by row state instead of by open transactions: a put inside a
// unit of work is a row in state kPutPending owned by the connection, a get
// inside one marks the row kGetPending.  MQCMIT and MQBACK flip or delete the
// connection's marked rows in one transaction.  Each method is one short
// BEGIN IMMEDIATE transaction, so a unit of work is atomic and crash-safe
// while no lock is held between calls.
#ifndef MQI_SRC_SQLITE_STORE_H
#define MQI_SRC_SQLITE_STORE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/liveness.h"
#include "core/store.h"
#include "stores/sqlite/sqlite_catalog.h"
#include "stores/sqlite/sqlite_db.h"

namespace mqi {

class Transaction;

class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string& name);
  ~SqliteStore() override;

  // Opens the database and the side files of an existing queue manager.
  Status Open();

  Status Connect() override;
  Status Disconnect() override;
  MQLONG ccsid() const override { return catalog_.ccsid(); }
  // The registered connection's id (its liveness lock byte), 0 before
  // Connect.
  int64_t connection_id() const { return catalog_.connection_id(); }
  // True when the database could only be opened as a read-only snapshot
  // (a full disk with nobody attached).
  bool read_only() const { return catalog_.read_only(); }
  Status OpenQueue(const OpenRequest& request, OpenResult* result) override;
  Status CloseQueue(int64_t handle_id) override;
  Status Put(const PutRequest& request, PutResult* result) override;
  Status Get(const GetRequest& request) override;
  Status Commit() override;
  Status Backout() override;
  std::unique_ptr<ChangeWatch> WatchChanges() override;
  Status RecoverDeadConnections(bool* recovered) override;

  Status GetInfo(mqadmin::QMgrInfo* info) override;
  Status SetState(mqadmin::QMgrState state) override;
  Status CountLiveConnections(int* count) override;
  Status ListConnections(std::vector<mqadmin::ConnectionInfo>* out) override;
  Status DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes) override;
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) override;
  Status DeleteQueue(const std::string& name) override;
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) override;
  Status DefineProcess(const mqadmin::ProcessDefinition& process) override;
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) override;
  Status DeleteProcess(const std::string& name) override;
  Status ShowProcesses(const std::string& name,
                       std::vector<mqadmin::ProcessDefinition>* out) override;
  // VACUUM, then the log truncated: the file shrinks to what the messages
  // still on the queues take.
  Status Compact() override;
  // Set-aside messages are the rows in state kDamaged, ids their seq: they
  // keep their queue and their place (rank, seq), so a restore is a change
  // of state back to kCommitted.
  Status ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) override;
  Status RestoreSetAside(int64_t id) override;
  Status DiscardSetAside(int64_t id) override;

 private:
  // Inside a transaction: 2009 when this connection was broken (stopped
  // queue manager, or backed out by an administrator), 2161 when quiescing
  // and the caller asked to fail then.
  Status CheckSession(bool fail_if_quiescing);
  // The queues a unit of work may have touched (a superset is harmless):
  // those it put to and those it got from.
  struct WorkQueues {
    std::vector<int64_t> put;
    std::vector<int64_t> got;
  };
  // Inside a transaction: undoes / applies the unit of work of `owner` on
  // `queues`.  *changed tells whether messages became visible to others.
  Status BackoutOwner(int64_t owner, const WorkQueues& queues, bool* changed);
  Status CommitOwner(int64_t owner, const WorkQueues& queues, bool* changed);
  // Commits (true) or backs out (false) this session's unit of work in one
  // transaction and wakes waiters when anything became visible.
  Status EndUnitOfWork(bool commit);
  // Inside a transaction: every queue, for both kinds of work.
  Status AllQueues(WorkQueues* queues);
  // The queues this session's open unit of work touched, ascending.
  WorkQueues UnitOfWorkQueues() const;
  // Inside a transaction: backs out and unregisters every connection other
  // than this one whose lock is free (dead), or every one with `all`.
  Status DropConnections(bool all, bool* changed);
  // Inside a transaction: trigger messages for `new_messages` messages that
  // are about to become committed on queue `qid`.
  Status FireTriggers(int64_t qid, int64_t new_messages);
  void SignalWaiters();
  // Inside the get's transaction `tx`: sets the damaged message `seq`
  // (delivery rank `rank`, queue `qid`) aside so no get offers it again,
  // commits, and returns the 2195 that names the queue and the message's
  // position in it.
  Status SetAsideDamaged(Transaction* tx, int64_t qid, int64_t rank, int64_t seq,
                         const std::string& damage);

  std::string name_;
  QMgrPaths paths_;
  SqliteCatalog catalog_;
  Db& db_;  // the catalog's connection: messages and definitions change together
  int notify_fd_ = -1;
  std::unique_ptr<ChangeWatch> watch_;  // made by the first waiting get
  bool broken_ = false;                 // 2009 for every later call
  bool uow_durable_ = false;            // the open unit of work holds a persistent message
  // Every queue the open unit of work put to / got from, recorded before
  // the call's transaction commits, so that MQCMIT and MQBACK visit only
  // these queues; cleared once the unit of work has ended.
  std::set<int64_t> uow_put_queues_;
  std::set<int64_t> uow_got_queues_;
};

// Opens a session with the existing SQLite queue manager `name`.
Status OpenSqliteStore(const std::string& name, std::unique_ptr<Store>* store);

// Fills the new, empty folder `folder` with the database and side files of
// the SQLite queue manager `name`.
Status FillSqliteFolder(const std::string& folder, const std::string& name, MQLONG ccsid);

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_STORE_H
