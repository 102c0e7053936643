// sqlite_store.cpp -- sessions, connection registry, recovery and state of
// the SQLite store; see sqlite_store.h.
#include "stores/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/change_watch.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

SqliteStore::SqliteStore(const std::string& name) : name_(name), paths_(PathsFor(name)) {}

int SqliteStore::CheckpointWhenDue(void* self, sqlite3* db, const char* schema, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy only means another connection is checkpointing right now.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    RecordError(static_cast<SqliteStore*>(self)->name_,
                std::string("checkpoint of the store's log into the database failed: ") +
                    sqlite3_errmsg(db) + " (the log keeps growing until one succeeds)");
  return SQLITE_OK;
}

SqliteStore::~SqliteStore() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

Status SqliteStore::Open() {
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
    int mode = path == &paths_.database ? R_OK | W_OK : R_OK | W_OK | X_OK;
    if (::access(path->c_str(), mode) == 0) continue;
    if (errno == EROFS) return IoFailure("write", *path);
    return Fail(MQRC_NOT_AUTHORIZED, "no permission to use queue manager " + name_ + ": " + *path);
  }
  Status status = db_.Open(paths_.database, false);
  if (status.ok()) status = ConfigureConnection(&db_);
  if (status.ok()) status = MigrateSchema(&db_);
  if (status.ok()) sqlite3_wal_hook(db_.raw(), &SqliteStore::CheckpointWhenDue, this);
  // With nobody attached, a full disk has no room for the shared-memory
  // file every normal open needs; what is in the file can still be looked
  // at when the log holds nothing more.
  if (!status.ok() && DiskFullWithEmptyLog()) status = db_.OpenSnapshot(paths_.database);
  if (status.ok()) status = locks_.Open(paths_.locks);
  if (!status.ok()) return status;
  notify_fd_ = ::open(paths_.notify.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  auto read = db_.Prepare("SELECT ccsid FROM qmgr WHERE id = 1", &status);
  if (!read) return status;
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing")
                               : read->status();
  ccsid_ = static_cast<MQLONG>(read->Int(0));
  return Ok();
}

bool SqliteStore::DiskFullWithEmptyLog() const {
  struct statvfs disk;
  if (::statvfs(paths_.folder.c_str(), &disk) != 0) return false;
  // Less than what a normal open's shared-memory file takes.
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize >= 64 * 1024) return false;
  struct stat wal;
  std::string wal_path = paths_.database + "-wal";
  if (::stat(wal_path.c_str(), &wal) == 0) return wal.st_size == 0;
  return errno == ENOENT;
}

Status SqliteStore::Register() {
  Status status;
  Transaction tx(&db_);
  if (!tx.begun().ok()) return tx.begun();
  auto state = db_.Prepare("SELECT state FROM qmgr WHERE id = 1", &status);
  if (!state) return status;
  int stored_state = state->Step() ? static_cast<int>(state->Int(0)) : kStopped;
  state.reset();
  if (stored_state == kStopped)
    return Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped");
  if (stored_state == kQuiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  auto insert = db_.Prepare("INSERT INTO connections(pid, started_ms) VALUES(?, ?)", &status);
  if (!insert) return status;
  status = insert->Bind(1, static_cast<int64_t>(::getpid())).Bind(2, NowMs()).Run();
  if (!status.ok()) return status;
  int64_t id = db_.LastInsertId();
  // The lock is taken before the row becomes visible, so no other
  // connection can ever see this one registered but unlocked.
  status = locks_.Hold(id);
  if (!status.ok()) return status;
  status = tx.Commit();
  if (!status.ok()) {
    locks_.Release(id);
    return status;
  }
  conn_id_ = id;
  unregistered_ = false;
  return Ok();
}

Status SqliteStore::Connect() {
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
  if (!status.ok()) return status;
  // The connection is made; failing to clean up after others must not undo
  // it (the next connection or call tries again).
  bool recovered = false;
  RecoverDeadConnections(&recovered);
  return Ok();
}

Status SqliteStore::Disconnect() {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  if (unregistered_) {
    // It never had a unit of work or a handle row: nothing to write.
    broken_ = true;
    return Ok();
  }
  Transaction tx(&db_, uow_durable_);
  if (!tx.begun().ok()) return tx.begun();
  Status status = CheckSession(false);
  if (!status.ok()) return status;
  // Every queue, not only the recorded ones: the connection record goes
  // away here, and a row it still owned would never be recovered.
  WorkQueues queues;
  status = AllQueues(&queues);
  if (!status.ok()) return status;
  bool changed = false;
  status = CommitOwner(conn_id_, queues, &changed);
  if (!status.ok()) return status;
  auto handles = db_.Prepare("DELETE FROM handles WHERE conn = ?", &status);
  if (!handles) return status;
  status = handles->Bind(1, conn_id_).Run();
  if (!status.ok()) return status;
  auto row = db_.Prepare("DELETE FROM connections WHERE id = ?", &status);
  if (!row) return status;
  status = row->Bind(1, conn_id_).Run();
  if (!status.ok()) return status;
  status = tx.Commit();
  if (!status.ok()) return status;
  uow_durable_ = false;
  uow_put_queues_.clear();
  uow_got_queues_.clear();
  broken_ = true;  // the session is over; nothing may use it any more
  if (changed) SignalWaiters();
  return Ok();
}

Status SqliteStore::CheckSession(bool fail_if_quiescing) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  Status status;
  auto check = db_.Prepare(
      "SELECT state, EXISTS(SELECT 1 FROM connections WHERE id = ?) FROM qmgr WHERE id = 1",
      &status);
  if (!check) return status;
  check->Bind(1, conn_id_);
  if (!check->Step()) return check->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "no qmgr record")
                                                  : check->status();
  int state = static_cast<int>(check->Int(0));
  bool registered = check->Int(1) != 0;
  if (conn_id_ != 0 && (state == kStopped || !registered)) {
    broken_ = true;
    return Fail(MQRC_CONNECTION_BROKEN, "queue manager " + name_ + " stopped");
  }
  if (state == kQuiescing && fail_if_quiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  return Ok();
}

