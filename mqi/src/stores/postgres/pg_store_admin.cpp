// pg_store_admin.cpp -- queue and process definitions in the PostgreSQL
// store; see pg_store.h.
#include "core/attributes.h"
#include "core/clock.h"
#include "stores/postgres/pg_store.h"

namespace mqi {

namespace {

// Columns 0..12 of every queue query, in QueueAttributes order after name.
constexpr const char* kQueueColumns =
    "name, max_depth, max_msg_length, put_inhibited, get_inhibited, shareable, "
    "default_priority, default_persistence, trigger_control, trigger_type, "
    "initiation_queue, process_name, trigger_data";

// Reads the attribute columns starting at column 1 of row `r`.
mqadmin::QueueAttributes AttributesFromRow(const PgResult& row, int r) {
  // Columns are read by position: index 0 is the name, left to the caller, and 1 to 12 follow
  // kQueueColumns. A column added to that list must be added here at the same place, and it also
  // shifts the indexes ShowQueues uses for what it selects after these (13 onwards).
  mqadmin::QueueAttributes a;
  a.max_depth = static_cast<MQLONG>(row.Int(r, 1));
  a.max_msg_length = static_cast<MQLONG>(row.Int(r, 2));
  a.put_inhibited = row.Int(r, 3) != 0;
  a.get_inhibited = row.Int(r, 4) != 0;
  a.shareable = row.Int(r, 5) != 0;
  a.default_priority = static_cast<MQLONG>(row.Int(r, 6));
  a.default_persistence = static_cast<MQLONG>(row.Int(r, 7));
  a.trigger_control = row.Int(r, 8) != 0;
  a.trigger_type = static_cast<MQLONG>(row.Int(r, 9));
  a.initiation_queue = row.Bytes(r, 10);
  a.process_name = row.Bytes(r, 11);
  a.trigger_data = row.Bytes(r, 12);
  return a;
}

// The parameters $1 (name) .. $13 of a queue row.
PgParams QueueParams(const std::string& name, const mqadmin::QueueAttributes& a) {
  // The order of the calls is what numbers the parameters: the name is $1, max_depth $2 and
  // trigger_data $13. The INSERT of DefineQueue and the UPDATE of AlterQueue both rely on it, so a
  // change here has to be made in both statements. Flags travel as the integers 1 and 0, which
  // AttributesFromRow turns back with a test against 0.
  PgParams p;
  p.Text(name)
      .Int(a.max_depth)
      .Int(a.max_msg_length)
      .Int(a.put_inhibited ? 1 : 0)
      .Int(a.get_inhibited ? 1 : 0)
      .Int(a.shareable ? 1 : 0)
      .Int(a.default_priority)
      .Int(a.default_persistence)
      .Int(a.trigger_control ? 1 : 0)
      .Int(a.trigger_type)
      .Text(a.initiation_queue)
      .Text(a.process_name)
      .Text(a.trigger_data);
  return p;
}

}  // namespace

// One INSERT does both the test for an existing name and the insertion, so two sessions defining
// the same queue at once cannot both succeed.
Status PgStore::DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgResult inserted;
  status = main_.Run(
      "INSERT INTO queues(name, max_depth, max_msg_length, put_inhibited, get_inhibited, "
      "shareable, default_priority, default_persistence, trigger_control, trigger_type, "
      "initiation_queue, process_name, trigger_data) "
      "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
      "ON CONFLICT (name) DO NOTHING RETURNING qid",
      QueueParams(name, attributes), &inserted);
  if (!status.ok()) return Note(status);
  // With ON CONFLICT DO NOTHING a taken name is no server error: RETURNING just yields no row, and
  // the existing queue keeps its attributes.
  if (inserted.rows() == 0) return Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue " + name + " exists");
  return Ok();
}

