// sqlite_catalog.cpp -- the definitions, connections and handles of a
// queue manager in its SQLite database; see sqlite_catalog.h.
#include "stores/sqlite/sqlite_catalog.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/attributes.h"
#include "core/clock.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "core/queue_rules.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

namespace {

// The catalog's tables, in the order every queue manager database has
// them.  queues.stored, enqueued and dequeued are the SQLite store's
// message counters (kept by its triggers on its messages table); nothing
// here reads them.
constexpr const char* kCatalogTables = R"sql(
CREATE TABLE qmgr(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL,
  ccsid INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0);
CREATE TABLE queues(
  qid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_msg_length INTEGER NOT NULL,
  put_inhibited INTEGER NOT NULL,
  get_inhibited INTEGER NOT NULL,
  shareable INTEGER NOT NULL,
  default_priority INTEGER NOT NULL,
  default_persistence INTEGER NOT NULL,
  trigger_control INTEGER NOT NULL,
  trigger_type INTEGER NOT NULL,
  initiation_queue TEXT NOT NULL,
  process_name TEXT NOT NULL,
  trigger_data TEXT NOT NULL,
  trigger_problem TEXT NOT NULL DEFAULT '',
  stored INTEGER NOT NULL DEFAULT 0,
  enqueued INTEGER NOT NULL DEFAULT 0,
  dequeued INTEGER NOT NULL DEFAULT 0);
CREATE TABLE processes(
  name TEXT PRIMARY KEY,
  appl_id TEXT NOT NULL,
  env_data TEXT NOT NULL,
  user_data TEXT NOT NULL);
CREATE TABLE connections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL,
  started_ms INTEGER NOT NULL);
CREATE TABLE handles(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conn INTEGER NOT NULL,
  qid INTEGER NOT NULL,
  input INTEGER NOT NULL,      -- 0 none, 1 shared, 2 exclusive
  output INTEGER NOT NULL);
CREATE INDEX handles_by_queue ON handles(qid);
CREATE INDEX handles_by_conn ON handles(conn);
)sql";

// handles.input of no open for input.
constexpr int kInputNone = 0;

// Binds the attributes to parameters 2..13 (parameter 1 is the name).
void BindAttributes(Stmt* stmt, const mqadmin::QueueAttributes& a) {
  // The numbering follows kQueueColumns, whose twelve attributes after the name land on parameters
  // 2 to 13. DefineQueue and AlterQueue number their SQL ?1 to ?13 to match, so a new attribute
  // has to be added in all of these places together. Flags are stored as 0 or 1.
  stmt->Bind(2, a.max_depth)
      .Bind(3, a.max_msg_length)
      .Bind(4, a.put_inhibited ? 1 : 0)
      .Bind(5, a.get_inhibited ? 1 : 0)
      .Bind(6, a.shareable ? 1 : 0)
      .Bind(7, a.default_priority)
      .Bind(8, a.default_persistence)
      .Bind(9, a.trigger_control ? 1 : 0)
      .Bind(10, a.trigger_type)
      .Bind(11, a.initiation_queue)
      .Bind(12, a.process_name)
      .Bind(13, a.trigger_data);
}

}  // namespace

// The order is a contract with QueueAttributesFromRow, which reads by position. These are columns
// 0 to 12, so whatever a query appends starts at 13: AlterQueue and ListQueues find qid there,
// while ShowQueues has trigger_problem at 13 and qid at 14. Adding a column here shifts all of
// those.
const char* const kQueueColumns =
    "name, max_depth, max_msg_length, put_inhibited, get_inhibited, shareable, "
    "default_priority, default_persistence, trigger_control, trigger_type, "
    "initiation_queue, process_name, trigger_data";

// Expects a row selected with kQueueColumns first. It starts at column 1: the name in column 0 is
// left to the caller, which reads it itself when it needs it.
mqadmin::QueueAttributes QueueAttributesFromRow(const Stmt& row) {
  mqadmin::QueueAttributes a;
  a.max_depth = static_cast<MQLONG>(row.Int(1));
  a.max_msg_length = static_cast<MQLONG>(row.Int(2));
  a.put_inhibited = row.Int(3) != 0;
  a.get_inhibited = row.Int(4) != 0;
  a.shareable = row.Int(5) != 0;
  a.default_priority = static_cast<MQLONG>(row.Int(6));
  a.default_persistence = static_cast<MQLONG>(row.Int(7));
  a.trigger_control = row.Int(8) != 0;
  a.trigger_type = static_cast<MQLONG>(row.Int(9));
  a.initiation_queue = row.Text(10);
  a.process_name = row.Text(11);
  a.trigger_data = row.Text(12);
  return a;
}

SqliteCatalog::SqliteCatalog(const std::string& name) : name_(name) {}

