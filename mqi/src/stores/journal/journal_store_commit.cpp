// journal_store_commit.cpp -- the end of a unit of work of the journal
// store: MQCMIT checks the open work the index lists against what the session
// did, writes one record and publishes it; MQBACK backs it out; see
// journal_store.h.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/queue_rules.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

Status JournalStore::Commit() { return Finish(EndUnitOfWork(true)); }

Status JournalStore::Backout() { return Finish(EndUnitOfWork(false)); }

Status JournalStore::EndUnitOfWork(bool commit) {
  // A cut can only follow a death or damage elsewhere; each retry reserves
  // anew after it, so a few suffice.
  constexpr int kAttempts = 4;
  Status status;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    commit_again_ = false;
    status = EndUnitOfWorkOnce(commit);
    if (!commit_again_) return status;
  }
  // Still open: backed out, as a commit that could not be written is.
  return EndUnitOfWorkOnce(false).ok()
             ? Fail(MQRC_BACKED_OUT, "the journal was cut before the commit's record each time")
             : status;
}

Status JournalStore::GiveUpRecord(Held* held, const Status& why, uint32_t segment, uint64_t start,
                                  uint64_t end, uint64_t seq, const std::vector<Placed>& triggers) {
  RequireHeld(*held);
  journal::Slot& mine = header_->slots[slot_];
  Status voided = Ok();
  if (mine.pend_seq != seq || mine.pend_start != start || mine.pend_end != end)
    voided = Fail(MQRC_UNEXPECTED_ERROR, "its reservation in the index is not the one it made");
  else if (end - start < kFillerBytes)
    voided = Fail(MQRC_UNEXPECTED_ERROR, "its space is too short for a filler");
  if (voided.ok()) {
    // Space being written: no sync started meanwhile counts it as written.
    journal::Store(mine.pend_state, uint32_t{journal::kPendReserved});
    voided = WriteFiller(segment, start, end - start, seq);
    // A sync may have made the record durable already: the filler must be
    // too before the call says the unit of work is backed out.
    if (voided.ok()) voided = files_.Sync(segment);
  }
  if (!voided.ok()) {
    // Its space may hold the record, the filler or a mix of both; a
    // rebuild fills it again or replays the record.
    journal::Store(mine.pend_state, uint32_t{journal::kPendFailed});
    held->Release();
    broken_ = true;
    return Fail(MQRC_CONNECTION_BROKEN, why.detail + "; giving up journal record " +
                                            std::to_string(seq) + " failed (" + voided.detail +
                                            "): whether the unit of work was committed is not "
                                            "known");
  }
  // A filler replays as nothing, wherever it ends up in the order.
  EndReservation(*held, false);
  Unreserve(*held, triggers);
  bool changed = false;
  BackoutSlot(*held, slot_, &changed);
  held->Release();
  if (journal::Load(header_->publish_waiters) != 0) journal::FutexWakeAll(&header_->publish_epoch);
  ForgetUnitOfWork();
  if (changed) SignalChange();
  return Fail(why.reason, why.detail + "; the unit of work is backed out", why.cause);
}

