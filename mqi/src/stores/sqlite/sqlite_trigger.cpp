// sqlite_trigger.cpp -- trigger messages, put on the initiation queue in the
// same commit that makes a triggered queue's condition true.  This store
// only gathers the facts and stores what core/trigger.h decides.
//
// The trigger work runs inside a savepoint so that a failure leaves the
// application's own changes in the transaction untouched.
#include "core/queue_rules.h"
#include "core/trigger.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_store.h"

namespace mqi {

// Reads the queue's trigger settings, gathers the facts the decision needs, then stores what
// EvaluateTrigger decides. It runs inside the caller's transaction, so trigger messages appear
// only if that commits. Put calls it before its own insert: for a put to an empty queue,
// new_messages is 1 while had_messages is still false.
Status SqliteStore::FireTriggers(int64_t qid, int64_t new_messages) {
  Status status;
  TriggerSettings settings;
  std::string last_problem;  // why the trigger before could not fire, or ""
  {
    auto read = db_.Prepare(
        "SELECT name, trigger_control, trigger_type, initiation_queue, process_name, "
        "trigger_data, trigger_problem FROM queues WHERE qid = ?",
        &status);
    if (!read) return status;
    read->Bind(1, qid);
    if (!read->Step()) return read->status();
    settings.queue_name = read->Text(0);
    settings.control = read->Int(1) != 0;
    settings.type = static_cast<MQLONG>(read->Int(2));
    settings.initiation_queue = read->Text(3);
    settings.process_name = read->Text(4);
    settings.trigger_data = read->Text(5);
    last_problem = read->Text(6);
  }
  TriggerFacts facts;
  facts.new_messages = new_messages;
  // Asked first with only the settings and the number of new messages, so a queue with nothing due
  // costs one read. Returning here or at the second check leaves the recorded trigger_problem as
  // it was.
  if (TriggerDue(settings, facts) == 0) return Ok();
  if (TriggerWatchesQueue(settings)) {
    // Expired messages do not count: they are gone for every reader, even
    // if nobody has removed them yet.
    auto condition = db_.Prepare(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE qid = ?1 AND state IN (0, 2) "
        "AND (expiry_at = 0 OR expiry_at > ?2)), "
        "EXISTS(SELECT 1 FROM handles WHERE qid = ?1 AND input > 0)",
        &status);
    if (!condition) return status;
    condition->Bind(1, qid).Bind(2, NowMs());
    if (!condition->Step()) return condition->status();
    // State 2 is a message taken in a unit of work not yet committed; a back-out may return it, so
    // it still counts. Pending puts (1) and set-aside rows (3) do not.
    facts.had_messages = condition->Int(0) != 0;
    facts.open_for_input = condition->Int(1) != 0;
  }
  if (TriggerDue(settings, facts) == 0) return Ok();

  // An error returned while the savepoint is open makes Put return without committing, and its
  // Transaction then rolls everything back.
  Status savepoint = db_.Exec("SAVEPOINT trigger_message");
  if (!savepoint.ok()) return savepoint;
  int64_t initq = 0;
  {
    auto read = db_.Prepare(
        "SELECT qid, put_inhibited, max_depth - stored FROM queues WHERE name = ?", &status);
    if (!read) return status;
    read->Bind(1, settings.initiation_queue);
    facts.initq_exists = read->Step();
    if (facts.initq_exists) {
      initq = read->Int(0);
      facts.initq_is_queue = initq == qid;
      facts.initq_put_inhibited = read->Int(1) != 0;
      // The stored count includes pending, expired and set-aside rows, so these use up room too:
      // max_depth 100 with 98 stored leaves 2.
      facts.initq_room = read->Int(2);
    }
  }
  mqadmin::ProcessDefinition process;
  {
    auto read = db_.Prepare("SELECT appl_id, env_data, user_data FROM processes WHERE name = ?",
                            &status);
    if (!read) return status;
    read->Bind(1, settings.process_name);
    facts.process_exists = read->Step();
    if (facts.process_exists)
      process = {settings.process_name, read->Text(0), read->Text(1), read->Text(2)};
  }
  TriggerOutcome outcome = EvaluateTrigger(settings, facts);
  if (outcome.count > 0) {
    MQTM tm = MakeTriggerMessage(settings, process);
    for (int64_t i = 0; i < outcome.count && outcome.problem.empty(); ++i) {
      MQMD md = MakeTriggerDescriptor(ccsid());
      // The fixed values store a committed row without an owner, at rank 9 (9 - priority, so
      // priority 0), which never expires and is not persistent.
      auto insert = db_.Prepare(
          "INSERT INTO messages(qid, state, owner, rank, expiry_at, persistent, msg_id, "
          "correl_id, md, body, checksum) VALUES(?, 0, 0, 9, 0, 0, ?, ?, ?, ?, ?)",
          &status);
      if (!insert) return status;
      Status inserted = insert->Bind(1, initq)
                            .BindBlob(2, md.MsgId, sizeof md.MsgId)
                            .BindBlob(3, md.CorrelId, sizeof md.CorrelId)
                            .BindBlob(4, &md, sizeof md)
                            .BindBlob(5, &tm, sizeof tm)
                            .Bind(6, static_cast<int64_t>(MessageChecksum(md, &tm, sizeof tm)))
                            .Run();
      // A failed insert becomes a recorded problem, not an error, so the application's put still
      // succeeds.
      if (!inserted.ok()) outcome.problem = TriggerPutProblem(inserted.detail);
    }
  }
  // All or none: if the third insert fails, the first two go too. ROLLBACK TO keeps the savepoint
  // itself open, so the RELEASE below is needed either way.
  if (!outcome.problem.empty()) db_.Exec("ROLLBACK TO trigger_message");
  if (!outcome.problem.empty() && outcome.problem != last_problem)
    LogTriggerProblem(name_, settings.queue_name, outcome.problem);
  status = db_.Exec("RELEASE trigger_message");
  if (!status.ok()) return status;
  // Written after the release, out of reach of the rollback above. An empty problem clears the old
  // one, so a later recurrence is logged again.
  auto record = db_.Prepare("UPDATE queues SET trigger_problem = ? WHERE qid = ?", &status);
  if (!record) return status;
  return record->Bind(1, outcome.problem).Bind(2, qid).Run();
}

}  // namespace mqi