// SQLite calls this after a commit in write-ahead log mode, with the number of pages now in the
// log. Below kCheckpointPages it does nothing. A passive checkpoint copies what it can without
// waiting for readers or writers. The result is SQLITE_OK even after a failure, because an error
// returned from the hook would be reported by a statement whose commit has already happened.
int SqliteCatalog::CheckpointWhenDue(void* self, sqlite3* db, const char* schema, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy only means another connection is checkpointing right now.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    RecordError(static_cast<SqliteCatalog*>(self)->name_,
                std::string("checkpoint of the store's log into the database failed: ") +
                    sqlite3_errmsg(db) + " (the log keeps growing until one succeeds)");
  return SQLITE_OK;
}

// Prepares the object for use but writes no connections row; that is left to Register. The steps
// depend on each other: permissions are checked before SQLite opens the file, the connection is
// configured before migrate uses it, and the ccsid is read last, through either the normal or the
// snapshot open. A null migrate is skipped.
Status SqliteCatalog::Open(const QMgrPaths& paths, const std::function<Status(Db*)>& migrate) {
  paths_ = paths;
  // Only a file that is not there means "no such queue manager"; a folder
  // that cannot be looked into is a permission problem, said as one.
  if (::access(paths_.database.c_str(), F_OK) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Fail(MQRC_Q_MGR_NAME_ERROR, "no queue manager " + name_);
    return SystemFailure("open", paths_.database);
  }
  // SQLite would quietly fall back to read-only; say why instead: a
  // read-only file system (2102), or no permission (2035).
  for (const std::string* path : {&paths_.database, &paths_.folder}) {
    // The folder needs write and search permission as well, since SQLite creates its log and
    // shared-memory files next to the database.
    int mode = path == &paths_.database ? R_OK | W_OK : R_OK | W_OK | X_OK;
    if (::access(path->c_str(), mode) == 0) continue;
    if (errno == EROFS) return IoFailure("write", *path);
    return Fail(MQRC_NOT_AUTHORIZED, "no permission to use queue manager " + name_ + ": " + *path);
  }
  Status status = db_.Open(paths_.database, false);
  if (status.ok()) status = ConfigureConnection(&db_);
  if (status.ok() && migrate) status = migrate(&db_);
  // The hook keeps a plain pointer to this object, so the catalog must stay at the same address
  // for as long as db_ is open. It is installed after migrate, so commits made there do not pass
  // through it.
  if (status.ok()) sqlite3_wal_hook(db_.raw(), &SqliteCatalog::CheckpointWhenDue, this);
  // With nobody attached, a full disk has no room for the shared-memory
  // file every normal open needs; what is in the file can still be looked
  // at when the log holds nothing more.
  if (!status.ok() && DiskFullWithEmptyLog()) status = db_.OpenSnapshot(paths_.database);
  if (status.ok()) status = locks_.Open(paths_.locks);
  if (!status.ok()) return status;
  auto read = db_.Prepare("SELECT ccsid FROM qmgr WHERE id = 1", &status);
  if (!read) return status;
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing")
                               : read->status();
  ccsid_ = static_cast<MQLONG>(read->Int(0));
  return Ok();
}

// Decides whether Open may fall back to a snapshot. Both conditions must hold: under 64 KiB
// available, and a log that is absent or has size 0. For example, 10 free blocks of 4096 bytes are
// 40960, below 65536, so the disk counts as full.
bool SqliteCatalog::DiskFullWithEmptyLog() const {
  struct statvfs disk;
  if (::statvfs(paths_.folder.c_str(), &disk) != 0) return false;
  // Less than what a normal open's shared-memory file takes.
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize >= 64 * 1024) return false;
  struct stat wal;
  std::string wal_path = paths_.database + "-wal";
  // A log with content may hold commits that are not in the database file yet, and a snapshot of
  // that file alone would miss them. Any stat failure other than a missing log also rules the
  // snapshot out.
  if (::stat(wal_path.c_str(), &wal) == 0) return wal.st_size == 0;
  return errno == ENOENT;
}

// The three files are made first, through CreatePrivateFile, so that SQLite opens a database file
// that already exists. Catalog tables, the store's own tables and the qmgr row then go into one
// transaction: a failure leaves no partial schema. The files themselves are not removed here on
// failure.
Status SqliteCatalog::CreateDatabase(const std::string& folder, const std::string& name,
                                     MQLONG ccsid, const std::function<Status(Db*)>& store_tables) {
  QMgrPaths paths;
  paths.database = folder + "/qm.db";
  paths.locks = folder + "/connections.lock";
  paths.notify = folder + "/notify";
  for (const std::string* path : {&paths.database, &paths.locks, &paths.notify}) {
    Status status = CreatePrivateFile(*path);
    if (!status.ok()) return status;
  }
  Db db;
  Status status = db.Open(paths.database, false);
  if (status.ok()) status = ConfigureConnection(&db);
  if (status.ok()) status = db.Exec("BEGIN IMMEDIATE");
  if (!status.ok()) return status;
  status = db.Exec(kCatalogTables);
  // The store's tables come after the catalog's, so they and their triggers can refer to the
  // queues table.
  if (status.ok() && store_tables) status = store_tables(&db);
  if (status.ok()) {
    auto insert = db.Prepare("INSERT INTO qmgr(id, name, ccsid, state) VALUES(1, ?, ?, 0)",
                             &status);
    if (insert) status = insert->Bind(1, name).Bind(2, ccsid).Run();
  }
  if (status.ok()) status = db.Exec("COMMIT");
  // The result of the rollback is ignored on purpose, so that the caller gets the error that
  // caused it.
  if (!status.ok()) db.Exec("ROLLBACK");
  return status;
}