Status JournalStore::EndUnitOfWorkOnce(bool commit) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  std::vector<TriggerPlan> plans;
  std::vector<uint32_t> counts;
  if (commit) {
    for (const PendingPut& put : puts_) {
      if (journal::Load(header_->queues[put.queue].trigger) == 0) continue;
      size_t k = 0;
      while (k < plans.size() && plans[k].queue != put.queue) ++k;
      if (k == plans.size()) {
        plans.push_back(TriggerPlan{});
        plans.back().queue = put.queue;
        counts.push_back(0);
      }
      ++counts[k];
    }
    Status status = PlanTriggers(&plans);
    if (!status.ok()) return status;
  }
  // What the record needs of the puts that no other process can change, made
  // before the mutex is taken so that its holders wait less: each message's
  // checksum, and which earlier put's body each shares (the copies a unit of
  // work puts share one body in the record).
  std::vector<uint32_t> crcs;
  std::vector<size_t> same_body;
  if (commit) {
    crcs.reserve(puts_.size());
    same_body.reserve(puts_.size());
    std::unordered_map<std::string_view, size_t> bodies;
    for (size_t k = 0; k < puts_.size(); ++k) {
      const PendingPut& put = puts_[k];
      crcs.push_back(
          MessageChecksum(put.message.md, put.message.body.data(), put.message.body.size()));
      same_body.push_back(bodies.emplace(put.message.body, k).first->second);
    }
  }
  Held held;
  Status status = Lock(&held);
  if (status.ok()) status = CheckSession(held, false);
  if (!status.ok()) {
    ForgetUnitOfWork();
    return status;
  }
  bool changed = false;
  if (!commit) {
    status = BackoutSlot(held, slot_, &changed);
    held.Release();
    ForgetUnitOfWork();
    if (changed) SignalChange();
    return status;
  }
  // What the index lists for this unit of work must be what the session
  // knows it did: the messages it got (by number) and the entries it
  // reserved.  Otherwise the list is damaged and nothing of it is written.
  std::string damage;
  std::vector<uint32_t> removed;
  size_t reserved = 0;
  std::vector<uint64_t>& got = listed_;
  got.clear();
  journal::ChainWalk walk(header_, entries_, header_->slots[slot_].uow_head,
                          &journal::MsgEntry::uow_next);
  for (uint32_t i; damage.empty() && walk.Next(&i);) {
    const journal::MsgEntry& m = entries_[i];
    if (m.owner != slot_ || (m.state != journal::kGot && m.state != journal::kReserved))
      damage = "open work of slot " + std::to_string(slot_) + ": entry " + std::to_string(i) +
               " (state " + std::to_string(m.state) + ", owner " + std::to_string(m.owner) +
               ") is not its own";
    if (m.state == journal::kGot) {
      removed.push_back(i);
      got.push_back(m.mno);
    } else {
      ++reserved;
    }
  }
  if (walk.damaged()) damage = "open work of slot " + std::to_string(slot_) + ": " + walk.Problem();
  if (damage.empty()) {
    for (const PendingPut& put : puts_) {
      const journal::MsgEntry& m = entries_[put.entry];
      // Its queue cannot have been deleted: the reservation counts in it.
      if (!journal::ValidEntry(header_, put.entry) || m.state != journal::kReserved ||
          m.owner != slot_ || header_->queues[put.queue].qid != put.qid)
        damage = "open work of slot " + std::to_string(slot_) + ": entry " +
                 std::to_string(put.entry) + " is not the reservation it made on queue " +
                 std::to_string(put.queue);
    }
    std::sort(got.begin(), got.end());
    std::sort(got_.begin(), got_.end());
    if (damage.empty() && (got != got_ || reserved != puts_.size()))
      damage = "open work of slot " + std::to_string(slot_) + " lists " +
               std::to_string(got.size()) + " gets and " + std::to_string(reserved) +
               " puts, the connection made " + std::to_string(got_.size()) + " and " +
               std::to_string(puts_.size());
  }
  if (!damage.empty()) {
    DropDamagedWork(held, slot_, damage);
    held.Release();
    ForgetUnitOfWork();
    SignalChange();
    return Fail(MQRC_BACKED_OUT, "journal index damaged: the unit of work was backed out");
  }
  journal::RecordBuilder record;
  for (uint32_t i : removed) record.Remove(entries_[i].mno);
  // Triggers see the queues as they are before the unit of work.
  std::vector<Placed> triggers;
  // Nothing written yet: on damage the unit of work stays open, kept by the
  // rebuild, and the commit may be tried again.
  status = FireTriggers(held, &plans, counts, &record, &triggers);
  if (!status.ok()) return status;
  std::vector<Placed> placed(puts_.size());
  for (size_t k = 0; k < puts_.size(); ++k) {
    PendingPut& put = puts_[k];
    journal::MsgEntry& m = entries_[put.entry];
    // The session's copy is the truth for what it put (these fields go
    // into the record); the index's may have been scribbled on.
    const MQMD& put_md = put.message.md;
    m.queue = put.queue;
    m.qid = put.qid;
    m.priority = static_cast<uint8_t>(put_md.Priority);
    m.persistent = put_md.Persistence == MQPER_PERSISTENT;
    m.expiry_at = put.message.expiry_at_ms;
    std::memcpy(m.msg_id, put_md.MsgId, sizeof m.msg_id);
    std::memcpy(m.correl_id, put_md.CorrelId, sizeof m.correl_id);
    uint32_t body = same_body[k] == k ? record.Body(put.message.body) : placed[same_body[k]].body;
    placed[k] = Placed{put.entry, 0, body, static_cast<uint32_t>(put.message.body.size())};
    m.mno = header_->next_mno++;
    journal::PlaceFields fields{};
    fields.mno = m.mno;
    fields.qid = put.qid;
    fields.expiry_at = m.expiry_at;
    fields.body_index = placed[k].body;
    fields.crc = m.crc = crcs[k];
    fields.priority = m.priority;
    fields.persistent = m.persistent;
    record.Place(fields, put.message.md, &placed[k].md_offset);
  }
  uint64_t start = 0, end = 0, seq = 0;
  uint32_t segment = kNil;
  uint32_t reserved_gen = header_->generation;
  const std::string* sealed = nullptr;
  if (!record.empty()) {
    FaultPoint("in-mutex");
    status = ReserveRecord(held, &record, &sealed, &start, &end, &seq, &segment);
    // The index found damaged: the unit of work stays open, kept by the
    // rebuild, and the commit may be tried again.
    if (!status.ok() && header_->rebuild_needed != 0) return status;
    if (!status.ok()) {
      // Nothing was reserved: the unit of work is backed out whole.
      Unreserve(held, triggers);
      BackoutSlot(held, slot_, &changed);
      held.Release();
      ForgetUnitOfWork();
      if (changed) SignalChange();
      return status;
    }
    // The bytes are written without the mutex, so that committers write
    // side by side instead of one after another, and the mutex is held
    // for the bookkeeping only; nothing of the record is visible until it
    // is published below, in sequence order.
    held.Release();
    FaultPoint("after-reserve");
    Status written = files_.WriteAt(segment, start, *sealed);
    journal::Store(header_->slots[slot_].pend_state,
                   uint32_t{written.ok() ? journal::kPendWritten : journal::kPendFailed});
    if (written.ok()) FaultPoint("before-publish");
    uint32_t state = journal::kPendNone;
    status = LockForPublish(&held, seq, &state);
    if (!status.ok() && held.mutex == nullptr) {
      // The mutex itself could not be had: one more wait for it alone,
      // since only in it can the record be published or given up.
      Status relocked = Lock(&held);
      if (relocked.ok()) relocked = CheckSession(held, false);
      if (!relocked.ok()) {
        // The record may be in the journal, unpublished, and a rebuild
        // may replay it: the outcome is not known.  The session ends, and
        // with it the reservation, which the rebuild its end calls for
        // settles.
        held.Release();
        broken_ = true;
        return Fail(MQRC_CONNECTION_BROKEN,
                    status.detail + "; whether the unit of work was committed is not known");
      }
      state = header_->slots[slot_].pend_state;
      // Settled by a rebuild, or free to publish, meanwhile.
      if (!journal::Pending(state) || !EarlierPending(held, seq)) status = Ok();
    }
    if (!status.ok()) {
      // Still behind an earlier record (a stopped process, or a slot
      // scribbled on): this one is given up rather than left to be
      // replayed after the call has failed.
      return GiveUpRecord(&held, status, segment, start, end, seq, triggers);
    }
    if (state == journal::kPendCut) {
      // A rebuild cut the journal before the record (after a death): the
      // unit of work is open again, as the rebuild kept it.  Again.
      journal::Store(header_->slots[slot_].pend_state, uint32_t{journal::kPendNone});
      commit_again_ = true;
      return Ok();
    }
    if (state != journal::kPendReplayed && header_->generation != reserved_gen) {
      // A rebuild settles every reservation it meets; one it did not is
      // not this session's any more.
      held.Release();
      broken_ = true;
      return Fail(MQRC_CONNECTION_BROKEN, "journal index rebuilt while the commit was written");
    }
    if (state == journal::kPendReplayed) {
      // A rebuild found the record whole and replayed it: committed.
      EndReservation(held, false);
      header_->slots[slot_].uow_head = kNil;
      held.Release();
      if (journal::Load(header_->publish_waiters) != 0)
        journal::FutexWakeAll(&header_->publish_epoch);
      RecordTriggerProblems(plans);
      bool durable = uow_durable_;
      ForgetUnitOfWork();
      if (durable) return SyncTo(end, seq, reserved_gen);
      return Ok();
    }
    if (state == journal::kPendFailed) {
      // The space holds garbage that blocks everyone after it: a rebuild
      // fills it, keeping this unit of work open, and it is then backed
      // out whole.
      IndexDamaged(held, "commit record " + std::to_string(seq) + " could not be written (" +
                             written.detail + ")");
      held.Release();
      Status relocked = Lock(&held);
      if (!relocked.ok()) {
        broken_ = true;
        return relocked;
      }
      if (header_->slots[slot_].pend_state == journal::kPendReplayed) {
        // Whole after all: committed.
        EndReservation(held, false);
        header_->slots[slot_].uow_head = kNil;
        held.Release();
        ForgetUnitOfWork();
        return Ok();
      }
      journal::Store(header_->slots[slot_].pend_state, uint32_t{journal::kPendNone});
      BackoutSlot(held, slot_, &changed);
      held.Release();
      ForgetUnitOfWork();
      SignalChange();
      return written;
    }
    FaultPoint("after-write");
  }
  // The record is in the journal: damage found from here on leaves the
  // commit done (the rebuild replays it) and stops the publishing.
  for (uint32_t i : removed)
    if (damage.empty() && !PublishRemove(held, i, &damage)) IndexDamaged(held, damage);
  // Its puts first, then the trigger messages, as the record lists them.
  placed.insert(placed.end(), triggers.begin(), triggers.end());
  for (const Placed& p : placed) {
    if (!damage.empty()) break;
    if (!Publish(held, p, record, start, segment, &damage)) IndexDamaged(held, damage);
  }
  header_->slots[slot_].uow_head = kNil;
  if (!record.empty()) EndReservation(held, true);
  if (!record.empty() && damage.empty()) CarryForwardAfterCommit(held);
  // A connection that puts in units of work will again: its next puts
  // take entries set aside now, in this hold, rather than the mutex.
  if (!puts_.empty() && damage.empty()) RefillCache(held);
  std::vector<uint32_t> woken;
  for (const PendingPut& put : puts_) woken.push_back(put.queue);
  for (const Placed& t : triggers)
    if (journal::ValidQueue(entries_[t.entry].queue)) woken.push_back(entries_[t.entry].queue);
  bool durable = uow_durable_ && !record.empty();
  // A durable commit that finds no sync in flight and no other connection
  // about to commit claims a sync now, for every record written so far,
  // rather than taking the mutex again to start it.  (With others about to
  // commit, SyncTo first gives them the time to.)
  SyncClaim claim;
  if (durable && damage.empty() && header_->rebuild_needed == 0 && !OthersHaveOpenWork()) {
    int free_syncer = FreeSyncer(held);
    if (free_syncer >= 0) ClaimSync(held, free_syncer, &claim);
  }
  held.Release();
  if (!record.empty() && journal::Load(header_->publish_waiters) != 0)
    journal::FutexWakeAll(&header_->publish_epoch);
  std::sort(woken.begin(), woken.end());
  woken.erase(std::unique(woken.begin(), woken.end()), woken.end());
  for (uint32_t qi : woken) SignalQueue(qi);
  RecordTriggerProblems(plans);
  ForgetUnitOfWork();
  if (!durable) return Ok();
  if (claim.slot >= 0) {
    status = RunSync(claim);
    if (!status.ok()) return status;
  }
  // Returns at once when the sync just made covers the record.
  return SyncTo(end, seq, reserved_gen);
}

}  // namespace mqi
