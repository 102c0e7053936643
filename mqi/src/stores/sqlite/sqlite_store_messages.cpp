// sqlite_store_messages.cpp -- opens, puts, gets and units of work of the
// SQLite store; see sqlite_store.h.
#include <cstddef>
#include <cstring>
#include <string>

#include "core/queue_rules.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_store.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

Status SqliteStore::OpenQueue(const OpenRequest& request, OpenResult* result) {
  // Input or output needs a handle row that recovery can find, so a
  // connection made on a full disk registers first; a browse does not.
  bool browse_only = request.input == InputMode::kNone && !request.output;
  if (catalog_.unregistered() && !browse_only) {
    Status registered = catalog_.Register();
    if (!registered.ok()) return registered;
  }
  catalog_.ForgetDropped();
  Transaction tx(&db_);
  if (!tx.begun().ok()) return tx.begun();
  Status status = CheckSession(request.fail_if_quiescing);
  if (!status.ok()) return status;
  bool changed = false;
  status = catalog_.OpenHandle(
      request,
      [&](int64_t id) {
        // Every queue: the dead connection's work may be anywhere.
        WorkQueues queues;
        Status listed = AllQueues(&queues);
        if (!listed.ok()) return listed;
        return BackoutOwner(id, queues, &changed);
      },
      result);
  if (!status.ok()) return status;
  status = tx.Commit();
  if (status.ok()) catalog_.LogDropped("ended without disconnecting");
  catalog_.ForgetDropped();
  return status;
}

Status SqliteStore::CloseQueue(int64_t handle_id) {
  if (handle_id == 0) return Ok();  // a browse without a handle row
  Transaction tx(&db_);
  if (!tx.begun().ok()) return tx.begun();
  Status status = CheckSession(false);
  if (!status.ok()) return status;
  status = catalog_.CloseHandle(handle_id);
  if (!status.ok()) return status;
  return tx.Commit();
}