// --- the connection ----------------------------------------------------

Status SqliteCatalog::Register() {
  // The state check and the insert share one transaction, so the row is added under the state that
  // was checked. The members conn_id_ and unregistered_ change only after the commit, which leaves
  // the object as it was on every failure.
  Status status;
  Transaction tx(&db_);
  if (!tx.begun().ok()) return tx.begun();
  // Starts as stopped, and ReadState also gives kStopped when the qmgr row is missing, so a
  // database without that record refuses connections.
  int stored_state = kStopped;
  status = ReadState(&stored_state);
  if (!status.ok()) return status;
  if (stored_state == kStopped)
    return Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped");
  if (stored_state == kQuiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  auto insert = db_.Prepare("INSERT INTO connections(pid, started_ms) VALUES(?, ?)", &status);
  if (!insert) return status;
  status = insert->Bind(1, static_cast<int64_t>(::getpid())).Bind(2, NowMs()).Run();
  if (!status.ok()) return status;
  // Must be read before anything else is inserted through db_. The same id names the row and the
  // lock, which is how other processes match the two.
  int64_t id = db_.LastInsertId();
  // The lock is taken before the row becomes visible, so no other
  // connection can ever see this one registered but unlocked.
  status = locks_.Hold(id);
  if (!status.ok()) return status;
  status = tx.Commit();
  // Without a commit there is no row for this id, so the lock taken for it is given back.
  if (!status.ok()) {
    locks_.Release(id);
    return status;
  }
  conn_id_ = id;
  unregistered_ = false;
  return Ok();
}

// Differs from Register only for a full disk, which becomes success with unregistered_ set. Every
// other failure is passed on. The caller cannot tell the two kinds of success apart from the
// returned status; OpenHandle looks at unregistered_ to do so.
Status SqliteCatalog::Connect() {
  Status status = Register();
  // On a full disk the row cannot be written, yet looking needs none:
  // the connection is made unregistered, able to browse, and registers
  // when it first opens a queue for input or output.
  if (status.reason == MQRC_Q_SPACE_NOT_AVAILABLE) {
    unregistered_ = true;
    RecordError(name_, "connection made without registering (" + status.detail +
                           "): it can browse, and registers when it opens a queue for input "
                           "or output");
    return Ok();
  }
  return status;
}

// Tells a running call whether its connection still counts. State and registration are read by one
// statement, so they belong to the same moment. A quiescing queue manager is an error only if the
// caller asks for that, and it leaves broken false because the connection can still be used.
Status SqliteCatalog::CheckSession(bool fail_if_quiescing, bool* broken) {
  *broken = false;
  Status status;
  auto check = db_.Prepare(
      "SELECT state, EXISTS(SELECT 1 FROM connections WHERE id = ?) FROM qmgr WHERE id = 1",
      &status);
  if (!check) return status;
  check->Bind(1, conn_id_);
  if (!check->Step())
    return check->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "no qmgr record") : check->status();
  int state = static_cast<int>(check->Int(0));
  bool registered = check->Int(1) != 0;
  // DropConnections in another process deletes this connection's row, and this is where the loss
  // is noticed. So connection 7 is broken when its row is gone, even if the state reads running
  // again by now. A conn_id_ of 0 has no row to miss and skips the test.
  if (conn_id_ != 0 && (state == kStopped || !registered)) {
    *broken = true;
    return Fail(MQRC_CONNECTION_BROKEN, "queue manager " + name_ + " stopped");
  }
  if (state == kQuiescing && fail_if_quiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  return Ok();
}

// Removes the handles and then the row. The schema has no foreign key between them, so leaving out
// the first step would leave handles that still count as opens of their queues. No transaction is
// begun here, so the two deletes are atomic only within one of the caller's. The lock and conn_id_
// are left as they are.
Status SqliteCatalog::Unregister() {
  Status status;
  auto handles = db_.Prepare("DELETE FROM handles WHERE conn = ?", &status);
  if (!handles) return status;
  status = handles->Bind(1, conn_id_).Run();
  if (!status.ok()) return status;
  auto row = db_.Prepare("DELETE FROM connections WHERE id = ?", &status);
  if (!row) return status;
  return row->Bind(1, conn_id_).Run();
}

// Register takes the lock before its row becomes visible, so a row whose lock nobody holds belongs
// to a process that is gone. This connection's own row is left out of the test. Ids are appended
// to dead, which is not cleared first.
Status SqliteCatalog::FindDeadConnections(std::vector<int64_t>* dead) {
  Status status;
  auto list = db_.Prepare("SELECT id FROM connections WHERE id != ?", &status);
  if (!list) return status;
  list->Bind(1, conn_id_);
  while (list->Step()) {
    int64_t id = list->Int(0);
    if (!locks_.IsHeldElsewhere(id)) dead->push_back(id);
  }
  return list->status();
}

// With all set, every registered connection goes, this one's own row included; otherwise only the
// dead ones. It begins no transaction, and an error stops it midway, so the caller needs one
// around it to undo the victims already handled. The names collected in dropped_ wait for
// LogDropped.
Status SqliteCatalog::DropConnections(bool all, const std::function<Status(int64_t)>& backout) {
  dropped_.clear();
  // The ids are gathered before any row is deleted, so the listing never runs over a table that is
  // changing under it.
  std::vector<int64_t> victims;
  Status status;
  if (all) {
    auto list = db_.Prepare("SELECT id FROM connections", &status);
    if (!list) return status;
    while (list->Step()) victims.push_back(list->Int(0));
    if (!list->status().ok()) return list->status();
  } else {
    status = FindDeadConnections(&victims);
    if (!status.ok()) return status;
  }
  for (int64_t id : victims) {
    // The pid is needed for the log text and has to be read while the row still exists.
    auto pid = db_.Prepare("SELECT pid FROM connections WHERE id = ?", &status);
    if (!pid) return status;
    pid->Bind(1, id);
    std::string who = "connection " + std::to_string(id);
    if (pid->Step()) who += " (pid " + std::to_string(pid->Int(0)) + ")";
    if (!pid->status().ok()) return pid->status();
    // Ends the read before backout and the deletes below start writing.
    pid.reset();
    dropped_.push_back(who);
    // Message work is undone before the handles and the row go, so a failed backout leaves this
    // victim registered and it can be found again. A null backout skips the step.
    if (backout) {
      status = backout(id);
      if (!status.ok()) return status;
    }
    auto handles = db_.Prepare("DELETE FROM handles WHERE conn = ?", &status);
    if (!handles) return status;
    status = handles->Bind(1, id).Run();
    if (!status.ok()) return status;
    auto row = db_.Prepare("DELETE FROM connections WHERE id = ?", &status);
    if (!row) return status;
    status = row->Bind(1, id).Run();
    if (!status.ok()) return status;
  }
  return Ok();
}

// Separate from DropConnections because the text says the work was backed out, which holds only
// once the caller's transaction has committed. The list is emptied afterwards, so a second call
// logs nothing twice.
void SqliteCatalog::LogDropped(const char* why) {
  for (const std::string& who : dropped_)
    RecordError(name_, who + " " + why + ": its uncommitted work was backed out");
  dropped_.clear();
}

// Counts rows without looking at locks, so a dead connection that has not been cleaned up is
// included. ListOtherConnections does leave those out, and the two can differ.
Status SqliteCatalog::CountOtherConnections(int* count) {
  Status status;
  auto list = db_.Prepare("SELECT count(*) FROM connections WHERE id != ?", &status);
  if (!list) return status;
  list->Bind(1, conn_id_);
  *count = list->Step() ? static_cast<int>(list->Int(0)) : 0;
  return list->status();
}

Status SqliteCatalog::ListOtherConnections(std::vector<mqadmin::ConnectionInfo>* out) {
  out->clear();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The join gives one row per handle, and a connection without handles still gets one row with
  // nulls. ORDER BY c.id keeps the rows of a connection together, which the loop relies on:
  // connection 5 with two open queues arrives as two rows and becomes one entry with two queues.
  Status status;
  // One statement, so that the handles read belong to the rows listed.
  auto list = db_.Prepare(
      "SELECT c.id, c.pid, c.started_ms, q.name, h.input, h.output FROM connections c "
      "LEFT JOIN handles h ON h.conn = c.id LEFT JOIN queues q ON q.qid = h.qid "
      "WHERE c.id != ? ORDER BY c.id, q.name, h.id",
      &status);
  if (!list) return status;
  list->Bind(1, conn_id_);
  // Starting at 0 matches no row, as AUTOINCREMENT ids begin at 1.
  int64_t skipped = 0;  // the id of the dead connection whose rows are being passed
  while (list->Step()) {
    int64_t id = list->Int(0);
    if (id == skipped) continue;
    // A new id starts a new entry, so the lock is tested once per connection and not once per
    // handle. For ids 4, 4, 6 with 4 dead, the first row sets skipped to 4, the second is passed
    // over, and 6 is tested afresh.
    if (out->empty() || out->back().id != id) {
      // A row whose lock is free belongs to a process that is gone, even
      // when recovery could not remove it yet.
      if (!locks_.IsHeldElsewhere(id)) {
        skipped = id;
        continue;
      }
      mqadmin::ConnectionInfo info;
      info.id = id;
      info.pid = list->Int(1);
      info.since_ms = list->Int(2);
      info.host = host;
      out->push_back(std::move(info));
    }
    // The name is null when the connection has no handle, or when its handle's queue no longer
    // exists; the entry then stays without that queue.
    if (!list->IsNull(3))
      out->back().queues.push_back({list->Text(3), list->Int(4) != kInputNone, list->Int(5) != 0});
  }
  return list->status();
}

// --- the queue manager record --------------------------------------------

Status SqliteCatalog::GetInfo(mqadmin::QMgrInfo* info) {
  Status status;
  auto read = db_.Prepare("SELECT name, ccsid, state FROM qmgr WHERE id = 1", &status);
  if (!read) return status;
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing")
                               : read->status();
  // Taken from the object, not from column 0 of the row.
  info->name = name_;
  info->ccsid = static_cast<MQLONG>(read->Int(1));
  int state = static_cast<int>(read->Int(2));
  // Any stored value other than kRunning or kQuiescing is reported as stopped.
  info->state = state == kRunning     ? mqadmin::QMgrState::kRunning
                : state == kQuiescing ? mqadmin::QMgrState::kQuiescing
                                      : mqadmin::QMgrState::kStopped;
  return Ok();
}

// A plain update that succeeds even when it matches no row. It begins no transaction, so a caller
// that must act on the state it read has to hold one around both.
Status SqliteCatalog::WriteState(int state) {
  Status status;
  auto update = db_.Prepare("UPDATE qmgr SET state = ? WHERE id = 1", &status);
  if (!update) return status;
  return update->Bind(1, state).Run();
}

// A missing record reads as kStopped with an Ok status. On an SQL error the output is kStopped
// too, so the status has to be looked at first.
Status SqliteCatalog::ReadState(int* state) {
  Status status;
  auto read = db_.Prepare("SELECT state FROM qmgr WHERE id = 1", &status);
  if (!read) return status;
  *state = read->Step() ? static_cast<int>(read->Int(0)) : kStopped;
  return read->status();
}

// --- handles -------------------------------------------------------------

Status SqliteCatalog::OpenHandle(const OpenRequest& request,
                                 const std::function<Status(int64_t)>& backout,
                                 OpenResult* result) {
  // No transaction is begun here. The conflict check and the insert at the end must sit in one
  // write transaction of the caller, or two processes could both find the queue free and both open
  // it exclusively.
  Status status;
  auto queue = db_.Prepare("SELECT qid, shareable FROM queues WHERE name = ?", &status);
  if (!queue) return status;
  queue->Bind(1, request.queue);
  if (!queue->Step())
    return queue->status().ok() ? Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + request.queue)
                                : queue->status();
  int64_t qid = queue->Int(0);
  bool shareable = queue->Int(1) != 0;
  // The lookup is closed before DropConnections or the insert writes to the database.
  queue.reset();
  InputMode mode = ResolveInputMode(request.input, shareable);
  int input = StoredInputMode(mode);
  // Opens that take no input, such as browse or output alone, never conflict and skip the check.
  if (input != kInputNone) {
    // Two rounds: a conflict with a dead connection's handle is cleared by
    // backing that connection out, then the check is made again.
    for (int round = 0; round < 2; ++round) {
      // The strongest open decides, since exclusive (2) is above shared (1): handles with 1 and 1
      // give 1, handles with 1 and 2 give 2. With no input handle max() is null, which is read as
      // kInputNone.
      auto others = db_.Prepare("SELECT max(input) FROM handles WHERE qid = ? AND input > 0",
                                &status);
      if (!others) return status;
      others->Bind(1, qid);
      int existing = others->Step() && !others->IsNull(0) ? static_cast<int>(others->Int(0))
                                                          : kInputNone;
      if (!others->status().ok()) return others->status();
      others.reset();
      if (!InputConflicts(mode, InputModeFromStored(existing))) break;
      if (round == 1)
        return Fail(MQRC_OBJECT_IN_USE, "queue " + request.queue + " is open for input elsewhere");
      // Only dead connections are dropped. This runs at most once per open, because a conflict in
      // the second round returns before reaching it; so dropped_ still holds all names for
      // LogDropped.
      status = DropConnections(false, backout);
      if (!status.ok()) return status;
    }
  }
  result->queue_id = qid;
  if (unregistered_) {
    // Open counts leave out a browse of an unregistered connection: no
    // row can be written for it, and none would ever be cleaned up.
    result->handle_id = 0;
    return Ok();
  }
  auto insert = db_.Prepare("INSERT INTO handles(conn, qid, input, output) VALUES(?, ?, ?, ?)",
                            &status);
  if (!insert) return status;
  status =
      insert->Bind(1, conn_id_).Bind(2, qid).Bind(3, input).Bind(4, request.output ? 1 : 0).Run();
  if (!status.ok()) return status;
  result->handle_id = db_.LastInsertId();
  return Ok();
}

