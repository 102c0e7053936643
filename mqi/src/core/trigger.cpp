// trigger.cpp -- trigger decisions and trigger messages; see trigger.h.
#include "core/trigger.h"

#include <cstring>

#include "calls/context.h"
#include "calls/message_ids.h"
#include "core/error_log.h"
#include "core/names.h"

namespace mqi {

// Decides whether newly arrived messages call for trigger messages, and builds those messages.
// TriggerDue gives the number wanted from the settings and the facts; EvaluateTrigger then turns
// that number into either a count to put or a problem text. The putting itself is not done here:
// MakeTriggerMessage and MakeTriggerDescriptor only supply the body and the descriptor.
bool TriggerWatchesQueue(const TriggerSettings& settings) { return settings.type == MQTT_FIRST; }

int64_t TriggerDue(const TriggerSettings& settings, const TriggerFacts& facts) {
  if (!settings.control || facts.new_messages <= 0) return 0;
  // Three new messages make three trigger messages due here, but at most one for MQTT_FIRST, and
  // that only if the queue was empty before and nobody has it open for input.
  if (settings.type == MQTT_EVERY) return facts.new_messages;
  if (settings.type != MQTT_FIRST) return 0;
  // Expired messages do not count as held (the store leaves them out):
  // they are gone for every reader, even if nobody has removed them yet.
  if (facts.had_messages || facts.open_for_input) return 0;
  return 1;
}

TriggerOutcome EvaluateTrigger(const TriggerSettings& settings, const TriggerFacts& facts) {
  TriggerOutcome outcome;
  int64_t count = TriggerDue(settings, facts);
  if (count == 0) return outcome;
  outcome.due = true;
  const std::string initq = "initiation queue '" + settings.initiation_queue + "'";
  // The first matching problem is the one reported, so read failures are tested ahead of the
  // existence flags that depend on the same read. Room is all or nothing: with 3 due and space for
  // 2, the outcome is a problem and no partial count.
  if (!facts.initq_unread.empty())
    outcome.problem = "initiation queue not read: " + facts.initq_unread;
  else if (!facts.initq_exists) outcome.problem = initq + " does not exist";
  else if (facts.initq_is_queue) outcome.problem = "the queue is its own initiation queue";
  else if (facts.initq_put_inhibited) outcome.problem = initq + " is put-inhibited";
  else if (facts.initq_room < count) outcome.problem = initq + " is full";
  else if (!facts.process_unread.empty())
    outcome.problem = "process not read: " + facts.process_unread;
  else if (!facts.process_exists)
    outcome.problem = "process '" + settings.process_name + "' does not exist";
  else outcome.count = count;
  return outcome;
}

std::string TriggerPutProblem(const std::string& detail) {
  return "trigger message not put: " + detail;
}

MQTM MakeTriggerMessage(const TriggerSettings& settings,
                        const mqadmin::ProcessDefinition& process) {
  MQTM tm = MQTM_DEFAULT;
  FillField(tm.QName, sizeof tm.QName, settings.queue_name);
  FillField(tm.ProcessName, sizeof tm.ProcessName, settings.process_name);
  FillField(tm.TriggerData, sizeof tm.TriggerData, settings.trigger_data);
  tm.ApplType = MQAT_UNIX;
  FillField(tm.ApplId, sizeof tm.ApplId, process.appl_id);
  FillField(tm.EnvData, sizeof tm.EnvData, process.env_data);
  FillField(tm.UserData, sizeof tm.UserData, process.user_data);
  return tm;
}

MQMD MakeTriggerDescriptor(MQLONG ccsid) {
  MQMD md = MQMD_DEFAULT;
  // Copies exactly the field's length, since Format is a fixed-width field and needs no
  // terminator.
  std::memcpy(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH);
  md.Priority = 0;
  md.Persistence = MQPER_NOT_PERSISTENT;
  md.CodedCharSetId = ccsid;
  // Each call draws a fresh message id, so when several trigger messages are due, build a
  // descriptor for each rather than reusing one.
  NewMessageId(md.MsgId);
  SetDefaultIdentity(&md);
  SetDefaultOrigin(&md);
  return md;
}

void LogTriggerProblem(const std::string& qmgr, const std::string& queue_name,
                       const std::string& problem) {
  RecordError(qmgr, "trigger message for queue " + queue_name + " not put: " + problem);
}

}  // namespace mqi