Status SqliteStore::BackoutOwner(int64_t owner, const WorkQueues& queues, bool* changed) {
  Status status;
  for (int64_t qid : queues.put) {
    auto drop = db_.Prepare(
        "DELETE FROM messages WHERE qid = ?1 AND state = 1 AND owner = ?2 AND owner != 0",
        &status);
    if (!drop) return status;
    status = drop->Bind(1, qid).Bind(2, owner).Run();
    if (!status.ok()) return status;
  }
  for (int64_t qid : queues.got) {
    auto restore = db_.Prepare(
        "UPDATE messages SET state = 0, owner = 0, backout_count = backout_count + 1 "
        "WHERE qid = ?1 AND state = 2 AND owner = ?2 AND owner != 0",
        &status);
    if (!restore) return status;
    status = restore->Bind(1, qid).Bind(2, owner).Run();
    if (!status.ok()) return status;
    if (db_.Changes() > 0) *changed = true;
  }
  return Ok();
}

Status SqliteStore::CommitOwner(int64_t owner, const WorkQueues& queues, bool* changed) {
  Status status;
  // Triggers see the queues as they are before the unit of work takes
  // effect, so every queue is counted and triggered before any changes.
  for (int64_t qid : queues.put) {
    auto pending = db_.Prepare(
        "SELECT count(*) FROM messages WHERE qid = ?1 AND state = 1 AND owner = ?2 "
        "AND owner != 0",
        &status);
    if (!pending) return status;
    pending->Bind(1, qid).Bind(2, owner);
    int64_t count = pending->Step() ? pending->Int(0) : 0;
    if (!pending->status().ok()) return pending->status();
    pending.reset();
    if (count == 0) continue;
    status = FireTriggers(qid, count);
    if (!status.ok()) return status;
  }
  for (int64_t qid : queues.got) {
    auto remove = db_.Prepare(
        "DELETE FROM messages WHERE qid = ?1 AND state = 2 AND owner = ?2 AND owner != 0",
        &status);
    if (!remove) return status;
    status = remove->Bind(1, qid).Bind(2, owner).Run();
    if (!status.ok()) return status;
  }
  for (int64_t qid : queues.put) {
    auto publish = db_.Prepare(
        "UPDATE messages SET state = 0, owner = 0 "
        "WHERE qid = ?1 AND state = 1 AND owner = ?2 AND owner != 0",
        &status);
    if (!publish) return status;
    status = publish->Bind(1, qid).Bind(2, owner).Run();
    if (!status.ok()) return status;
    int64_t published = db_.Changes();
    if (published == 0) continue;
    *changed = true;
    auto count = db_.Prepare("UPDATE queues SET enqueued = enqueued + ?1 WHERE qid = ?2",
                             &status);
    if (!count) return status;
    status = count->Bind(1, published).Bind(2, qid).Run();
    if (!status.ok()) return status;
  }
  return Ok();
}

Status SqliteStore::AllQueues(WorkQueues* queues) {
  Status status;
  auto list = db_.Prepare("SELECT qid FROM queues ORDER BY qid", &status);
  if (!list) return status;
  while (list->Step()) queues->put.push_back(list->Int(0));
  if (!list->status().ok()) return list->status();
  queues->got = queues->put;
  return Ok();
}