// The conn condition keeps a connection from closing another's handle. An id that matches nothing
// is no error, which also covers the handle_id 0 that OpenHandle gives an unregistered connection:
// AUTOINCREMENT never assigns 0.
Status SqliteCatalog::CloseHandle(int64_t handle_id) {
  Status status;
  auto remove = db_.Prepare("DELETE FROM handles WHERE id = ? AND conn = ?", &status);
  if (!remove) return status;
  return remove->Bind(1, handle_id).Bind(2, conn_id_).Run();
}

// --- queues --------------------------------------------------------------

Status SqliteCatalog::DefineQueue(const std::string& name,
                                  const mqadmin::QueueAttributes& attributes) {
  Status status;
  // Covers the existence check and the insert together. The check is there to give a clear reason
  // code; the UNIQUE constraint on the name would otherwise surface as a general SQL error.
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  auto exists = db_.Prepare("SELECT 1 FROM queues WHERE name = ?", &status);
  if (!exists) return status;
  exists->Bind(1, name);
  if (exists->Step()) return Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue " + name + " exists");
  if (!exists->status().ok()) return exists->status();
  exists.reset();
  auto insert = db_.Prepare(
      "INSERT INTO queues(name, max_depth, max_msg_length, put_inhibited, get_inhibited, "
      "shareable, default_priority, default_persistence, trigger_control, trigger_type, "
      "initiation_queue, process_name, trigger_data) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      &status);
  if (!insert) return status;
  insert->Bind(1, name);
  BindAttributes(insert.get(), attributes);
  status = insert->Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteCatalog::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes,
                                 QueueDefinition* after) {
  // Reading, merging, checking and writing happen in one transaction, so that changes from another
  // process are not overwritten with values read earlier.
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto read = db_.Prepare(
      std::string("SELECT ") + kQueueColumns + ", qid FROM queues WHERE name = ?", &status);
  if (!read) return status;
  read->Bind(1, name);
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name)
                               : read->status();
  mqadmin::QueueAttributes attributes = QueueAttributesFromRow(*read);
  int64_t qid = read->Int(13);
  read.reset();
  ApplyQueueChanges(changes, &attributes);
  // Checked after the merge, because a change can be valid alone and still not fit the attributes
  // that stay.
  status = CheckQueueAttributes(attributes);
  if (!status.ok()) return status;
  // Writes all twelve attributes, changed or not. The recorded trigger problem is cleared since it
  // described the old definition; RecordTriggerProblem sets it again if the trigger still cannot
  // fire.
  auto update = db_.Prepare(
      "UPDATE queues SET max_depth = ?2, max_msg_length = ?3, put_inhibited = ?4, "
      "get_inhibited = ?5, shareable = ?6, default_priority = ?7, default_persistence = ?8, "
      "trigger_control = ?9, trigger_type = ?10, initiation_queue = ?11, process_name = ?12, "
      "trigger_data = ?13, trigger_problem = '' WHERE name = ?1",
      &status);
  if (!update) return status;
  update->Bind(1, name);
  BindAttributes(update.get(), attributes);
  status = update->Run();
  if (!status.ok()) return status;
  status = tx.Commit();
  if (!status.ok()) return status;
  // Filled only after the commit, so on failure the caller's copy still shows the definition it
  // had.
  after->qid = qid;
  after->name = name;
  after->attributes = attributes;
  return Ok();
}

