// journal_store_trigger.cpp -- trigger messages of the journal store: what
// the catalog knows, gathered before the mutex is taken; the facts only the
// index knows and the messages, inside it, in the same record as the work
// that fires them; the problems, recorded in the catalog afterwards; see
// journal_store.h.
#include <cstring>
#include <string>
#include <vector>

#include "calls/context.h"
#include "calls/message_ids.h"
#include "core/clock.h"
#include "core/error_log.h"
#include "core/names.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

Status JournalStore::PlanTriggers(std::vector<TriggerPlan>* plans) {
  for (TriggerPlan& plan : *plans) {
    plan.qid = journal::Load(header_->queues[plan.queue].qid);
    TriggerDefinition trigger;
    bool found = false;
    Status status = catalog_.ReadTrigger(plan.qid, &trigger, &found);
    if (!status.ok()) return status;
    if (!found) {
      plan.type = MQTT_NONE;
      continue;
    }
    plan.queue_name = trigger.queue_name;
    plan.type = trigger.control ? trigger.type : MQTT_NONE;
    const std::string& initq = trigger.initiation_queue;
    const std::string& process = trigger.process_name;
    plan.open_for_input = trigger.open_for_input;
    plan.initq_qid = trigger.initq_qid;
    bool process_found = trigger.process_found;
    MQTM tm = MQTM_DEFAULT;
    FillField(tm.QName, sizeof tm.QName, trigger.queue_name);
    FillField(tm.ProcessName, sizeof tm.ProcessName, process);
    FillField(tm.TriggerData, sizeof tm.TriggerData, trigger.trigger_data);
    tm.ApplType = MQAT_UNIX;
    if (process_found) {
      FillField(tm.ApplId, sizeof tm.ApplId, trigger.appl_id);
      FillField(tm.EnvData, sizeof tm.EnvData, trigger.env_data);
      FillField(tm.UserData, sizeof tm.UserData, trigger.user_data);
    }
    plan.body.assign(reinterpret_cast<const char*>(&tm), sizeof tm);
    if (plan.initq_qid == 0) {
      plan.problem = "initiation queue '" + initq + "' does not exist";
    } else if (plan.initq_qid == plan.qid) {
      plan.problem = "the queue is its own initiation queue";
    } else {
      uint32_t iq = 0;
      status = QueueEntryFor(plan.initq_qid, &iq);
      if (!status.ok()) {
        plan.problem = "initiation queue '" + initq + "' does not exist";
      } else {
        plan.initq_index = iq;
      }
    }
    if (!process_found) plan.process_problem = "process '" + process + "' does not exist";
    plan.initq_name = initq;
    MQMD md = MQMD_DEFAULT;
    std::memcpy(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH);
    md.Priority = 0;
    md.Persistence = MQPER_NOT_PERSISTENT;
    md.CodedCharSetId = ccsid();
    SetDefaultIdentity(&md);
    SetDefaultOrigin(&md);
    plan.md = md;
  }
  return Ok();
}

Status JournalStore::FireTriggers(const Held& held, std::vector<TriggerPlan>* plans,
                                const std::vector<uint32_t>& counts,
                                journal::RecordBuilder* record,
                                std::vector<Placed>* triggers) {
  RequireHeld(held);
  int64_t now = NowMs();
  for (size_t k = 0; k < plans->size(); ++k) {
    TriggerPlan& plan = (*plans)[k];
    uint32_t count = counts[k];
    const journal::QueueEntry& q = header_->queues[plan.queue];
    if (plan.type == MQTT_NONE || count == 0 || q.qid != plan.qid) continue;
    if (plan.type == MQTT_FIRST) {
      // Expired messages do not count: they are gone for every reader.
      bool had_messages = false;
      for (uint32_t p = 0; p < journal::kPriorities && !had_messages; ++p) {
        journal::ChainWalk walk(header_, entries_, q.head[p], &journal::MsgEntry::next,
                                &journal::MsgEntry::prev);
        for (uint32_t i; !had_messages && walk.Next(&i);)
          had_messages = entries_[i].expiry_at == 0 || entries_[i].expiry_at > now;
        if (walk.damaged()) return IndexDamaged(held, journal::FifoName(plan.queue, p) + " " +
                                                walk.Problem());
      }
      if (had_messages || plan.open_for_input) continue;
      count = 1;
    }
    plan.evaluated = true;
    if (plan.problem.empty()) {
      journal::QueueEntry& iq = header_->queues[plan.initq_index];
      if (iq.qid != plan.initq_qid)
        plan.problem = "initiation queue '" + plan.initq_name + "' does not exist";
      else if (iq.put_inhibited)
        plan.problem = "initiation queue '" + plan.initq_name + "' is put-inhibited";
      else if (static_cast<int64_t>(iq.max_depth) - iq.stored < count)
        plan.problem = "initiation queue '" + plan.initq_name + "' is full";
    }
    if (plan.problem.empty()) plan.problem = plan.process_problem;
    if (!plan.problem.empty()) continue;
    uint32_t body = record->Body(plan.body);
    for (uint32_t n = 0; n < count; ++n) {
      if (!index_.BackEntries(header_->high_water + 1).ok()) {
        plan.problem = "trigger message not put: no room on the disk for the journal index";
        break;
      }
      std::string damage;
      uint32_t index = journal::AllocEntry(header_, entries_, &damage);
      if (!damage.empty()) return IndexDamaged(held, damage);
      if (index == kNil) {
        plan.problem = "trigger message not put: the journal index is full";
        break;
      }
      MQMD md = plan.md;
      NewMessageId(md.MsgId);
      journal::MsgEntry& t = entries_[index];
      t.queue = plan.initq_index;
      t.qid = plan.initq_qid;
      t.priority = 0;
      t.persistent = 0;
      t.mno = header_->next_mno++;
      std::memcpy(t.msg_id, md.MsgId, sizeof t.msg_id);
      std::memcpy(t.correl_id, md.CorrelId, sizeof t.correl_id);
      t.crc = journal::MessageCrc(md, plan.body.data(), plan.body.size());
      journal::PlaceFields fields{};
      fields.mno = t.mno;
      fields.qid = plan.initq_qid;
      fields.body_index = body;
      fields.crc = t.crc;
      Placed placed{index, 0, body, static_cast<uint32_t>(plan.body.size())};
      record->Place(fields, md, &placed.md_offset);
      ++header_->queues[plan.initq_index].stored;
      triggers->push_back(placed);
    }
  }
  return Ok();
}

void JournalStore::RecordTriggerProblems(const std::vector<TriggerPlan>& plans) {
  for (const TriggerPlan& plan : plans) {
    if (!plan.evaluated) continue;
    bool changed = false;
    if (!catalog_.RecordTriggerProblem(plan.qid, plan.problem, &changed).ok()) continue;
    // Logged when a problem starts or changes, not once per message.
    if (changed && !plan.problem.empty())
      RecordError(name_, "trigger message for queue " + plan.queue_name + " not put: " +
                             plan.problem);
  }
}

}  // namespace mqi
