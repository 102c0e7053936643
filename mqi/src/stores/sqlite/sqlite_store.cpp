// sqlite_store.cpp -- sessions, connection registry, recovery and state of
// the SQLite store; see sqlite_store.h.
#include "stores/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/change_watch.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

SqliteStore::SqliteStore(const std::string& name)
    : name_(name), paths_(PathsFor(name)), catalog_(name), db_(*catalog_.db()) {}

SqliteStore::~SqliteStore() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

Status SqliteStore::Open() {
  Status status = catalog_.Open(paths_, MigrateSchema);
  if (!status.ok()) return status;
  notify_fd_ = ::open(paths_.notify.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  return Ok();
}

Status SqliteStore::Connect() {
  Status status = catalog_.Connect();
  if (!status.ok() || catalog_.unregistered()) return status;
  // The connection is made; failing to clean up after others must not undo
  // it (the next connection or call tries again).
  bool recovered = false;
  RecoverDeadConnections(&recovered);
  return Ok();
}

Status SqliteStore::Disconnect() {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  if (catalog_.unregistered()) {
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
  status = CommitOwner(catalog_.connection_id(), queues, &changed);
  if (!status.ok()) return status;
  status = catalog_.Unregister();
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
  bool broken = false;
  Status status = catalog_.CheckSession(fail_if_quiescing, &broken);
  if (broken) broken_ = true;
  return status;
}

Status SqliteStore::BackoutOwner(int64_t owner, const WorkQueues& queues, bool* changed) {
  Status status;
  for (int64_t qid : queues.put) {
    auto drop = db_.Prepare(
        "DELETE FROM messages WHERE qid = ?1 AND state = 1 AND owner = ?2 AND owner != 0", &status);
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
        "DELETE FROM messages WHERE qid = ?1 AND state = 2 AND owner = ?2 AND owner != 0", &status);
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
    auto count = db_.Prepare("UPDATE queues SET enqueued = enqueued + ?1 WHERE qid = ?2", &status);
    if (!count) return status;
    status = count->Bind(1, published).Bind(2, qid).Run();
    if (!status.ok()) return status;
  }
  return Ok();
}

Status SqliteStore::AllQueues(WorkQueues* queues) {
  Status status = catalog_.QueueIds(&queues->put);
  if (!status.ok()) return status;
  queues->got = queues->put;
  return Ok();
}

SqliteStore::WorkQueues SqliteStore::UnitOfWorkQueues() const {
  WorkQueues queues;
  queues.put.assign(uow_put_queues_.begin(), uow_put_queues_.end());
  queues.got.assign(uow_got_queues_.begin(), uow_got_queues_.end());
  return queues;
}

Status SqliteStore::DropConnections(bool all, bool* changed) {
  // Every queue, looked up once, and only when there is someone to drop.
  WorkQueues queues;
  bool listed = false;
  return catalog_.DropConnections(all, [&](int64_t id) {
    if (!listed) {
      Status status = AllQueues(&queues);
      if (!status.ok()) return status;
      listed = true;
    }
    return BackoutOwner(id, queues, changed);
  });
}

Status SqliteStore::RecoverDeadConnections(bool* recovered) {
  *recovered = false;
  // Look first without the write lock: the common case finds nobody dead.
  std::vector<int64_t> dead;
  Status status = catalog_.FindDeadConnections(&dead);
  if (!status.ok() || dead.empty()) return status;
  *recovered = true;
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  bool changed = false;
  status = DropConnections(false, &changed);
  if (status.ok()) status = tx.Commit();
  if (status.ok()) catalog_.LogDropped("ended without disconnecting");
  catalog_.ForgetDropped();
  if (status.ok() && changed) SignalWaiters();
  return status;
}

Status SqliteStore::SetState(mqadmin::QMgrState state) {
  int stored = state == mqadmin::QMgrState::kRunning     ? kRunning
               : state == mqadmin::QMgrState::kQuiescing ? kQuiescing
                                                         : kStopped;
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status = catalog_.WriteState(stored);
  if (!status.ok()) return status;
  // Stopping breaks every connection: their open work is backed out here
  // and now, so nothing depends on the broken processes coming back.
  bool changed = false;
  status = DropConnections(stored == kStopped, &changed);
  if (status.ok()) status = tx.Commit();
  if (status.ok())
    catalog_.LogDropped(stored == kStopped ? "was broken by the stop"
                                           : "ended without disconnecting");
  catalog_.ForgetDropped();
  if (status.ok()) SignalWaiters();
  return status;
}

Status SqliteStore::CountLiveConnections(int* count) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  return catalog_.CountOtherConnections(count);
}

Status SqliteStore::ListConnections(std::vector<mqadmin::ConnectionInfo>* out) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  return catalog_.ListOtherConnections(out);
}

Status SqliteStore::GetInfo(mqadmin::QMgrInfo* info) { return catalog_.GetInfo(info); }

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