// An unknown name is not an error here: it gives Ok with qid 0, a value AUTOINCREMENT never
// assigns. The count takes in every handle, those opened only to browse or put included.
Status SqliteCatalog::FindQueue(const std::string& name, int64_t* qid, int64_t* handles) {
  Status status;
  auto read = db_.Prepare(
      "SELECT qid, (SELECT count(*) FROM handles h WHERE h.qid = q.qid) FROM queues q "
      "WHERE name = ?",
      &status);
  if (!read) return status;
  read->Bind(1, name);
  *qid = 0;
  *handles = 0;
  if (read->Step()) {
    *qid = read->Int(0);
    *handles = read->Int(1);
  }
  return read->status();
}

// Unknown queue, open queue and the store's own objection are told apart in that order. All checks
// and the delete share one transaction, so no handle can be added between counting and deleting.
// The may_delete callback runs inside it and stops the deletion by returning an error.
Status SqliteCatalog::DeleteQueue(const std::string& name,
                                  const std::function<Status(int64_t)>& may_delete) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  int64_t qid = 0, handles = 0;
  Status status = FindQueue(name, &qid, &handles);
  if (!status.ok()) return status;
  if (qid == 0) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  if (handles > 0) return Fail(MQRC_OBJECT_IN_USE, "queue " + name + " is open");
  if (may_delete) {
    status = may_delete(qid);
    if (!status.ok()) return status;
  }
  auto remove = db_.Prepare("DELETE FROM queues WHERE qid = ?", &status);
  if (!remove) return status;
  status = remove->Bind(1, qid).Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

