// journal_store_trigger.cpp -- trigger messages of the journal store: what
// the catalog knows, gathered before the mutex is taken; the facts only the
// index knows and the messages, inside it, in the same record as the work
// that fires them; the problems, recorded in the catalog afterwards; see
// journal_store.h.
#include <cstring>
#include <string>
#include <vector>

#include "calls/message_ids.h"
#include "core/clock.h"
#include "core/queue_rules.h"
#include "core/trigger.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

// Turns arrivals on watched queues into trigger messages in three steps that share one vector of
// plans. PlanTriggers fills each plan with settings, a ready message body and the initiation
// queue's index. FireTriggers then checks those facts against the live index, allocates an entry
// per message and adds it to the caller's record, handing the entries back through `triggers`. It
// leaves its verdict in `evaluated` and `problem`, which RecordTriggerProblems reads, so the three
// must run in that order on the same vector.
Status JournalStore::PlanTriggers(std::vector<TriggerPlan>* plans) {
  for (TriggerPlan& plan : *plans) {
    plan.qid = journal::Load(header_->queues[plan.queue].qid);
    TriggerDefinition trigger;
    bool found = false;
    Status status = catalog_.ReadTrigger(plan.qid, &trigger, &found);
    if (!status.ok()) return status;
    if (!found) {
      plan.settings = TriggerSettings{};  // no queue, no trigger
      continue;
    }
    plan.settings = trigger.settings;
    plan.open_for_input = trigger.open_for_input;
    plan.initq_qid = trigger.initq_qid;
    plan.process_found = trigger.process_found;
    MQTM tm = MakeTriggerMessage(plan.settings, trigger.process);
    plan.body.assign(reinterpret_cast<const char*>(&tm), sizeof tm);
    plan.initq_index = kNil;
    // A queue that is its own initiation queue keeps kNil here; FireTriggers recognises that case
    // by comparing the qids.
    if (plan.initq_qid != 0 && plan.initq_qid != plan.qid) {
      uint32_t iq = 0;
      // One without an index entry counts as missing.
      if (QueueEntryFor(plan.initq_qid, &iq).ok()) plan.initq_index = iq;
    }
    plan.md = MakeTriggerDescriptor(ccsid());
  }
  return Ok();
}

// `counts` runs parallel to `plans`: counts[k] is the number of new messages for plans[k], so it
// must be at least as long.
Status JournalStore::FireTriggers(const Held& held, std::vector<TriggerPlan>* plans,
                                  const std::vector<uint32_t>& counts,
                                  journal::RecordBuilder* record, std::vector<Placed>* triggers) {
  RequireHeld(held);
  int64_t now = NowMs();
  for (size_t k = 0; k < plans->size(); ++k) {
    TriggerPlan& plan = (*plans)[k];
    const journal::QueueEntry& q = header_->queues[plan.queue];
    // The slot may have passed to another queue since the plan was made; the qid tells, and such a
    // plan is skipped unevaluated.
    if (q.qid != plan.qid) continue;
    TriggerFacts facts;
    facts.new_messages = counts[k];
    // Asked with the new-message count alone, so that the chains are walked only for a trigger
    // that may fire.
    if (TriggerDue(plan.settings, facts) == 0) continue;
    if (TriggerWatchesQueue(plan.settings)) {
      // Expired messages do not count: they are gone for every reader.
      for (uint32_t p = 0; p < journal::kPriorities && !facts.had_messages; ++p) {
        journal::ChainWalk walk(header_, entries_, q.head[p], &journal::MsgEntry::next,
                                &journal::MsgEntry::prev);
        // An expiry_at of 0 means no expiry, and one equal to `now` counts as expired. The first
        // live message ends both loops.
        for (uint32_t i; !facts.had_messages && walk.Next(&i);)
          facts.had_messages = entries_[i].expiry_at == 0 || entries_[i].expiry_at > now;
        if (walk.damaged())
          return IndexDamaged(held, journal::FifoName(plan.queue, p) + " " + walk.Problem());
      }
      facts.open_for_input = plan.open_for_input;
    }
    facts.initq_is_queue = plan.initq_qid != 0 && plan.initq_qid == plan.qid;
    // The initiation queue's slot was also looked up earlier, so its qid is compared again before
    // the slot is used.
    facts.initq_exists = facts.initq_is_queue ||
                         (plan.initq_index != kNil &&
                          header_->queues[plan.initq_index].qid == plan.initq_qid);
    if (facts.initq_exists && !facts.initq_is_queue) {
      journal::QueueEntry& iq = header_->queues[plan.initq_index];
      facts.initq_put_inhibited = iq.put_inhibited;
      // Widened to signed before subtracting: a max_depth of 5 with 7 stored gives -2, not a huge
      // unsigned number.
      facts.initq_room = static_cast<int64_t>(iq.max_depth) -
                         static_cast<int64_t>(journal::Load(iq.stored));
    }
    facts.process_exists = plan.process_found;
    TriggerOutcome outcome = EvaluateTrigger(plan.settings, facts);
    if (!outcome.due) continue;
    // Set even when no message results, so that the problem, or its absence, still reaches the
    // catalog.
    plan.evaluated = true;
    plan.problem = outcome.problem;
    if (outcome.count == 0) continue;
    // Added once and shared: three messages make three placements with the same body index.
    uint32_t body = record->Body(plan.body);
    for (int64_t n = 0; n < outcome.count; ++n) {
      // Room for one more entry is secured before AllocEntry may need it. On failure the messages
      // already placed stay, and only the rest are given up.
      if (!index_.BackEntries(header_->high_water + 1).ok()) {
        plan.problem = TriggerPutProblem("no room on the disk for the journal index");
        break;
      }
      std::string damage;
      uint32_t index = journal::AllocEntry(header_, entries_, &damage);
      if (!damage.empty()) return IndexDamaged(held, damage);
      if (index == kNil) {
        plan.problem = TriggerPutProblem("the journal index is full");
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
      // Computed after the new MsgId is in `md`, since the checksum covers the descriptor; entry
      // and record carry the same value.
      t.crc = MessageChecksum(md, plan.body.data(), plan.body.size());
      journal::PlaceFields fields{};
      fields.mno = t.mno;
      fields.qid = plan.initq_qid;
      fields.body_index = body;
      fields.crc = t.crc;
      Placed placed{index, 0, body, static_cast<uint32_t>(plan.body.size())};
      record->Place(fields, md, &placed.md_offset);
      // Counted at once, so a later plan with the same initiation queue sees the smaller room.
      journal::AddStored(header_->queues[plan.initq_index], 1);
      triggers->push_back(placed);
    }
  }
  return Ok();
}

void JournalStore::RecordTriggerProblems(const std::vector<TriggerPlan>& plans) {
  for (const TriggerPlan& plan : plans) {
    if (!plan.evaluated) continue;
    bool changed = false;
    // A catalog failure is passed over, and the remaining plans still get their turn.
    if (!catalog_.RecordTriggerProblem(plan.qid, plan.problem, &changed).ok()) continue;
    // Logged when a problem starts or changes, not once per message.
    if (changed && !plan.problem.empty())
      LogTriggerProblem(name_, plan.settings.queue_name, plan.problem);
  }
}

}  // namespace mqi
