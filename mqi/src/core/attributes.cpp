// attributes.cpp -- attribute checks; see attributes.h.
#include "core/attributes.h"

#include "core/names.h"

namespace mqi {

// Checks queue and process definitions and merges partial changes into them. The checks stop at
// the first bad value and return its reason with a text for the administrator, so later faults
// show up only once earlier ones are gone. The merge functions check nothing themselves, so a
// merged definition has to go through the matching check afterwards for a bad new value to be
// caught.
Status CheckQueueAttributes(const mqadmin::QueueAttributes& a) {
  if (a.max_depth < 0 || a.max_depth > 999999999)
    return Fail(MQRC_OPTIONS_ERROR, "max depth must be 0..999999999");
  if (a.max_msg_length < 0 || a.max_msg_length > 104857600)
    return Fail(MQRC_OPTIONS_ERROR, "max message length must be 0..104857600");
  if (a.default_priority < 0 || a.default_priority > 9)
    return Fail(MQRC_PRIORITY_ERROR, "default priority must be 0..9");
  if (a.default_persistence != MQPER_NOT_PERSISTENT && a.default_persistence != MQPER_PERSISTENT)
    return Fail(MQRC_PERSISTENCE_ERROR, "default persistence must be 0 or 1");
  if (a.trigger_type != MQTT_NONE && a.trigger_type != MQTT_FIRST && a.trigger_type != MQTT_EVERY)
    return Fail(MQRC_OPTIONS_ERROR, "trigger type must be none, first or every");
  // An empty name means none is set and passes; only a name that is given must be valid.
  if (!a.initiation_queue.empty() && !IsValidObjectName(a.initiation_queue))
    return Fail(MQRC_UNKNOWN_OBJECT_NAME, "initiation queue name is not valid");
  if (!a.process_name.empty() && !IsValidObjectName(a.process_name))
    return Fail(MQRC_UNKNOWN_OBJECT_NAME, "process name is not valid");
  // size() counts bytes, so a character encoded in several bytes uses up more of the limit.
  if (a.trigger_data.size() > MQ_TRIGGER_DATA_LENGTH)
    return Fail(MQRC_OPTIONS_ERROR, "trigger data is longer than 64 characters");
  return Ok();
}

Status CheckProcess(const mqadmin::ProcessDefinition& p) {
  // Unlike the process name in a queue's attributes, this one is checked even when empty.
  if (!IsValidObjectName(p.name))
    return Fail(MQRC_UNKNOWN_OBJECT_NAME, "process name is not valid");
  if (p.appl_id.size() > MQ_PROCESS_APPL_ID_LENGTH)
    return Fail(MQRC_OPTIONS_ERROR, "application id is longer than 256 characters");
  if (p.env_data.size() > MQ_PROCESS_ENV_DATA_LENGTH)
    return Fail(MQRC_OPTIONS_ERROR, "environment data is longer than 128 characters");
  if (p.user_data.size() > MQ_PROCESS_USER_DATA_LENGTH)
    return Fail(MQRC_OPTIONS_ERROR, "user data is longer than 128 characters");
  return Ok();
}

void ApplyQueueChanges(const mqadmin::QueueChanges& c, mqadmin::QueueAttributes* a) {
  // The test is whether the field is set, not what it holds, so a set 0 does replace a depth of
  // 5000 while an unset field keeps it.
  if (c.max_depth) a->max_depth = *c.max_depth;
  if (c.max_msg_length) a->max_msg_length = *c.max_msg_length;
  if (c.put_inhibited) a->put_inhibited = *c.put_inhibited;
  if (c.get_inhibited) a->get_inhibited = *c.get_inhibited;
  if (c.shareable) a->shareable = *c.shareable;
  if (c.default_priority) a->default_priority = *c.default_priority;
  if (c.default_persistence) a->default_persistence = *c.default_persistence;
  if (c.trigger_control) a->trigger_control = *c.trigger_control;
  if (c.trigger_type) a->trigger_type = *c.trigger_type;
  if (c.initiation_queue) a->initiation_queue = *c.initiation_queue;
  if (c.process_name) a->process_name = *c.process_name;
  if (c.trigger_data) a->trigger_data = *c.trigger_data;
}

// The name is left alone, so a change cannot rename a process.
void ApplyProcessChanges(const mqadmin::ProcessChanges& c, mqadmin::ProcessDefinition* p) {
  if (c.appl_id) p->appl_id = *c.appl_id;
  if (c.env_data) p->env_data = *c.env_data;
  if (c.user_data) p->user_data = *c.user_data;
}

}  // namespace mqi