// An empty name lists every queue, and then an empty result is fine; a given name that matches
// nothing is an error. Entry i of qids belongs to entry i of out, so the caller can add per-queue
// figures from the message store.
Status SqliteCatalog::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out,
                                 std::vector<int64_t>* qids) {
  Status status;
  std::string sql = std::string("SELECT ") + kQueueColumns +
                    ", trigger_problem, qid,"
                    " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.input > 0),"
                    " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.output > 0)"
                    " FROM queues q";
  // Both forms mention ?1, so the one Bind below is valid for either. Keeping them apart lets the
  // lookup by name use the index behind the UNIQUE constraint.
  sql += name.empty() ? " WHERE ?1 = ''" : " WHERE name = ?1";
  sql += " ORDER BY name";
  auto read = db_.Prepare(sql, &status);
  if (!read) return status;
  read->Bind(1, name);
  out->clear();
  qids->clear();
  while (read->Step()) {
    mqadmin::QueueInfo info;
    info.name = read->Text(0);
    info.attributes = QueueAttributesFromRow(*read);
    info.trigger_problem = read->Text(13);
    qids->push_back(read->Int(14));
    info.open_input = static_cast<int32_t>(read->Int(15));
    info.open_output = static_cast<int32_t>(read->Int(16));
    out->push_back(std::move(info));
  }
  if (!read->status().ok()) return read->status();
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  return Ok();
}

