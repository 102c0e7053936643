// sqlite_catalog.h -- the definitions of a queue manager kept in its SQLite
// database: the queue manager record, queues, processes, registered
// connections and open handles.  Both local stores keep them here: the
// SQLite store beside its messages table, on the same connection and in the
// same transactions; the journal store alone, its messages in the journal.
//
// A SqliteCatalog is one session's view, as a Store is: it holds the
// connection's registration (its id and lock) and nothing about messages.
// Methods marked "inside a transaction" run in the caller's transaction on
// db(); the others make their own.
#ifndef MQI_SRC_SQLITE_CATALOG_H
#define MQI_SRC_SQLITE_CATALOG_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/liveness.h"
#include "core/store.h"
#include "core/trigger.h"
#include "stores/sqlite/sqlite_db.h"

namespace mqi {

// Queue manager states as stored (qmgr.state, and the journal index's copy).
enum StoredQMgrState : int { kRunning = 0, kQuiescing = 1, kStopped = 2 };

// A queue's definition with its catalog key.
struct QueueDefinition {
  int64_t qid = 0;
  std::string name;
  mqadmin::QueueAttributes attributes;
};

// What a trigger needs to know of queue `qid` from the definitions: its
// settings, whether it is open for input, its initiation queue's key (0
// when there is none of that name) and the process it names.
struct TriggerDefinition {
  TriggerSettings settings;
  bool open_for_input = false;
  int64_t initq_qid = 0;
  bool process_found = false;
  mqadmin::ProcessDefinition process;  // when found
};

// The attribute columns of the queues table, name first (columns 0..12 of
// a query that starts with them), and the reader of such a row: for a
// store query that reads a queue's definition with its own counts.
extern const char* const kQueueColumns;
mqadmin::QueueAttributes QueueAttributesFromRow(const Stmt& row);

class SqliteCatalog {
 public:
  // `name` is the queue manager's, for the error log and the details.
  explicit SqliteCatalog(const std::string& name);
  SqliteCatalog(const SqliteCatalog&) = delete;
  SqliteCatalog& operator=(const SqliteCatalog&) = delete;

  // Opens the database and the connection locks of the existing queue
  // manager at `paths`: 2058 when it has no database, 2035 when it may not
  // be used, 2102 on a read-only file system.  `migrate` (given the open
  // connection) brings a store's own tables up to date before the
  // checkpoint hook is set.  On a full disk with an empty log the database
  // opens as a read-only snapshot (every write then fails with 2056).
  Status Open(const QMgrPaths& paths, const std::function<Status(Db*)>& migrate);
  // Fills the new, empty folder `folder` with the database and side files
  // of the new queue manager `name`: in one transaction the catalog's
  // tables, then the store's own (`store_tables`, when given), then the
  // queue manager record.
  static Status CreateDatabase(const std::string& folder, const std::string& name, MQLONG ccsid,
                               const std::function<Status(Db*)>& store_tables);

  Db* db() { return &db_; }
  bool read_only() const { return db_.ReadOnly(); }
  MQLONG ccsid() const { return ccsid_; }
  // The registered connection's id (its liveness lock byte); 0 before
  // Connect, and for a connection made unregistered.
  int64_t connection_id() const { return conn_id_; }
  bool unregistered() const { return unregistered_; }

  // --- the connection --------------------------------------------------
  // Registers this session as a live connection: a row in connections, its
  // lock held.  2059 when stopped, 2161 when quiescing.  On a full disk the
  // row cannot be written: the session is made unregistered (it can
  // browse), which is logged, and Register is tried again when it opens a
  // queue for input or output.
  Status Connect();
  // Registers now (the row and the lock); no fallback.
  Status Register();
  // Inside a transaction: *broken when this registered connection was
  // stopped or dropped; 2161 (and *broken false) when quiescing and
  // `fail_if_quiescing`.  2009 when broken.
  Status CheckSession(bool fail_if_quiescing, bool* broken);
  // Inside a transaction: removes this connection's handles and row.
  Status Unregister();
  // The ids of registered connections other than this one whose lock is
  // free (their process is gone).
  Status FindDeadConnections(std::vector<int64_t>* dead);
  // Inside a transaction: removes every connection other than this one
  // whose lock is free, or every one with `all`, with their handles;
  // `backout(id)` (when given) first undoes the store's work of each.  The
  // connections removed are kept for LogDropped.
  Status DropConnections(bool all, const std::function<Status(int64_t)>& backout);
  // After the commit of a DropConnections: one error-log entry per
  // connection it removed (`why` says how it ended); forgets them.
  void LogDropped(const char* why);
  // Forgets the connections a DropConnections that was not committed removed.
  void ForgetDropped() { dropped_.clear(); }
  // Whether connection `id` is alive: this session's own, or one whose
  // lock another open of the lock file holds.
  bool ConnectionAlive(int64_t id) const {
    return (id == conn_id_ && id != 0) || locks_.IsHeldElsewhere(id);
  }
  // The number of registered connections other than this one.
  Status CountOtherConnections(int* count);
  // The registered connections other than this one whose lock is held, in
  // id order, with their open handles; host is this host's name.
  Status ListOtherConnections(std::vector<mqadmin::ConnectionInfo>* out);