Status SqliteStore::Put(const PutRequest& request, PutResult* result) {
  const StoredMessage& message = *request.message;
  // Persistence decides the sync mode, which must be set before the
  // transaction starts, so "as queue" is resolved first.
  Status status;
  MQLONG default_persistence = MQPER_NOT_PERSISTENT;
  if (message.md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF) {
    auto read = db_.Prepare("SELECT default_persistence FROM queues WHERE qid = ?", &status);
    if (!read) return status;
    read->Bind(1, request.queue_id);
    if (!read->Step())
      return read->status().ok() ? Fail(MQRC_Q_DELETED, "queue was deleted") : read->status();
    default_persistence = static_cast<MQLONG>(read->Int(0));
  }
  MQLONG persistence =
      ResolvePutDefaults(message.md, MQPRI_PRIORITY_AS_Q_DEF, default_persistence).persistence;
  bool persistent = persistence == MQPER_PERSISTENT;
  Transaction tx(&db_, persistent && !request.syncpoint);
  if (!tx.begun().ok()) return tx.begun();
  status = CheckSession(request.fail_if_quiescing);
  if (!status.ok()) return status;
  auto queue = db_.Prepare(
      "SELECT put_inhibited, max_msg_length, max_depth, stored, default_priority "
      "FROM queues WHERE qid = ?",
      &status);
  if (!queue) return status;
  queue->Bind(1, request.queue_id);
  if (!queue->Step())
    return queue->status().ok() ? Fail(MQRC_Q_DELETED, "queue was deleted") : queue->status();
  PutLimits limits{queue->Int(0) != 0, queue->Int(1), queue->Int(2), queue->Int(3)};
  MQLONG priority =
      ResolvePutDefaults(message.md, static_cast<MQLONG>(queue->Int(4)), persistence).priority;
  queue.reset();
  status = CheckPut(limits, message.body.size());
  if (!status.ok()) return status;

  MQMD md = message.md;
  md.Priority = priority;
  md.Persistence = persistence;
  md.BackoutCount = 0;
  if (!request.syncpoint) {
    status = FireTriggers(request.queue_id, 1);
    if (!status.ok()) return status;
  }
  auto insert = db_.Prepare(
      "INSERT INTO messages(qid, state, owner, rank, expiry_at, persistent, msg_id, correl_id, "
      "md, body, checksum) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      &status);
  if (!insert) return status;
  status = insert->Bind(1, request.queue_id)
               .Bind(2, request.syncpoint ? kPutPending : kCommitted)
               .Bind(3, request.syncpoint ? catalog_.connection_id() : 0)
               .Bind(4, 9 - priority)
               .Bind(5, message.expiry_at_ms)
               .Bind(6, persistent ? 1 : 0)
               .BindBlob(7, md.MsgId, sizeof md.MsgId)
               .BindBlob(8, md.CorrelId, sizeof md.CorrelId)
               .BindBlob(9, &md, sizeof md)
               .BindBlob(10, message.body.data(), message.body.size())
               .Bind(11, static_cast<int64_t>(
                             MessageChecksum(md, message.body.data(), message.body.size())))
               .Run();
  if (!status.ok()) return status;
  if (request.syncpoint) uow_put_queues_.insert(request.queue_id);
  status = tx.Commit();
  if (!status.ok()) return status;
  if (request.syncpoint) {
    uow_durable_ = uow_durable_ || persistent;
  } else {
    SignalWaiters();
  }
  result->priority = priority;
  result->persistence = persistence;
  return Ok();
}

namespace {

// The candidate query for one combination of get options.  Only constant
// fragments are joined; every value is a bound parameter (?1 queue, ?2
// MsgId, ?3 CorrelId, ?4 ?5 the browse cursor).  Each form is an index
// seek: by MsgId or CorrelId through their indexes (the few matches are
// then sorted), after a cursor as two seeks (the rest of the cursor's
// priority, then the lower priorities), because a row-value range over
// (rank, seq) is not used as a seek.
std::string CandidateSql(const GetRequest& request, bool after_cursor) {
  const char* columns = "SELECT seq, rank, expiry_at FROM messages";
  std::string sql;
  if (request.match_msg_id || request.match_correl_id) {
    sql = columns;
    sql += request.match_msg_id ? " INDEXED BY messages_by_msg_id"
                                : " INDEXED BY messages_by_correl_id";
    sql += " WHERE qid = ?1 AND state = 0";
    if (request.match_msg_id) sql += " AND msg_id = ?2";
    if (request.match_correl_id) sql += " AND correl_id = ?3";
    if (after_cursor) sql += " AND (rank, seq) > (?4, ?5)";
    sql += " ORDER BY rank, seq LIMIT 1";
  } else if (after_cursor) {
    sql = std::string("SELECT * FROM (SELECT * FROM (") + columns +
          " WHERE qid = ?1 AND state = 0 AND rank = ?4 AND seq > ?5 ORDER BY seq LIMIT 1)"
          " UNION ALL SELECT * FROM (" +
          columns +
          " WHERE qid = ?1 AND state = 0 AND rank > ?4 ORDER BY rank, seq LIMIT 1))"
          " ORDER BY rank, seq LIMIT 1";
  } else {
    sql = std::string(columns) + " WHERE qid = ?1 AND state = 0 ORDER BY rank, seq LIMIT 1";
  }
  return sql;
}

// Why the loaded row (md, body, backout_count, expiry_at, persistent,
// checksum, msg_id, correl_id) cannot be delivered, or "" when it is sound:
// the checksum over descriptor and body must match (rows from before
// checksums have none), and the id columns that gets match on must be the
// descriptor's own.
std::string CheckStoredMessage(const Stmt& row) {
  if (row.BlobSize(0) != static_cast<int>(sizeof(MQMD))) return "its descriptor has a wrong size";
  // Bytes, not an MQMD: a blob in SQLite's page buffer need not be aligned.
  const auto* md = static_cast<const unsigned char*>(row.BlobData(0));
  if (!row.IsNull(5)) {
    const void* body = row.BlobData(1);
    size_t body_size = static_cast<size_t>(row.BlobSize(1));
    uint32_t expected = static_cast<uint32_t>(row.Int(5));
    if (MessageChecksum(md, body_size ? body : "", body_size) != expected)
      return "its descriptor or body does not match its checksum";
  }
  constexpr size_t kIdSize = sizeof(MQBYTE24);
  if (row.BlobSize(6) != static_cast<int>(kIdSize) ||
      std::memcmp(row.BlobData(6), md + offsetof(MQMD, MsgId), kIdSize) != 0 ||
      row.BlobSize(7) != static_cast<int>(kIdSize) ||
      std::memcmp(row.BlobData(7), md + offsetof(MQMD, CorrelId), kIdSize) != 0)
    return "its message or correlation id differs from its descriptor's";
  return "";
}

}  // namespace

Status SqliteStore::SetAsideDamaged(Transaction* tx, int64_t qid, int64_t rank, int64_t seq,
                                    const std::string& damage) {
  Status status;
  // Built by appending: GCC 12 misreads "literal" + std::string&& in
  // Release builds (a false -Wrestrict).
  std::string queue("#");
  queue += std::to_string(qid);
  int64_t position = 0;
  auto where = db_.Prepare(
      "SELECT (SELECT name FROM queues WHERE qid = ?1), (SELECT count(*) FROM messages "
      "WHERE qid = ?1 AND state = 0 AND (rank < ?2 OR (rank = ?2 AND seq < ?3)))",
      &status);
  if (where) {
    where->Bind(1, qid).Bind(2, rank).Bind(3, seq);
    if (where->Step()) {
      queue = where->Text(0);
      position = where->Int(1) + 1;
    }
  }
  where.reset();
  std::string detail("message ");
  detail += std::to_string(position);
  detail += " of queue " + queue + " (store row ";
  detail += std::to_string(seq);
  detail += ") is damaged: " + damage;
  auto aside = db_.Prepare("UPDATE messages SET state = 3, owner = 0 WHERE seq = ?", &status);
  if (aside) status = aside->Bind(1, seq).Run();
  aside.reset();
  // Taken off the queue as far as its rates go (a restore brings it back).
  if (status.ok()) {
    auto counted = db_.Prepare("UPDATE queues SET dequeued = dequeued + 1 WHERE qid = ?", &status);
    if (counted) status = counted->Bind(1, qid).Run();
  }
  if (status.ok()) status = tx->Commit();
  detail += status.ok() ? "; set aside, not delivered" : "; not delivered";
  return Fail(MQRC_UNEXPECTED_ERROR, detail);
}

Status SqliteStore::Get(const GetRequest& request) {
  Transaction tx(&db_);
  if (!tx.begun().ok()) return tx.begun();
  Status status = CheckSession(request.fail_if_quiescing);
  if (!status.ok()) return status;
  auto queue = db_.Prepare("SELECT get_inhibited FROM queues WHERE qid = ?", &status);
  if (!queue) return status;
  queue->Bind(1, request.queue_id);
  if (!queue->Step())
    return queue->status().ok() ? Fail(MQRC_Q_DELETED, "queue was deleted") : queue->status();
  bool get_inhibited = queue->Int(0) != 0;
  queue.reset();
  status = CheckGet(get_inhibited);
  if (!status.ok()) return status;

  bool after_cursor = request.mode == GetMode::kBrowseNext && request.cursor->valid;
  std::string sql = CandidateSql(request, after_cursor);
  int64_t now = NowMs();
  int64_t seq = 0, rank = 0;
  bool found = false;
  bool expired_removed = false;
  while (!found) {
    auto candidate = db_.Prepare(sql, &status);
    if (!candidate) return status;
    candidate->Bind(1, request.queue_id);
    if (request.match_msg_id) candidate->BindBlob(2, request.msg_id, sizeof request.msg_id);
    if (request.match_correl_id)
      candidate->BindBlob(3, request.correl_id, sizeof request.correl_id);
    if (after_cursor) candidate->Bind(4, request.cursor->rank).Bind(5, request.cursor->seq);
    if (!candidate->Step()) {
      if (!candidate->status().ok()) return candidate->status();
      break;
    }
    seq = candidate->Int(0);
    rank = candidate->Int(1);
    int64_t expiry_at = candidate->Int(2);
    candidate.reset();
    if (expiry_at == 0 || expiry_at > now) {
      found = true;
      break;
    }
    // Expired messages are removed when a get meets them.
    auto remove = db_.Prepare("DELETE FROM messages WHERE seq = ?", &status);
    if (!remove) return status;
    status = remove->Bind(1, seq).Run();
    if (!status.ok()) return status;
    expired_removed = true;
  }
  if (!found) {
    if (expired_removed) tx.Commit();
    return Fail(MQRC_NO_MSG_AVAILABLE, "no message available");
  }

  auto load = db_.Prepare(
      "SELECT md, body, backout_count, expiry_at, persistent, checksum, msg_id, correl_id "
      "FROM messages WHERE seq = ?",
      &status);
  if (!load) return status;
  load->Bind(1, seq);
  if (!load->Step())
    return load->status().ok() ? Fail(MQRC_UNEXPECTED_ERROR, "message vanished") : load->status();
  StoredMessage message;
  std::string damage = CheckStoredMessage(*load);
  if (!damage.empty()) {
    load.reset();
    return SetAsideDamaged(&tx, request.queue_id, rank, seq, damage);
  }
  std::memcpy(&message.md, load->BlobData(0), sizeof message.md);
  message.body = load->Blob(1);
  message.md.BackoutCount = static_cast<MQLONG>(load->Int(2));
  message.expiry_at_ms = load->Int(3);
  bool persistent = load->Int(4) != 0;
  load.reset();

  if (request.decide(message) == GetDecision::kLeave) {
    if (expired_removed) tx.Commit();
    return Ok();
  }
  bool durable = false;
  if (request.mode != GetMode::kRemove) {
    request.cursor->valid = true;
    request.cursor->rank = rank;
    request.cursor->seq = seq;
  } else if (request.syncpoint) {
    uow_got_queues_.insert(request.queue_id);
    auto take = db_.Prepare("UPDATE messages SET state = 2, owner = ? WHERE seq = ?", &status);
    if (!take) return status;
    status = take->Bind(1, catalog_.connection_id()).Bind(2, seq).Run();
    if (!status.ok()) return status;
  } else {
    auto remove = db_.Prepare("DELETE FROM messages WHERE seq = ?", &status);
    if (!remove) return status;
    status = remove->Bind(1, seq).Run();
    if (!status.ok()) return status;
    durable = persistent;
  }
  status = tx.Commit();
  if (!status.ok()) {
    if (request.mode != GetMode::kRemove) request.cursor->valid = false;
    return status;
  }
  // A persistent message removed outside a unit of work must stay removed
  // after a power failure too.
  if (durable) {
    status = SyncCommitted(&db_);
    if (!status.ok()) return status;
  }
  if (request.mode == GetMode::kRemove && request.syncpoint)
    uow_durable_ = uow_durable_ || persistent;
  return Ok();
}

Status SqliteStore::Commit() { return EndUnitOfWork(true); }

Status SqliteStore::Backout() { return EndUnitOfWork(false); }

// A commit syncs when the unit of work holds a persistent message.  A
// back-out never needs to: after a power failure recovery would back the
// unit of work out again, with the same result.
Status SqliteStore::EndUnitOfWork(bool commit) {
  Transaction tx(&db_, commit && uow_durable_);
  if (!tx.begun().ok()) return tx.begun();
  Status status = CheckSession(false);
  if (!status.ok()) return status;
  bool changed = false;
  status = commit ? CommitOwner(catalog_.connection_id(), UnitOfWorkQueues(), &changed)
                  : BackoutOwner(catalog_.connection_id(), UnitOfWorkQueues(), &changed);
  if (!status.ok()) return status;
  status = tx.Commit();
  if (!status.ok()) return status;
  uow_durable_ = false;
  uow_put_queues_.clear();
  uow_got_queues_.clear();
  if (changed) SignalWaiters();
  return Ok();
}

namespace {

// The columns CheckStoredMessage reads (0..7), then the row's seq and the
// name of its queue (NULL when the queue is gone).
constexpr const char* kSetAsideColumns =
    "m.md, m.body, m.backout_count, m.expiry_at, m.persistent, m.checksum, m.msg_id, "
    "m.correl_id, m.seq, (SELECT name FROM queues q WHERE q.qid = m.qid)";

// A set-aside row read with kSetAsideColumns, as the admin interface shows it.
mqadmin::SetAsideMessage SetAsideFromRow(const Stmt& row) {
  mqadmin::SetAsideMessage message;
  message.id = row.Int(8);
  message.queue = row.IsNull(9) ? "" : row.Text(9);
  message.length = row.BlobSize(1);
  if (row.BlobSize(0) == static_cast<int>(sizeof message.md)) {
    std::memcpy(&message.md, row.BlobData(0), sizeof message.md);
    message.md.BackoutCount = static_cast<MQLONG>(row.Int(2));
  }
  // Only a failed check sets a row aside here, so the reason is that check,
  // as it fails now or as it failed when the row was set aside.
  std::string damage = CheckStoredMessage(row);
  message.intact = damage.empty();
  message.reason = message.intact ? "its bytes failed their check when it was read" : damage;
  return message;
}

}  // namespace

Status SqliteStore::ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) {
  out->clear();
  // Queue id by queue id as the messages hold them (one index seek each,
  // also for an id whose queue is gone), then the set-aside rows of each
  // through the index by (qid, state): the cost is that of the set-aside
  // rows, not of every message stored.
  Status status;
  auto read = db_.Prepare(
      std::string("WITH RECURSIVE ids(qid) AS (SELECT (SELECT min(qid) FROM messages) "
                  "UNION ALL SELECT (SELECT min(qid) FROM messages WHERE qid > ids.qid) "
                  "FROM ids WHERE ids.qid IS NOT NULL) SELECT ") +
          kSetAsideColumns +
          " FROM ids CROSS JOIN messages m INDEXED BY messages_order "
          "WHERE m.qid = ids.qid AND m.state = ? ORDER BY m.seq",
      &status);
  if (!read) return status;
  read->Bind(1, kDamaged);
  while (read->Step()) out->push_back(SetAsideFromRow(*read));
  return read->status();
}