// Appends to qids without clearing it, unlike ListQueues and ShowQueues.
Status SqliteCatalog::QueueIds(std::vector<int64_t>* qids) {
  Status status;
  auto list = db_.Prepare("SELECT qid FROM queues ORDER BY qid", &status);
  if (!list) return status;
  while (list->Step()) qids->push_back(list->Int(0));
  return list->status();
}

Status SqliteCatalog::ReadQueue(int64_t qid, QueueDefinition* queue, bool* found) {
  Status status;
  auto read = db_.Prepare(std::string("SELECT ") + kQueueColumns + " FROM queues WHERE qid = ?",
                          &status);
  if (!read) return status;
  read->Bind(1, qid);
  *found = read->Step();
  // A missing queue gives Ok with found false and leaves queue untouched. A read error also has
  // found false, so the status must be checked before found is believed.
  if (!*found) return read->status();
  queue->qid = qid;
  queue->name = read->Text(0);
  queue->attributes = QueueAttributesFromRow(*read);
  return Ok();
}

// Ordered by qid, which AUTOINCREMENT makes the order of definition. After an error out may hold
// the rows read so far.
Status SqliteCatalog::ListQueues(std::vector<QueueDefinition>* out) {
  Status status;
  auto read = db_.Prepare(std::string("SELECT ") + kQueueColumns + ", qid FROM queues ORDER BY qid",
                          &status);
  if (!read) return status;
  out->clear();
  while (read->Step()) {
    QueueDefinition queue;
    queue.name = read->Text(0);
    queue.attributes = QueueAttributesFromRow(*read);
    queue.qid = read->Int(13);
    out->push_back(std::move(queue));
  }
  return read->status();
}

// Gathers all that a trigger decision needs from the catalog in one statement, so queue, process
// and open handles are seen at the same moment. The left join keeps the queue's row when its
// process is not defined; only an unknown qid gives found false.
Status SqliteCatalog::ReadTrigger(int64_t qid, TriggerDefinition* trigger, bool* found) {
  Status status;
  auto read = db_.Prepare(
      "SELECT q.name, q.trigger_control, q.trigger_type, q.initiation_queue, q.process_name, "
      "q.trigger_data, (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.input > 0), "
      "(SELECT i.qid FROM queues i WHERE i.name = q.initiation_queue), "
      "p.appl_id, p.env_data, p.user_data, p.name IS NOT NULL "
      "FROM queues q LEFT JOIN processes p ON p.name = q.process_name WHERE q.qid = ?",
      &status);
  if (!read) return status;
  read->Bind(1, qid);
  *found = read->Step();
  if (!*found) return read->status();
  trigger->settings.queue_name = read->Text(0);
  trigger->settings.control = read->Int(1) != 0;
  trigger->settings.type = static_cast<MQLONG>(read->Int(2));
  trigger->settings.initiation_queue = read->Text(3);
  trigger->settings.process_name = read->Text(4);
  trigger->settings.trigger_data = read->Text(5);
  trigger->open_for_input = read->Int(6) > 0;
  // A null means no queue bears the initiation queue's name, and 0 stands for that.
  trigger->initq_qid = read->IsNull(7) ? 0 : read->Int(7);
  // Column 11 tests p.name, the joined table's key, so it is 1 exactly when the process exists.
  // Without it columns 8 to 10 are null and are not read.
  trigger->process_found = read->Int(11) != 0;
  if (trigger->process_found)
    trigger->process = {trigger->settings.process_name, read->Text(8), read->Text(9),
                        read->Text(10)};
  return Ok();
}