SqliteStore::WorkQueues SqliteStore::UnitOfWorkQueues() const {
  WorkQueues queues;
  queues.put.assign(uow_put_queues_.begin(), uow_put_queues_.end());
  queues.got.assign(uow_got_queues_.begin(), uow_got_queues_.end());
  return queues;
}

Status SqliteStore::FindDeadConnections(std::vector<int64_t>* dead) {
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

Status SqliteStore::DropConnections(bool all, bool* changed) {
  dropped_.clear();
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
  if (victims.empty()) return Ok();
  WorkQueues queues;
  status = AllQueues(&queues);
  if (!status.ok()) return status;
  for (int64_t id : victims) {
    auto pid = db_.Prepare("SELECT pid FROM connections WHERE id = ?", &status);
    if (!pid) return status;
    pid->Bind(1, id);
    std::string who = "connection " + std::to_string(id);
    if (pid->Step()) who += " (pid " + std::to_string(pid->Int(0)) + ")";
    if (!pid->status().ok()) return pid->status();
    pid.reset();
    dropped_.push_back(who);
    status = BackoutOwner(id, queues, changed);
    if (!status.ok()) return status;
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

Status SqliteStore::RecoverDeadConnections(bool* recovered) {
  *recovered = false;
  // Look first without the write lock: the common case finds nobody dead.
  std::vector<int64_t> dead;
  Status status = FindDeadConnections(&dead);
  if (!status.ok() || dead.empty()) return status;
  *recovered = true;
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  bool changed = false;
  status = DropConnections(false, &changed);
  if (status.ok()) status = tx.Commit();
  if (status.ok()) LogDropped("ended without disconnecting");
  dropped_.clear();
  if (status.ok() && changed) SignalWaiters();
  return status;
}

void SqliteStore::LogDropped(const char* why) {
  for (const std::string& who : dropped_)
    RecordError(name_, who + " " + why + ": its uncommitted work was backed out");
  dropped_.clear();
}

Status SqliteStore::SetState(mqadmin::QMgrState state) {
  int stored = state == mqadmin::QMgrState::kRunning     ? kRunning
               : state == mqadmin::QMgrState::kQuiescing ? kQuiescing
                                                         : kStopped;
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto update = db_.Prepare("UPDATE qmgr SET state = ? WHERE id = 1", &status);
  if (!update) return status;
  status = update->Bind(1, stored).Run();
  if (!status.ok()) return status;
  // Stopping breaks every connection: their open work is backed out here
  // and now, so nothing depends on the broken processes coming back.
  bool changed = false;
  status = DropConnections(stored == kStopped, &changed);
  if (status.ok()) status = tx.Commit();
  if (status.ok()) LogDropped(stored == kStopped ? "was broken by the stop"
                                                 : "ended without disconnecting");
  dropped_.clear();
  if (status.ok()) SignalWaiters();
  return status;
}

Status SqliteStore::CountLiveConnections(int* count) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  auto list = db_.Prepare("SELECT count(*) FROM connections WHERE id != ?", &status);
  if (!list) return status;
  list->Bind(1, conn_id_);
  *count = list->Step() ? static_cast<int>(list->Int(0)) : 0;
  return list->status();
}

Status SqliteStore::GetInfo(mqadmin::QMgrInfo* info) {
  Status status;
  auto read = db_.Prepare("SELECT name, ccsid, state FROM qmgr WHERE id = 1", &status);
  if (!read) return status;
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing")
                               : read->status();
  info->name = name_;
  info->ccsid = static_cast<MQLONG>(read->Int(1));
  int state = static_cast<int>(read->Int(2));
  info->state = state == kRunning     ? mqadmin::QMgrState::kRunning
                : state == kQuiescing ? mqadmin::QMgrState::kQuiescing
                                      : mqadmin::QMgrState::kStopped;
  return Ok();
}

std::unique_ptr<ChangeWatch> SqliteStore::WatchChanges() {
  if (!watch_) watch_ = WatchFile(paths_.notify);
  return Rearm(watch_.get());
}

void SqliteStore::SignalWaiters() { SignalChange(notify_fd_); }

// SQLite reuses the pages of deleted rows for new ones but never gives them
// back; VACUUM rewrites the database without them (through the log, so
// readers keep their view meanwhile), and the checkpoint folds the log in
// and truncates it.
Status SqliteStore::Compact() {
  Status status = db_.Exec("VACUUM");
  if (!status.ok()) return status;
  return db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace mqi