// Reads the row under a lock, merges the changes in memory and writes every attribute back, all in
// one transaction. Each step runs only while status is still ok, so the first failure falls
// through to the ROLLBACK at the end. No unit of work may be open on main_: BEGIN does not nest in
// PostgreSQL, and the COMMIT or ROLLBACK here would end that one as well.
Status PgStore::AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  status = main_.Exec("BEGIN");
  PgResult row;
  if (status.ok()) {
    PgParams params;
    params.Text(name);
    // FOR UPDATE holds the row until the transaction ends, so another alteration of this queue
    // waits and then starts from the values written here instead of overwriting them with older
    // ones.
    status = main_.Run(
        std::string("SELECT ") + kQueueColumns + " FROM queues WHERE name = $1 FOR UPDATE",
        std::move(params), &row);
  }
  if (status.ok() && row.rows() == 0) status = Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  mqadmin::QueueAttributes attributes;
  int64_t was_max_depth = 0;
  if (status.ok()) {
    attributes = AttributesFromRow(row, 0);
    // Kept before the changes are applied, since they overwrite max_depth in the same struct.
    was_max_depth = attributes.max_depth;
    ApplyQueueChanges(changes, &attributes);
    // The check comes after the merge, so it sees the new values together with those left as they
    // were.
    status = CheckQueueAttributes(attributes);
  }
  // A lower maximum holds for the places sessions keep standing too: they
  // go, and a unit of work counting on one backs out at its commit.
  if (status.ok() && attributes.max_depth < was_max_depth) {
    // Going from 5000 to 100 removes the standing places of every session for this queue; going
    // from 100 to 5000, or leaving the maximum alone, skips this step.
    PgParams params;
    params.Text(name).Int(kPgStandingPlace);
    status = main_.Run(
        "DELETE FROM inflight WHERE qid = (SELECT qid FROM queues WHERE name = $1) AND got = 0 "
        "AND seq = $2",
        std::move(params));
  }
  if (status.ok())
    status = main_.Run(
        "UPDATE queues SET max_depth = $2, max_msg_length = $3, put_inhibited = $4, "
        "get_inhibited = $5, shareable = $6, default_priority = $7, default_persistence = $8, "
        "trigger_control = $9, trigger_type = $10, initiation_queue = $11, process_name = $12, "
        "trigger_data = $13, trigger_problem = '' WHERE name = $1",
        QueueParams(name, attributes));
  // A queue that allows gets again may satisfy a waiting get.
  if (status.ok()) status = Notify(&main_);
  // The wake-up sent above takes effect with this commit, so a woken get finds the new attributes,
  // and a rollback wakes nobody.
  if (status.ok()) status = main_.Exec("COMMIT");
  // The result of the ROLLBACK is dropped so that the caller gets the first failure. On a broken
  // connection there is nothing to send it on.
  if (!status.ok() && !main_.broken()) main_.Exec("ROLLBACK");
  return Note(status);
}