// The condition on the old text makes a repeat of the same problem update no row, so changed is
// true only when the problem starts, changes or is cleared. The status is tested before Changes(),
// which after a failed update would still give the count of an earlier statement.
Status SqliteCatalog::RecordTriggerProblem(int64_t qid, const std::string& problem, bool* changed) {
  Status status;
  auto update = db_.Prepare(
      "UPDATE queues SET trigger_problem = ?1 WHERE qid = ?2 AND trigger_problem != ?1", &status);
  if (!update) return status;
  status = update->Bind(1, problem).Bind(2, qid).Run();
  *changed = status.ok() && db_.Changes() > 0;
  return status;
}

// --- processes -----------------------------------------------------------

Status SqliteCatalog::DefineProcess(const mqadmin::ProcessDefinition& process) {
  Status status;
  // The same pattern as DefineQueue: one transaction around check and insert, with the check there
  // for the specific reason code.
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  auto exists = db_.Prepare("SELECT 1 FROM processes WHERE name = ?", &status);
  if (!exists) return status;
  exists->Bind(1, process.name);
  if (exists->Step())
    return Fail(MQRC_OBJECT_ALREADY_EXISTS, "process " + process.name + " exists");
  if (!exists->status().ok()) return exists->status();
  exists.reset();
  auto insert = db_.Prepare(
      "INSERT INTO processes(name, appl_id, env_data, user_data) VALUES(?, ?, ?, ?)", &status);
  if (!insert) return status;
  status = insert->Bind(1, process.name)
               .Bind(2, process.appl_id)
               .Bind(3, process.env_data)
               .Bind(4, process.user_data)
               .Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteCatalog::AlterProcess(const std::string& name,
                                   const mqadmin::ProcessChanges& changes) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto read = db_.Prepare("SELECT appl_id, env_data, user_data FROM processes WHERE name = ?",
                          &status);
  if (!read) return status;
  read->Bind(1, name);
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name)
                               : read->status();
  mqadmin::ProcessDefinition process{name, read->Text(0), read->Text(1), read->Text(2)};
  // The row's texts are in process by now, so the read can be closed before the update.
  read.reset();
  ApplyProcessChanges(changes, &process);
  // The merged definition is checked, not the changes alone, and nothing has been written if it is
  // refused.
  status = CheckProcess(process);
  if (!status.ok()) return status;
  auto update = db_.Prepare(
      "UPDATE processes SET appl_id = ?, env_data = ?, user_data = ? WHERE name = ?", &status);
  if (!update) return status;
  // These placeholders are numbered by position, so the name comes last as 4, unlike in AlterQueue
  // where it is ?1.
  status = update->Bind(1, process.appl_id)
               .Bind(2, process.env_data)
               .Bind(3, process.user_data)
               .Bind(4, name)
               .Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

// Queues that name this process are not looked at and keep the name. ReadTrigger then reports
// process_found false for them until the process is defined again.
Status SqliteCatalog::DeleteProcess(const std::string& name) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto remove = db_.Prepare("DELETE FROM processes WHERE name = ?", &status);
  if (!remove) return status;
  status = remove->Bind(1, name).Run();
  if (!status.ok()) return status;
  // Has to follow the delete directly, as Changes() speaks of the latest statement. It saves a
  // separate lookup for an unknown name.
  if (db_.Changes() == 0) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return tx.Commit();
}

// One SQL text serves both cases: an empty name makes the first condition true for every row. As
// in ShowQueues, an empty result is an error only when a name was given.
Status SqliteCatalog::ShowProcesses(const std::string& name,
                                    std::vector<mqadmin::ProcessDefinition>* out) {
  Status status;
  auto read = db_.Prepare(
      "SELECT name, appl_id, env_data, user_data FROM processes "
      "WHERE ?1 = '' OR name = ?1 ORDER BY name",
      &status);
  if (!read) return status;
  read->Bind(1, name);
  out->clear();
  while (read->Step()) out->push_back({read->Text(0), read->Text(1), read->Text(2), read->Text(3)});
  if (!read->status().ok()) return read->status();
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return Ok();
}

}  // namespace mqi