  // --- the queue manager record --------------------------------------
  Status GetInfo(mqadmin::QMgrInfo* info);
  // Inside a transaction: records the state (kRunning ...).
  Status WriteState(int state);
  // The recorded state; kStopped when the record is missing.
  Status ReadState(int* state);

  // --- handles --------------------------------------------------------
  // Inside a transaction: opens queue request.queue (2085 when there is
  // none; 2042 when its input conflicts with another open, after a
  // DropConnections with `backout` cleared the dead connections' opens),
  // recording the handle unless this connection is unregistered.
  Status OpenHandle(const OpenRequest& request, const std::function<Status(int64_t)>& backout,
                    OpenResult* result);
  // Inside a transaction: removes this connection's handle `handle_id`.
  Status CloseHandle(int64_t handle_id);

  // --- queues ---------------------------------------------------------
  Status DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes);
  // Applies `changes`, checks the result and records it with the trigger
  // problem cleared; *after gets the queue as now defined.
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes,
                    QueueDefinition* after);
  // Removes queue `name`: 2085 when there is none, 2042 while it is open;
  // `may_delete(qid)`, run in the same transaction, has the store's say
  // (2053 while it holds messages).
  Status DeleteQueue(const std::string& name, const std::function<Status(int64_t)>& may_delete);
  // The definitions of queue `name`, or of every queue when it is "", by
  // name, with their trigger problems and open counts; the message counts
  // are the store's to fill.  2085 for a named queue that does not exist.
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out,
                    std::vector<int64_t>* qids);
  // Inside a transaction or not: the key of queue `name` (0 when there is
  // none) and how many handles have it open.
  Status FindQueue(const std::string& name, int64_t* qid, int64_t* handles);
  // Every queue's key, ascending.
  Status QueueIds(std::vector<int64_t>* qids);
  // Queue `qid`; *found false when there is none.
  Status ReadQueue(int64_t qid, QueueDefinition* queue, bool* found);
  // Every queue, by qid.
  Status ListQueues(std::vector<QueueDefinition>* out);
  // What a trigger of queue `qid` needs; *found false when it is gone.
  Status ReadTrigger(int64_t qid, TriggerDefinition* trigger, bool* found);
  // Records why the last trigger of queue `qid` could not fire ("" when it
  // could); *changed tells whether that differs from what was recorded.
  Status RecordTriggerProblem(int64_t qid, const std::string& problem, bool* changed);

  // --- processes ------------------------------------------------------
  Status DefineProcess(const mqadmin::ProcessDefinition& process);
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes);
  Status DeleteProcess(const std::string& name);
  Status ShowProcesses(const std::string& name, std::vector<mqadmin::ProcessDefinition>* out);

 private:
  // True when the disk holding the database has no room left and its log
  // holds nothing, so that the database file alone is the whole store.
  bool DiskFullWithEmptyLog() const;
  // SQLite's hook after each commit (`pages` in the log): the automatic
  // checkpoint, done here so that one that fails is logged.
  static int CheckpointWhenDue(void* self, sqlite3* db, const char* schema, int pages);

  std::string name_;
  QMgrPaths paths_;
  Db db_;
  ConnectionLocks locks_;
  MQLONG ccsid_ = 1208;
  int64_t conn_id_ = 0;
  bool unregistered_ = false;
  // The connections the last DropConnections removed, for the error log.
  std::vector<std::string> dropped_;
};

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_CATALOG_H
