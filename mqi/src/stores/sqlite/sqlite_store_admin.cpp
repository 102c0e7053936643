// sqlite_store_admin.cpp -- queue and process definitions in the SQLite
// store; see sqlite_store.h.
#include "core/attributes.h"
#include "core/error_log.h"
#include "stores/sqlite/sqlite_store.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

namespace {

// Columns 0..12 of every queue query, in QueueAttributes order after name.
constexpr const char* kQueueColumns =
    "name, max_depth, max_msg_length, put_inhibited, get_inhibited, shareable, "
    "default_priority, default_persistence, trigger_control, trigger_type, "
    "initiation_queue, process_name, trigger_data";

// Reads the attribute columns starting at column 1.
mqadmin::QueueAttributes AttributesFromRow(const Stmt& row) {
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

// Binds the attributes to parameters 2..13 (parameter 1 is the name).
void BindAttributes(Stmt* stmt, const mqadmin::QueueAttributes& a) {
  stmt->Bind(2, a.max_depth).Bind(3, a.max_msg_length).Bind(4, a.put_inhibited ? 1 : 0)
      .Bind(5, a.get_inhibited ? 1 : 0).Bind(6, a.shareable ? 1 : 0)
      .Bind(7, a.default_priority).Bind(8, a.default_persistence)
      .Bind(9, a.trigger_control ? 1 : 0).Bind(10, a.trigger_type)
      .Bind(11, a.initiation_queue).Bind(12, a.process_name).Bind(13, a.trigger_data);
}

}  // namespace

Status SqliteStore::DefineQueue(const std::string& name,
                                const mqadmin::QueueAttributes& attributes) {
  Status status;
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

Status SqliteStore::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto read = db_.Prepare(std::string("SELECT ") + kQueueColumns + " FROM queues WHERE name = ?",
                          &status);
  if (!read) return status;
  read->Bind(1, name);
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name)
                               : read->status();
  mqadmin::QueueAttributes attributes = AttributesFromRow(*read);
  read.reset();
  ApplyQueueChanges(changes, &attributes);
  status = CheckQueueAttributes(attributes);
  if (!status.ok()) return status;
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
  // A queue that allows gets again may satisfy a waiting get.
  if (status.ok()) SignalWaiters();
  return status;
}

Status SqliteStore::DeleteQueue(const std::string& name) {
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok()) return status;
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  auto read = db_.Prepare(
      "SELECT qid, stored, (SELECT count(*) FROM handles h WHERE h.qid = q.qid) "
      "FROM queues q WHERE name = ?",
      &status);
  if (!read) return status;
  read->Bind(1, name);
  if (!read->Step())
    return read->status().ok() ? Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name)
                               : read->status();
  int64_t qid = read->Int(0);
  int64_t stored = read->Int(1);
  int64_t handles = read->Int(2);
  read.reset();
  if (handles > 0) return Fail(MQRC_OBJECT_IN_USE, "queue " + name + " is open");
  if (stored > 0) return Fail(MQRC_Q_NOT_EMPTY, "queue " + name + " is not empty");
  auto remove = db_.Prepare("DELETE FROM queues WHERE qid = ?", &status);
  if (!remove) return status;
  status = remove->Bind(1, qid).Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteStore::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) {
  // Counts are only right once dead connections' work is backed out; when
  // that cannot be written (a full disk), they are shown as they stand.
  bool recovered = false;
  Status status = RecoverDeadConnections(&recovered);
  if (!status.ok())
    RecordError(name_, "show: dead connections not backed out: " + status.detail);
  status = Ok();
  std::string sql = std::string("SELECT ") + kQueueColumns +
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
    info.attributes = AttributesFromRow(*read);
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
  Status status;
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
  status = insert->Bind(1, process.name).Bind(2, process.appl_id).Bind(3, process.env_data)
               .Bind(4, process.user_data).Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteStore::AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) {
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
  read.reset();
  ApplyProcessChanges(changes, &process);
  status = CheckProcess(process);
  if (!status.ok()) return status;
  auto update = db_.Prepare(
      "UPDATE processes SET appl_id = ?, env_data = ?, user_data = ? WHERE name = ?", &status);
  if (!update) return status;
  status = update->Bind(1, process.appl_id).Bind(2, process.env_data)
               .Bind(3, process.user_data).Bind(4, name).Run();
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteStore::DeleteProcess(const std::string& name) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto remove = db_.Prepare("DELETE FROM processes WHERE name = ?", &status);
  if (!remove) return status;
  status = remove->Bind(1, name).Run();
  if (!status.ok()) return status;
  if (db_.Changes() == 0) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return tx.Commit();
}

Status SqliteStore::ShowProcesses(const std::string& name,
                                  std::vector<mqadmin::ProcessDefinition>* out) {
  Status status;
  auto read = db_.Prepare(
      "SELECT name, appl_id, env_data, user_data FROM processes "
      "WHERE ?1 = '' OR name = ?1 ORDER BY name",
      &status);
  if (!read) return status;
  read->Bind(1, name);
  out->clear();
  while (read->Step())
    out->push_back({read->Text(0), read->Text(1), read->Text(2), read->Text(3)});
  if (!read->status().ok()) return read->status();
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return Ok();
}

}  // namespace mqi