Status PgStore::DeleteQueue(const std::string& name) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  bool found = false;
  // Done before the handles are counted, as a handle left by a session that is gone would make the
  // queue look open.
  status = ForgetDeadSessions(&main_, &found);
  if (status.ok()) status = main_.Exec("BEGIN");
  PgResult row;
  if (status.ok()) {
    PgParams params;
    // The query below gives the qid in column 0, what still fills the queue in column 1 and its
    // open handles in column 2. With 3 messages, 1 set aside and 2 puts in flight, column 1 is 6.
    // Expired messages count too, so a queue that ShowQueues reports at depth 0 may still be
    // refused as not empty.
    params.Text(name).Int(kPgStandingPlace);
    // Standing places are no puts: the sessions holding them find them gone.
    status = main_.Run(
        "SELECT qid, (SELECT count(*) FROM messages m WHERE m.qid IN (q.qid, -q.qid)) + "
        "(SELECT count(*) FROM inflight i WHERE i.qid = q.qid AND i.got = 0 AND i.seq <> $2), "
        "(SELECT count(*) FROM handles h WHERE h.qid = q.qid) FROM queues q WHERE name = $1 "
        "FOR UPDATE",
        std::move(params), &row);
  }
  if (status.ok() && row.rows() == 0) status = Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  // Tested before the contents, so a queue that is both open and filled is reported as in use.
  if (status.ok() && row.Int(0, 2) > 0)
    status = Fail(MQRC_OBJECT_IN_USE, "queue " + name + " is open");
  // Set-aside messages (under -qid) count, as on the local stores: each
  // waits for an operator to restore or discard it.
  if (status.ok() && row.Int(0, 1) > 0)
    status = Fail(MQRC_Q_NOT_EMPTY, "queue " + name + " is not empty");
  if (status.ok()) {
    PgParams params;
    // The qid comes from the row locked above. The two WITH deletes run although nothing reads
    // from them: PostgreSQL carries out data-modifying WITH parts in any case.
    params.Int(row.Int(0, 0)).Int(kPgStandingPlace);
    status = main_.Run(
        "WITH d AS (DELETE FROM depth WHERE qid = $1), "
        "s AS (DELETE FROM inflight WHERE qid = $1 AND got = 0 AND seq = $2) "
        "DELETE FROM queues WHERE qid = $1",
        std::move(params));
  }
  if (status.ok()) status = main_.Exec("COMMIT");
  if (!status.ok() && !main_.broken()) main_.Exec("ROLLBACK");
  return Note(status);
}

Status PgStore::ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  // Open counts are only right once dead sessions are forgotten.
  bool found = false;
  status = ForgetDeadSessions(&main_, &found);
  if (!status.ok()) return Note(status);
  // A message got inside a unit of work is still a row (locked by its
  // getter) and counts in the depth, as it would come back on back-out.
  std::string sql = std::string("SELECT ") + kQueueColumns +
                    ", trigger_problem,"
                    " (SELECT count(*) FROM messages m WHERE m.qid = q.qid"
                    "    AND (m.expiry_at = 0 OR m.expiry_at > $1)),"
                    " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.input > 0),"
                    " (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.output > 0),"
                    " (SELECT count(*) FROM inflight i JOIN sessions s ON s.id = i.session"
                    "    WHERE i.qid = q.qid AND i.seq <> $3 AND i.got <> $4),"
                    " (SELECT COALESCE(sum(enqueued), 0)::bigint FROM depth d WHERE d.qid = q.qid),"
                    " (SELECT COALESCE(sum(dequeued), 0)::bigint FROM depth d WHERE d.qid = q.qid)"
                    " FROM queues q";
  // Both forms mention $2, so the same four parameters fit either statement; for an empty name the
  // condition is simply true for each row.
  sql += name.empty() ? " WHERE $2 = ''" : " WHERE name = $2";
  sql += " ORDER BY name";
  PgParams params;
  // $1 is the present time, against which expiry_at is compared (0 there means no expiry). $3 and
  // $4 keep standing places and waiting gets out of the uncommitted count.
  params.Int(NowMs()).Text(name).Int(kPgStandingPlace).Int(kPgWaiting);
  PgResult rows;
  status = main_.Run(sql, std::move(params), &rows);
  if (!status.ok()) return Note(status);
  // Cleared only once the query has succeeded, so a failure leaves the caller's list as it was.
  out->clear();
  for (int r = 0; r < rows.rows(); ++r) {
    mqadmin::QueueInfo info;
    info.name = rows.Bytes(r, 0);
    info.attributes = AttributesFromRow(rows, r);
    info.trigger_problem = rows.Bytes(r, 13);
    // Columns from 14 on follow the subqueries in the order written: depth, input opens, output
    // opens, uncommitted, enqueued, dequeued. The fields are filled in another order, so match
    // them by index.
    info.depth = rows.Int(r, 14);
    info.uncommitted = rows.Int(r, 17);
    info.enqueued = rows.Int(r, 18);
    info.dequeued = rows.Int(r, 19);
    info.open_input = static_cast<int32_t>(rows.Int(r, 15));
    info.open_output = static_cast<int32_t>(rows.Int(r, 16));
    out->push_back(std::move(info));
  }
  // Finding nothing is a failure only for a given name; listing all queues when there are none
  // gives Ok and an empty list.
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + name);
  return Ok();
}