Status SqliteStore::RestoreSetAside(int64_t id) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status;
  auto read = db_.Prepare(std::string("SELECT ") + kSetAsideColumns +
                              " FROM messages m WHERE m.seq = ? AND m.state = ?",
                          &status);
  if (!read) return status;
  read->Bind(1, id).Bind(2, kDamaged);
  if (!read->Step())
    return read->status().ok()
               ? Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id))
               : read->status();
  std::string damage = CheckStoredMessage(*read);
  bool queue_gone = read->IsNull(9);
  read.reset();
  if (queue_gone)
    return Fail(MQRC_UNKNOWN_OBJECT_NAME,
                "the queue of set-aside message " + std::to_string(id) + " is gone");
  if (!damage.empty())
    return Fail(MQRC_UNEXPECTED_ERROR, "set-aside message " + std::to_string(id) +
                                           " is still damaged (" + damage + "); not restored");
  // Back in its old place (rank and seq never changed) and counted as come
  // onto the queue again, since setting it aside counted it as taken off.
  // It never left the queue's stored count, so the maximum depth sees no
  // change; no trigger fires: the message is not a new arrival.
  auto restore = db_.Prepare("UPDATE messages SET state = ? WHERE seq = ?", &status);
  if (!restore) return status;
  status = restore->Bind(1, kCommitted).Bind(2, id).Run();
  restore.reset();
  if (status.ok()) {
    auto counted = db_.Prepare(
        "UPDATE queues SET enqueued = enqueued + 1 WHERE qid = (SELECT qid FROM messages "
        "WHERE seq = ?)",
        &status);
    if (counted) status = counted->Bind(1, id).Run();
  }
  if (status.ok()) status = tx.Commit();
  if (status.ok()) SignalWaiters();
  return status;
}

Status SqliteStore::DiscardSetAside(int64_t id) {
  Transaction tx(&db_, true);
  if (!tx.begun().ok()) return tx.begun();
  // The counting trigger takes it off the queue's stored count; it left the
  // depth and was counted as taken off when it was set aside.
  Status status;
  auto remove = db_.Prepare("DELETE FROM messages WHERE seq = ? AND state = ?", &status);
  if (!remove) return status;
  status = remove->Bind(1, id).Bind(2, kDamaged).Run();
  if (!status.ok()) return status;
  if (db_.Changes() == 0)
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  return tx.Commit();
}

}  // namespace mqi
