// sqlite_store_admin.cpp -- queue and process definitions in the SQLite
// store: the catalog's (sqlite_catalog.h), with the depths and the wake-ups
// that come from the messages table; see sqlite_store.h.
#include "core/error_log.h"
#include "stores/sqlite/sqlite_store.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

Status SqliteStore::DefineQueue(const std::string& name,
                                const mqadmin::QueueAttributes& attributes) {
  return catalog_.DefineQueue(name, attributes);
}

Status SqliteStore::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) {
  QueueDefinition after;
  Status status = catalog_.AlterQueue(name, changes, &after);
  // A queue that allows gets again may satisfy a waiting get.
  if (status.ok()) SignalWaiters();
  return status;
}

Status SqliteStore::DeleteQueue(const std::string& name) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  return catalog_.DeleteQueue(name, [this, &name](int64_t qid) {
    Status status;
    auto read = db_.Prepare("SELECT stored FROM queues WHERE qid = ?", &status);
    if (!read) return status;
    read->Bind(1, qid);
    int64_t stored = read->Step() ? read->Int(0) : 0;
    if (!read->status().ok()) return read->status();
    if (stored > 0) return Fail(MQRC_Q_NOT_EMPTY, "queue " + name + " is not empty");
    return Ok();
  });
}

Status SqliteStore::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) {
  // Counts are only right once dead connections' work is backed out; when
  // that cannot be written (a full disk), they are shown as they stand.
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) RecordError(name_, "show: dead connections not backed out: " + status.detail);
  status = Ok();
  // One statement, so that the definitions and every count are one
  // snapshot.
  std::string sql =
      std::string("SELECT ") + kQueueColumns +
      ", trigger_problem,"
      // The depth from the counter, less the rows it holds that are not on
      // the queue: pending puts, set-aside rows and expired rows, each an
      // index range over only those rows.
      " stored"
      "  - (SELECT count(*) FROM messages m WHERE m.qid = q.qid AND m.state IN (1, 3))"
      "  - (SELECT count(*) FROM messages m INDEXED BY messages_expiring"
      "     WHERE m.qid = q.qid AND m.expiry_at != 0 AND m.expiry_at <= ?1"
      "       AND m.state IN (0, 2)),"
      " (SELECT count(*) FROM messages m WHERE m.qid = q.qid AND m.state IN (1, 2)),"
      " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.input > 0),"
      " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.output > 0),"
      " enqueued, dequeued"
      " FROM queues q";
  sql += name.empty() ? " WHERE ?2 = ''" : " WHERE name = ?2";
  sql += " ORDER BY name";
  auto read = db_.Prepare(sql, &status);
  if (!read) return status;
  read->Bind(1, NowMs()).Bind(2, name);
  out->clear();
  while (read->Step()) {
    mqadmin::QueueInfo info;
    info.name = read->Text(0);
    info.attributes = QueueAttributesFromRow(*read);
    info.trigger_problem = read->Text(13);
    info.depth = read->Int(14);
    info.uncommitted = read->Int(15);
    info.open_input = static_cast<int32_t>(read->Int(16));
    info.open_output = static_cast<int32_t>(read->Int(17));
    info.enqueued = read->Int(18);
    info.dequeued = read->Int(19);
    out->push_back(std::move(info));
  }
  if (!read->status().ok()) return read->status();
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  return Ok();
}

Status SqliteStore::DefineProcess(const mqadmin::ProcessDefinition& process) {
  return catalog_.DefineProcess(process);
}

Status SqliteStore::AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) {
  return catalog_.AlterProcess(name, changes);
}

Status SqliteStore::DeleteProcess(const std::string& name) { return catalog_.DeleteProcess(name); }

Status SqliteStore::ShowProcesses(const std::string& name,
                                  std::vector<mqadmin::ProcessDefinition>* out) {
  return catalog_.ShowProcesses(name, out);
}

}  // namespace mqi
