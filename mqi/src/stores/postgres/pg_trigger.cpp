// pg_trigger.cpp -- trigger messages, put on the initiation queue in the
// same transaction that makes a triggered queue's condition true.
//
// A trigger that cannot fire (no initiation queue, no process, a full
// initiation queue) never fails the application's commit: the reason is
// recorded in the queue's trigger_problem for the administrator instead.
// The trigger work runs inside a savepoint so that a failure leaves the
// application's own changes in the transaction untouched.  Commits to one
// triggered queue take turns (the queue's row lock until the commit ends,
// which only roles granted the schema's tables can take), so
// sessions on different hosts never both see the queue empty and both
// fire a first-message trigger.
#include <cstring>

#include "core/clock.h"
#include "calls/context.h"
#include "core/error_log.h"
#include "calls/message_ids.h"
#include "core/names.h"
#include "stores/postgres/pg_store.h"

namespace mqi {

namespace {

// The trigger message for the queue `queue` and its process.
MQTM BuildTriggerMessage(const std::string& queue, const std::string& process,
                         const std::string& trigger_data, const std::string& appl_id,
                         const std::string& env_data, const std::string& user_data) {
  MQTM tm = MQTM_DEFAULT;
  FillField(tm.QName, sizeof tm.QName, queue);
  FillField(tm.ProcessName, sizeof tm.ProcessName, process);
  FillField(tm.TriggerData, sizeof tm.TriggerData, trigger_data);
  tm.ApplType = MQAT_UNIX;
  FillField(tm.ApplId, sizeof tm.ApplId, appl_id);
  FillField(tm.EnvData, sizeof tm.EnvData, env_data);
  FillField(tm.UserData, sizeof tm.UserData, user_data);
  return tm;
}

}  // namespace

Status PgStore::FireTriggers(PgConn* conn, int64_t qid, int64_t new_messages,
                             const std::vector<int64_t>& own_puts) {
  if (new_messages <= 0) return Ok();
  PgResult settings;
  {
    PgParams params;
    params.Int(qid);
    Status status = conn->Run(
        "SELECT name, trigger_control, trigger_type, initiation_queue, process_name, "
        "trigger_data FROM queues WHERE qid = $1",
        std::move(params), &settings);
    if (!status.ok()) return status;
  }
  if (settings.rows() == 0) return Ok();
  std::string queue_name = settings.Bytes(0, 0);
  bool control = settings.Int(0, 1) != 0;
  MQLONG type = static_cast<MQLONG>(settings.Int(0, 2));
  std::string initiation_queue = settings.Bytes(0, 3);
  std::string process_name = settings.Bytes(0, 4);
  std::string trigger_data = settings.Bytes(0, 5);
  if (!control || type == MQTT_NONE) return Ok();

  PgParams lock;
  lock.Int(qid);
  Status status = conn->Run("SELECT 1 FROM queues WHERE qid = $1 FOR NO KEY UPDATE", std::move(lock));
  if (!status.ok()) return status;
  int64_t count = new_messages;
  if (type == MQTT_FIRST) {
    // Expired messages do not count: they are gone for every reader, even
    // if nobody has removed them yet.
    PgParams params;
    params.Int(qid).Int(NowMs()).IntArray(own_puts);
    PgResult condition;
    status = conn->Run(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE qid = $1 AND seq <> ALL($3::bigint[]) "
        "AND (expiry_at = 0 OR expiry_at > $2)), "
        "EXISTS(SELECT 1 FROM handles WHERE qid = $1 AND input > 0)",
        std::move(params), &condition);
    if (!status.ok()) return status;
    if (condition.Int(0, 0) != 0 || condition.Int(0, 1) != 0) return Ok();
    count = 1;
  }

  std::string problem;
  status = conn->Exec("SAVEPOINT trigger_message");
  if (!status.ok()) return status;
  int64_t initq = 0;
  {
    PgParams params;
    params.Text(initiation_queue);
    PgResult row;
    status = conn->Run(
        "SELECT qid, put_inhibited, max_depth - (SELECT COALESCE(sum(n), 0)::bigint FROM depth d "
        "WHERE d.qid = q.qid) FROM queues q WHERE name = $1",
        std::move(params), &row);
    if (!status.ok()) {
      problem = "initiation queue not read: " + status.detail;
    } else if (row.rows() == 0) {
      problem = "initiation queue '" + initiation_queue + "' does not exist";
    } else if (row.Int(0, 0) == qid) {
      problem = "the queue is its own initiation queue";
    } else if (row.Int(0, 1) != 0) {
      problem = "initiation queue '" + initiation_queue + "' is put-inhibited";
    } else if (row.Int(0, 2) < count) {
      problem = "initiation queue '" + initiation_queue + "' is full";
    } else {
      initq = row.Int(0, 0);
    }
  }
  std::string appl_id, env_data, user_data;
  if (problem.empty()) {
    PgParams params;
    params.Text(process_name);
    PgResult row;
    status = conn->Run("SELECT appl_id, env_data, user_data FROM processes WHERE name = $1",
                       std::move(params), &row);
    if (!status.ok()) {
      problem = "process not read: " + status.detail;
    } else if (row.rows() == 0) {
      problem = "process '" + process_name + "' does not exist";
    } else {
      appl_id = row.Bytes(0, 0);
      env_data = row.Bytes(0, 1);
      user_data = row.Bytes(0, 2);
    }
  }
  if (problem.empty()) {
    MQTM tm = BuildTriggerMessage(queue_name, process_name, trigger_data, appl_id, env_data,
                                  user_data);
    for (int64_t i = 0; i < count && problem.empty(); ++i) {
      MQMD md = MQMD_DEFAULT;
      std::memcpy(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH);
      md.Priority = 0;
      md.Persistence = MQPER_NOT_PERSISTENT;
      md.CodedCharSetId = record_.ccsid;
      NewMessageId(md.MsgId);
      SetDefaultIdentity(&md);
      SetDefaultOrigin(&md);
      PgParams params;
      std::string body(reinterpret_cast<const char*>(&tm), sizeof tm);
      params.Int(initq).Bytes(md.MsgId, sizeof md.MsgId).Bytes(md.CorrelId, sizeof md.CorrelId)
          .Bytes(&md, sizeof md).Bytes(body.data(), body.size()).Int(MessageCrc(md, body));
      Status inserted = conn->Run(
          "INSERT INTO messages(qid, rank, expiry_at, persistent, msg_id, correl_id, md, body, crc) "
          "VALUES($1, 9, 0, 0, $2, $3, $4, $5, $6)",
          std::move(params));
      if (!inserted.ok()) problem = "trigger message not put: " + inserted.detail;
    }
    // The initiation queue's depth row of this session: taken only inside
    // the commit, so it is never held between calls.
    if (problem.empty()) {
      Status counted = AddDepth(conn, {{initq, {count, count, 0}}});
      if (counted.ok()) counted = Notify(conn);
      if (!counted.ok()) problem = "trigger message not counted: " + counted.detail;
    }
  }
  if (!problem.empty()) {
    status = conn->Exec("ROLLBACK TO SAVEPOINT trigger_message");
    if (!status.ok()) return status;
  }
  status = conn->Exec("RELEASE SAVEPOINT trigger_message");
  if (!status.ok()) return status;
  PgParams record;
  record.Text(problem).Int(qid);
  PgResult changed;
  status = conn->Run(
      "UPDATE queues SET trigger_problem = $1 WHERE qid = $2 AND trigger_problem <> $1 "
      "RETURNING qid",
      std::move(record), &changed);
  // Logged when the problem starts or changes, not for every message that
  // meets it again.
  if (status.ok() && changed.rows() > 0 && !problem.empty())
    RecordError(name_, "trigger message for queue " + queue_name + " not put: " + problem);
  return status;
}

}  // namespace mqi
