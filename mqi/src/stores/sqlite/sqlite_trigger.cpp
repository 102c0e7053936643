// sqlite_trigger.cpp -- trigger messages, put on the initiation queue in the
// same commit that makes a triggered queue's condition true.
//
// A trigger that cannot fire (no initiation queue, no process, a full
// initiation queue) never fails the application's commit: the reason is
// recorded in the queue's trigger_problem for the administrator instead.
// The trigger work runs inside a savepoint so that a failure leaves the
// application's own changes in the transaction untouched.
#include <cstring>

#include "calls/context.h"
#include "core/error_log.h"
#include "calls/message_ids.h"
#include "core/names.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_store.h"

namespace mqi {

namespace {

// The queue's trigger settings as stored.
struct TriggerSettings {
  std::string queue_name;
  bool control = false;
  MQLONG type = MQTT_NONE;
  std::string initiation_queue;
  std::string process_name;
  std::string trigger_data;
  std::string last_problem;  // why the trigger before could not fire, or ""
};

// The trigger message for `settings` and `process` (appl id, env, user).
MQTM BuildTriggerMessage(const TriggerSettings& settings, const std::string& appl_id,
                         const std::string& env_data, const std::string& user_data) {
  MQTM tm = MQTM_DEFAULT;
  FillField(tm.QName, sizeof tm.QName, settings.queue_name);
  FillField(tm.ProcessName, sizeof tm.ProcessName, settings.process_name);
  FillField(tm.TriggerData, sizeof tm.TriggerData, settings.trigger_data);
  tm.ApplType = MQAT_UNIX;
  FillField(tm.ApplId, sizeof tm.ApplId, appl_id);
  FillField(tm.EnvData, sizeof tm.EnvData, env_data);
  FillField(tm.UserData, sizeof tm.UserData, user_data);
  return tm;
}

}  // namespace

Status SqliteStore::FireTriggers(int64_t qid, int64_t new_messages) {
  Status status;
  TriggerSettings settings;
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
    settings.last_problem = read->Text(6);
  }
  if (!settings.control || settings.type == MQTT_NONE || new_messages <= 0) return Ok();

  int64_t count = new_messages;
  if (settings.type == MQTT_FIRST) {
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
    bool had_messages = condition->Int(0) != 0;
    bool open_for_input = condition->Int(1) != 0;
    if (had_messages || open_for_input) return Ok();
    count = 1;
  }

  std::string problem;
  Status savepoint = db_.Exec("SAVEPOINT trigger_message");
  if (!savepoint.ok()) return savepoint;
  int64_t initq = 0;
  {
    auto read = db_.Prepare(
        "SELECT qid, put_inhibited, max_depth - stored FROM queues WHERE name = ?", &status);
    if (!read) return status;
    read->Bind(1, settings.initiation_queue);
    if (!read->Step()) {
      problem = "initiation queue '" + settings.initiation_queue + "' does not exist";
    } else if (read->Int(0) == qid) {
      problem = "the queue is its own initiation queue";
    } else if (read->Int(1) != 0) {
      problem = "initiation queue '" + settings.initiation_queue + "' is put-inhibited";
    } else if (read->Int(2) < count) {
      problem = "initiation queue '" + settings.initiation_queue + "' is full";
    } else {
      initq = read->Int(0);
    }
  }
  std::string appl_id, env_data, user_data;
  if (problem.empty()) {
    auto read = db_.Prepare("SELECT appl_id, env_data, user_data FROM processes WHERE name = ?",
                            &status);
    if (!read) return status;
    read->Bind(1, settings.process_name);
    if (!read->Step()) {
      problem = "process '" + settings.process_name + "' does not exist";
    } else {
      appl_id = read->Text(0);
      env_data = read->Text(1);
      user_data = read->Text(2);
    }
  }
  if (problem.empty()) {
    MQTM tm = BuildTriggerMessage(settings, appl_id, env_data, user_data);
    for (int64_t i = 0; i < count && problem.empty(); ++i) {
      MQMD md = MQMD_DEFAULT;
      std::memcpy(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH);
      md.Priority = 0;
      md.Persistence = MQPER_NOT_PERSISTENT;
      md.CodedCharSetId = ccsid();
      NewMessageId(md.MsgId);
      SetDefaultIdentity(&md);
      SetDefaultOrigin(&md);
      auto insert = db_.Prepare(
          "INSERT INTO messages(qid, state, owner, rank, expiry_at, persistent, msg_id, "
          "correl_id, md, body, checksum) VALUES(?, 0, 0, 9, 0, 0, ?, ?, ?, ?, ?)",
          &status);
      if (!insert) return status;
      Status inserted = insert->Bind(1, initq).BindBlob(2, md.MsgId, sizeof md.MsgId)
                            .BindBlob(3, md.CorrelId, sizeof md.CorrelId)
                            .BindBlob(4, &md, sizeof md).BindBlob(5, &tm, sizeof tm)
                            .Bind(6, static_cast<int64_t>(MessageChecksum(&md, &tm, sizeof tm)))
                            .Run();
      if (!inserted.ok()) problem = "trigger message not put: " + inserted.detail;
    }
  }
  if (!problem.empty()) db_.Exec("ROLLBACK TO trigger_message");
  // Logged when the problem starts or changes, not for every message that
  // meets it again.
  if (!problem.empty() && problem != settings.last_problem)
    RecordError(name_, "trigger message for queue " + settings.queue_name +
                           " not put: " + problem);
  status = db_.Exec("RELEASE trigger_message");
  if (!status.ok()) return status;
  auto record = db_.Prepare("UPDATE queues SET trigger_problem = ? WHERE qid = ?", &status);
  if (!record) return status;
  return record->Bind(1, problem).Bind(2, qid).Run();
}

}  // namespace mqi
