// trigger.h -- when a triggered queue calls for trigger messages, and what
// they say.  Every store decides it here, over facts it gathers itself, so
// that all of them fire on the same commits and record the same problems.
//
// A trigger that cannot fire (no initiation queue, no process, a full
// initiation queue) never fails the application's call: its reason goes to
// the queue's trigger problem for the administrator instead.
#ifndef MQI_SRC_CORE_TRIGGER_H
#define MQI_SRC_CORE_TRIGGER_H

#include <cstdint>
#include <string>

#include "mqi.h"
#include "mqi_admin.h"

namespace mqi {

// The triggered queue's trigger attributes, as the store keeps them.
struct TriggerSettings {
  std::string queue_name;
  bool control = false;
  MQLONG type = MQTT_NONE;
  std::string initiation_queue;
  std::string process_name;
  std::string trigger_data;
};

// What a store found when a commit makes `new_messages` messages available
// on the triggered queue.  A store may stop gathering once an earlier fact
// already decides (see EvaluateTrigger for the order).
struct TriggerFacts {
  int64_t new_messages = 0;
  // Read for a first-message trigger only (TriggerWatchesQueue).
  bool had_messages = false;    // an unexpired message other than the new ones was there
  bool open_for_input = false;  // a handle has the queue open for input
  // The initiation queue named by the settings.
  std::string initq_unread;  // why it could not be read, or ""
  bool initq_exists = false;
  bool initq_is_queue = false;  // it is the triggered queue itself
  bool initq_put_inhibited = false;
  int64_t initq_room = 0;  // its maximum depth less what it stores
  // The process named by the settings.
  std::string process_unread;  // why it could not be read, or ""
  bool process_exists = false;
};

struct TriggerOutcome {
  // The condition holds: the queue's trigger problem becomes `problem`
  // (cleared when empty).  When false nothing is recorded or put.
  bool due = false;
  int64_t count = 0;    // trigger messages to put: 0 unless due and no problem
  std::string problem;  // why they cannot be put, or ""
};

// Whether the condition depends on what the queue held before
// (TriggerFacts::had_messages, open_for_input): true for a first-message
// trigger.  A store reads those facts only then.
bool TriggerWatchesQueue(const TriggerSettings& settings);

// How many trigger messages the condition calls for, from the settings,
// new_messages, had_messages and open_for_input alone: 0 when none (trigger
// control off, type none, nothing new, or a first-message trigger on a
// queue that held messages or is open for input), 1 for a first-message
// trigger, new_messages for an every-message trigger.  Asked before the
// queue's facts are gathered (had_messages and open_for_input false), 0 says
// that no trigger can be due whatever they are.  A store gathers the
// initiation queue and process facts only once this is not 0.
int64_t TriggerDue(const TriggerSettings& settings, const TriggerFacts& facts);

// The whole decision.  Problems in this order, the first that applies:
// the initiation queue not read, missing, the queue itself, put-inhibited,
// without room for every trigger message; the process not read, missing.
TriggerOutcome EvaluateTrigger(const TriggerSettings& settings, const TriggerFacts& facts);

// The problem recorded when the store failed to store a trigger message the
// decision called for (`detail` says why).
std::string TriggerPutProblem(const std::string& detail);

// The trigger message for `settings`, naming `process`'s application.
MQTM MakeTriggerMessage(const TriggerSettings& settings, const mqadmin::ProcessDefinition& process);

// The descriptor of a trigger message: format MQTRIGGER, priority 0, not
// persistent, `ccsid`, this process's identity and origin, a new MsgId.  A
// store that puts several may give each copy a new MsgId (NewMessageId).
MQMD MakeTriggerDescriptor(MQLONG ccsid);

// Logs to queue manager `qmgr`'s error log that the trigger of queue
// `queue_name` cannot fire for `problem`.  Stores call it when the queue's
// recorded problem starts or changes, not for every message that meets it
// again.
void LogTriggerProblem(const std::string& qmgr, const std::string& queue_name,
                       const std::string& problem);

}  // namespace mqi

#endif  // MQI_SRC_CORE_TRIGGER_H
