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
#include "core/clock.h"
#include "core/queue_rules.h"
#include "core/trigger.h"
#include "stores/postgres/pg_store.h"

namespace mqi {

Status PgStore::FireTriggers(PgConn* conn, int64_t qid, int64_t new_messages,
                             const std::vector<int64_t>& own_puts) {
  if (new_messages <= 0) return Ok();
  PgResult row;
  {
    PgParams params;
    params.Int(qid);
    Status status = conn->Run(
        "SELECT name, trigger_control, trigger_type, initiation_queue, process_name, "
        "trigger_data FROM queues WHERE qid = $1",
        std::move(params), &row);
    if (!status.ok()) return status;
  }
  if (row.rows() == 0) return Ok();
  TriggerSettings settings;
  settings.queue_name = row.Bytes(0, 0);
  settings.control = row.Int(0, 1) != 0;
  settings.type = static_cast<MQLONG>(row.Int(0, 2));
  settings.initiation_queue = row.Bytes(0, 3);
  settings.process_name = row.Bytes(0, 4);
  settings.trigger_data = row.Bytes(0, 5);
  TriggerFacts facts;
  facts.new_messages = new_messages;
  if (TriggerDue(settings, facts) == 0) return Ok();

  PgParams lock;
  lock.Int(qid);
  Status status = conn->Run("SELECT 1 FROM queues WHERE qid = $1 FOR NO KEY UPDATE",
                            std::move(lock));
  if (!status.ok()) return status;
  if (TriggerWatchesQueue(settings)) {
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
    facts.had_messages = condition.Int(0, 0) != 0;
    facts.open_for_input = condition.Int(0, 1) != 0;
  }
  if (TriggerDue(settings, facts) == 0) return Ok();

  status = conn->Exec("SAVEPOINT trigger_message");
  if (!status.ok()) return status;
  int64_t initq = 0;
  {
    PgParams params;
    params.Text(settings.initiation_queue);
    PgResult found;
    status = conn->Run(
        "SELECT qid, put_inhibited, max_depth - (SELECT COALESCE(sum(n), 0)::bigint FROM depth d "
        "WHERE d.qid = q.qid) FROM queues q WHERE name = $1",
        std::move(params), &found);
    if (!status.ok()) {
      facts.initq_unread = status.detail;
    } else if (found.rows() > 0) {
      facts.initq_exists = true;
      initq = found.Int(0, 0);
      facts.initq_is_queue = initq == qid;
      facts.initq_put_inhibited = found.Int(0, 1) != 0;
      facts.initq_room = found.Int(0, 2);
    }
  }
  mqadmin::ProcessDefinition process;
  // After a failed statement the transaction takes no other until the
  // rollback to the savepoint; the initiation queue's failure decides.
  if (facts.initq_unread.empty()) {
    PgParams params;
    params.Text(settings.process_name);
    PgResult found;
    status = conn->Run("SELECT appl_id, env_data, user_data FROM processes WHERE name = $1",
                       std::move(params), &found);
    if (!status.ok()) {
      facts.process_unread = status.detail;
    } else if (found.rows() > 0) {
      facts.process_exists = true;
      process = {settings.process_name, found.Bytes(0, 0), found.Bytes(0, 1), found.Bytes(0, 2)};
    }
  }
  TriggerOutcome outcome = EvaluateTrigger(settings, facts);
  if (outcome.count > 0) {
    MQTM tm = MakeTriggerMessage(settings, process);
    for (int64_t i = 0; i < outcome.count && outcome.problem.empty(); ++i) {
      MQMD md = MakeTriggerDescriptor(record_.ccsid);
      PgParams params;
      params.Int(initq)
          .Bytes(md.MsgId, sizeof md.MsgId)
          .Bytes(md.CorrelId, sizeof md.CorrelId)
          .Bytes(&md, sizeof md)
          .Bytes(&tm, sizeof tm)
          .Int(MessageChecksum(md, &tm, sizeof tm));
      Status inserted = conn->Run(
          "INSERT INTO messages(qid, rank, expiry_at, persistent, msg_id, correl_id, md, body, "
          "crc) "
          "VALUES($1, 9, 0, 0, $2, $3, $4, $5, $6)",
          std::move(params));
      if (!inserted.ok()) outcome.problem = TriggerPutProblem(inserted.detail);
    }
    // The initiation queue's depth row of this session: taken only inside
    // the commit, so it is never held between calls.
    if (outcome.problem.empty()) {
      Status counted = AddDepth(conn, {{initq, {outcome.count, outcome.count, 0}}});
      if (counted.ok()) counted = Notify(conn);
      if (!counted.ok()) outcome.problem = "trigger message not counted: " + counted.detail;
    }
  }
  const std::string& problem = outcome.problem;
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
    LogTriggerProblem(name_, settings.queue_name, problem);
  return status;
}

}  // namespace mqi