Status PgStore::DefineProcess(const mqadmin::ProcessDefinition& process) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgParams params;
  params.Text(process.name).Text(process.appl_id).Text(process.env_data).Text(process.user_data);
  PgResult inserted;
  status = main_.Run(
      "INSERT INTO processes(name, appl_id, env_data, user_data) VALUES($1, $2, $3, $4) "
      "ON CONFLICT (name) DO NOTHING RETURNING name",
      std::move(params), &inserted);
  if (!status.ok()) return Note(status);
  // No row returned means the name was taken and the stored definition is unchanged.
  if (inserted.rows() == 0)
    return Fail(MQRC_OBJECT_ALREADY_EXISTS, "process " + process.name + " exists");
  return Ok();
}

Status PgStore::AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  // Same shape as AlterQueue, with the same need for no open unit of work on main_: lock the row,
  // merge, check, write back.
  status = main_.Exec("BEGIN");
  PgResult row;
  if (status.ok()) {
    PgParams params;
    params.Text(name);
    status = main_.Run(
        "SELECT appl_id, env_data, user_data FROM processes WHERE name = $1 FOR UPDATE",
        std::move(params), &row);
  }
  if (status.ok() && row.rows() == 0) status = Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  mqadmin::ProcessDefinition process;
  if (status.ok()) {
    // Filled by position, name first. The name comes from the argument because the query does not
    // select it, so its column 0 is appl_id.
    process = {name, row.Bytes(0, 0), row.Bytes(0, 1), row.Bytes(0, 2)};
    ApplyProcessChanges(changes, &process);
    status = CheckProcess(process);
  }
  if (status.ok()) {
    PgParams params;
    // Here the name goes last, as $4, unlike in QueueParams where it is $1.
    params.Text(process.appl_id).Text(process.env_data).Text(process.user_data).Text(name);
    status = main_.Run(
        "UPDATE processes SET appl_id = $1, env_data = $2, user_data = $3 WHERE name = $4",
        std::move(params));
  }
  if (status.ok()) status = main_.Exec("COMMIT");
  if (!status.ok() && !main_.broken()) main_.Exec("ROLLBACK");
  return Note(status);
}

Status PgStore::DeleteProcess(const std::string& name) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgParams params;
  params.Text(name);
  PgResult removed;
  status = main_.Run("DELETE FROM processes WHERE name = $1 RETURNING name", std::move(params),
                     &removed);
  if (!status.ok()) return Note(status);
  // RETURNING gives a row for a process that was removed, so an empty result means there was none
  // of that name.
  if (removed.rows() == 0) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return Ok();
}

Status PgStore::ShowProcesses(const std::string& name,
                              std::vector<mqadmin::ProcessDefinition>* out) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgParams params;
  params.Text(name);
  PgResult rows;
  // An empty $1 makes the first condition true for every row and lists all processes.
  status = main_.Run(
      "SELECT name, appl_id, env_data, user_data FROM processes "
      "WHERE $1 = '' OR name = $1 ORDER BY name",
      std::move(params), &rows);
  if (!status.ok()) return Note(status);
  out->clear();
  // Built by position, so the SELECT list has to keep the field order of ProcessDefinition.
  for (int r = 0; r < rows.rows(); ++r)
    out->push_back({rows.Bytes(r, 0), rows.Bytes(r, 1), rows.Bytes(r, 2), rows.Bytes(r, 3)});
  if (!name.empty() && out->empty()) return Fail(MQRC_UNKNOWN_OBJECT_NAME, "no process " + name);
  return Ok();
}

}  // namespace mqi
