// journal_store_messages.cpp -- puts, gets, units of work, triggers and the
// carrying forward of live messages of the journal store; see
// journal_store.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/error_log.h"
#include "stores/journal/journal_store.h"
#include "calls/message_ids.h"
#include "core/queue_rules.h"
#include "core/trigger.h"

namespace mqi {

using journal::kNil;

namespace {

// Segments the journal may hold beyond those with live messages before
// commits start carrying the oldest segment's messages forward.
constexpr uint64_t kKeepSegments = 4;
// How much one commit carries at most, so that no commit waits long.
constexpr size_t kCarryMessages = 32;
constexpr size_t kCarryBytes = 256 * 1024;

// In a PLACE op a message's fields come right before its MQMD, in a BODY op
// the body's length (and 4 bytes of padding) right before its bytes (see
// RecordBuilder::Place and Body): the journal's own copy of what an index
// entry says.
constexpr uint64_t kBodyLengthBytes = 8;
// The longest body any queue may take (the largest maximum message length).
constexpr uint64_t kMaxBodyBytes = 104857600;

}  // namespace

Status JournalStore::AppendRecord(journal::RecordBuilder* record, uint64_t* start, uint64_t* end,
                                  uint64_t* seq) {
  *seq = h_->next_seq;
  const std::string& bytes = record->Seal(*seq, h_->synced_seq);
  bool rolled = false;
  std::string damage;
  Status status = files_.Append(h_, bytes, *seq, start, &rolled, &damage);
  if (!damage.empty()) return IndexDamaged(damage);
  if (!status.ok()) return status;
  ++h_->next_seq;
  append_gen_ = h_->generation;
  *end = *start + bytes.size();
  if (rolled) roll_sync_lsn_ = *end;
  FaultPoint("after-write");
  return Ok();
}

bool JournalStore::PublishRemove(uint32_t index, std::string* damage) {
  // UnlinkQueue checks the entry's queue before it is used here; on damage
  // the caller has the index rebuilt, whatever was half changed.
  if (!journal::UnlinkQueue(h_, e_, index, damage)) return false;
  if (!journal::UnlinkSegment(h_, e_, index, damage)) return false;
  journal::QueueEntry& q = h_->queues[e_[index].queue];
  --q.stored;
  --q.committed;
  ++q.dequeued;
  journal::FreeEntry(h_, e_, index);
  return true;
}

Status JournalStore::ReadEntry(uint32_t index, MQMD* md, std::string* body, bool* whole,
                               std::string* damage, bool* cut_short) {
  const journal::MsgEntry& m = e_[index];
  *whole = false;
  if (!journal::ValidSegmentSlot(h_, m.segment) || !journal::ValidQueue(m.queue)) {
    *damage = "entry " + std::to_string(index) + " names segment slot " +
              std::to_string(m.segment) + " and queue " + std::to_string(m.queue) +
              ", out of range";
    return Ok();
  }
  const journal::Segment& seg = h_->segments[m.segment];
  uint64_t md_at = journal::OffsetOf(m.md_lsn), body_at = journal::OffsetOf(m.body_lsn);
  if (seg.gen == 0 || journal::GenOf(m.md_lsn) != seg.gen ||
      journal::GenOf(m.body_lsn) != seg.gen ||
      md_at < journal::kSegmentHeaderBytes + sizeof(journal::PlaceFields) ||
      md_at + sizeof(MQMD) > seg.size ||
      body_at < journal::kSegmentHeaderBytes + kBodyLengthBytes || m.body_len > kMaxBodyBytes ||
      body_at + m.body_len > seg.size) {
    *damage = "entry " + std::to_string(index) + " places its message at " +
              std::to_string(m.md_lsn) + " / " + std::to_string(m.body_lsn) + " (" +
              std::to_string(m.body_len) + " bytes), outside segment slot " +
              std::to_string(m.segment) + " (generation " + std::to_string(seg.gen) + ", " +
              std::to_string(seg.size) + " bytes)";
    return Ok();
  }
  // The fields and the MQMD in one read, the body in another: as many
  // reads as the message alone takes.
  char placed[sizeof(journal::PlaceFields) + sizeof(MQMD)];
  Status status = files_.Read(m.segment, md_at - sizeof(journal::PlaceFields), placed,
                              sizeof placed, cut_short);
  if (!status.ok()) return status;
  journal::PlaceFields fields;
  std::memcpy(&fields, placed, sizeof fields);
  std::memcpy(md, placed + sizeof fields, sizeof *md);
  // A set-aside message may outlive its queue's entry; its own qid holds.
  bool queue_agrees = m.state == journal::kAside || h_->queues[m.queue].qid == m.qid;
  if (fields.mno != m.mno || fields.qid != m.qid || !queue_agrees || fields.crc != m.crc ||
      fields.priority != m.priority || fields.persistent != m.persistent ||
      fields.expiry_at != m.expiry_at) {
    *damage = "entry " + std::to_string(index) + " (message number " + std::to_string(m.mno) +
              ") does not match the journal's record of message number " +
              std::to_string(fields.mno);
    return Ok();
  }
  body->resize(m.body_len);
  status = files_.Read(m.segment, body_at, body->data(), body->size(), cut_short);
  if (!status.ok()) return status;
  *whole = MessageChecksum(*md, body->data(), body->size()) == m.crc &&
           std::memcmp(md->MsgId, m.msg_id, sizeof m.msg_id) == 0;
  if (*whole) return Ok();
  // Not what was written: the journal's bytes, or the entry's length of
  // them?  The body op says (a third read, only on this rare path).
  uint32_t body_len = 0;
  status = files_.Read(m.segment, body_at - kBodyLengthBytes, &body_len, sizeof body_len);
  if (status.ok() && body_len != m.body_len)
    *damage = "entry " + std::to_string(index) + " gives message number " +
              std::to_string(m.mno) + " " + std::to_string(m.body_len) +
              " bytes, the journal " + std::to_string(body_len);
  return status;
}

Status JournalStore::SetAside(uint32_t index, journal::AsideReason reason) {
  journal::MsgEntry& m = e_[index];
  std::string damage;
  if (!journal::UnlinkQueue(h_, e_, index, &damage)) return IndexDamaged(damage);
  journal::QueueEntry& q = h_->queues[m.queue];
  --q.stored;
  --q.committed;
  ++q.dequeued;  // off the queue as a get takes it; a restore counts it on again
  m.state = journal::kAside;
  m.aside = reason;
  // Kept in its segment (carried forward with it), on no queue.  Not
  // synced: should the record be lost, the bytes are caught again.
  journal::RecordBuilder record;
  record.Aside(m.mno, reason);
  uint64_t start = 0, end = 0, seq = 0;
  return AppendRecord(&record, &start, &end, &seq);
}

Status JournalStore::LoadMessage(uint32_t index, StoredMessage* message) {
  journal::MsgEntry& m = e_[index];
  std::string damage;
  bool whole = false;
  bool cut_short = false;
  Status status = ReadEntry(index, &message->md, &message->body, &whole, &damage, &cut_short);
  if (!damage.empty()) return IndexDamaged(damage);
  char slot[32];
  std::snprintf(slot, sizeof slot, "journal/seg-%04u", m.segment);
  if (!status.ok() && !cut_short) {
    // The file could not be reached (descriptors, memory, an I/O error):
    // that says nothing about the message, which stays where it is.
    return Fail(status.reason, "message number " + std::to_string(m.mno) + " in " + slot +
                                   " not read: " + status.detail);
  }
  if (!status.ok()) damage = "it cannot be read: " + status.detail;
  else if (!whole) damage = "its descriptor or body does not match its checksum";
  // Whose damage?  Setting aside is journalled and outlives the index, so
  // it is done only when the journal's own record of the message says its
  // bytes are bad; an entry that pointed at other bytes is the index's.
  if (!damage.empty() && status.ok() && !JournalCopyDamaged(index))
    return IndexDamaged("entry " + std::to_string(index) + " (message number " +
                        std::to_string(m.mno) + ") does not lead to the bytes its record in " +
                        slot + " holds");
  if (!damage.empty()) {
    std::string detail("message number ");
    detail += std::to_string(m.mno);
    detail += " in ";
    detail += slot;
    detail += " is damaged: " + damage;
    Status aside = SetAside(index, journal::kAsideDamaged);
    detail += aside.ok() ? "; set aside, not delivered" : "; not delivered (" + aside.detail + ")";
    return Fail(MQRC_UNEXPECTED_ERROR, detail);
  }
  message->md.BackoutCount = static_cast<MQLONG>(m.backout);
  message->expiry_at_ms = m.expiry_at;
  return Ok();
}

Status JournalStore::Put(const PutRequest& request, PutResult* result) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  const StoredMessage& message = *request.message;
  uint32_t qi = 0;
  Status status = QueueEntryFor(request.queue_id, &qi);
  if (!status.ok()) return Finish(status);
  std::vector<TriggerPlan> plans;
  if (!request.syncpoint && journal::Load(h_->queues[qi].trigger) != 0) {
    plans.push_back(TriggerPlan{});
    plans.back().queue = qi;
    status = PlanTriggers(&plans);
    if (!status.ok()) return Finish(status);
  }
  Held held;
  status = LockSession(&held, request.fail_if_quiescing);
  if (!status.ok()) return Finish(status);
  journal::QueueEntry& q = h_->queues[qi];
  if (q.qid != request.queue_id || q.deleting) {
    queue_cache_.erase(request.queue_id);
    return Fail(MQRC_Q_DELETED, "queue was deleted");
  }
  // The defaults go into the record: one out of range would make the
  // journal itself unreadable at it.
  if (!journal::ValidPriority(q.default_priority) || q.default_persistence > MQPER_PERSISTENT)
    return IndexDamaged("queue " + std::to_string(qi) + " has default priority " +
                        std::to_string(q.default_priority) + " and persistence " +
                        std::to_string(q.default_persistence) + ", out of range");
  PutDefaults resolved =
      ResolvePutDefaults(message.md, q.default_priority, q.default_persistence);
  MQLONG persistence = resolved.persistence;
  MQLONG priority = resolved.priority;
  bool persistent = persistence == MQPER_PERSISTENT;
  status = CheckPut(PutLimits{q.put_inhibited != 0, q.max_msg_length, q.max_depth,
                              static_cast<int64_t>(q.stored)},
                    message.body.size());
  if (!status.ok()) return status;
  Status backed = index_.BackEntries(h_->high_water + 1);
  if (!backed.ok()) return backed;
  std::string damage;
  uint32_t index = journal::AllocEntry(h_, e_, &damage);
  if (!damage.empty()) return IndexDamaged(damage);
  if (index == kNil) return Fail(MQRC_Q_FULL, "the journal index holds its maximum of messages");
  MQMD md = message.md;
  md.Priority = priority;
  md.Persistence = persistence;
  md.BackoutCount = 0;
  journal::MsgEntry& m = e_[index];
  m.queue = qi;
  m.qid = request.queue_id;
  m.priority = static_cast<uint8_t>(priority);
  m.persistent = persistent;
  m.expiry_at = message.expiry_at_ms;
  std::memcpy(m.msg_id, md.MsgId, sizeof m.msg_id);
  std::memcpy(m.correl_id, md.CorrelId, sizeof m.correl_id);
  ++q.stored;
  result->priority = priority;
  result->persistence = persistence;
  if (request.syncpoint) {
    // Counted now, written at commit: nothing uncommitted reaches the disk.
    m.state = journal::kReserved;
    m.owner = slot_;
    m.uow_next = h_->slots[slot_].uow_head;
    h_->slots[slot_].uow_head = index;
    held.Release();
    puts_.push_back(PendingPut{index, qi, request.queue_id,
                               StoredMessage{md, message.body, message.expiry_at_ms}});
    uow_durable_ = uow_durable_ || persistent;
    return Ok();
  }
  journal::RecordBuilder record;
  std::vector<uint32_t> trigger_entries;
  std::vector<size_t> trigger_offsets;
  // Nothing written yet: on damage whatever was taken goes with the rebuild.
  status = FireTriggers(&plans, {1}, &record, &trigger_entries, &trigger_offsets);
  if (!status.ok()) return status;
  m.mno = h_->next_mno++;
  journal::PlaceFields fields{};
  fields.mno = m.mno;
  fields.qid = request.queue_id;
  fields.expiry_at = m.expiry_at;
  fields.body_index = record.Body(message.body);
  fields.crc = m.crc = MessageChecksum(md, message.body.data(), message.body.size());
  fields.priority = m.priority;
  fields.persistent = m.persistent;
  size_t md_offset = 0;
  record.Place(fields, md, &md_offset);
  uint64_t start = 0, end = 0, seq = 0;
  status = AppendRecord(&record, &start, &end, &seq);
  if (!status.ok()) {
    --q.stored;
    journal::FreeEntry(h_, e_, index);
    for (uint32_t t : trigger_entries) {
      --h_->queues[e_[t].queue].stored;
      journal::FreeEntry(h_, e_, t);
    }
    held.Release();
    return Finish(status);
  }
  m.md_lsn = start + md_offset;
  m.body_lsn = start + record.BodyOffset(fields.body_index);
  m.body_len = static_cast<uint32_t>(message.body.size());
  m.state = journal::kCommitted;
  // The record is in the journal: damage found from here on leaves the put
  // done, and the rebuild replays it.
  if (!journal::LinkQueue(h_, e_, index, &damage) ||
      !journal::LinkSegment(h_, e_, index, h_->tail_slot, &damage))
    IndexDamaged(damage);
  ++q.committed;
  ++q.enqueued;
  std::vector<uint32_t> woken;
  for (size_t k = 0; k < trigger_entries.size() && damage.empty(); ++k) {
    journal::MsgEntry& t = e_[trigger_entries[k]];
    t.md_lsn = start + trigger_offsets[k];
    t.body_lsn = start + record.BodyOffset(t.body_len);  // body_len holds the body index here
    t.body_len = sizeof(MQTM);
    t.state = journal::kCommitted;
    if (!journal::LinkQueue(h_, e_, trigger_entries[k], &damage) ||
        !journal::LinkSegment(h_, e_, trigger_entries[k], h_->tail_slot, &damage)) {
      IndexDamaged(damage);
      break;
    }
    ++h_->queues[t.queue].committed;
    ++h_->queues[t.queue].enqueued;
    if (journal::ValidQueue(t.queue)) woken.push_back(t.queue);
  }
  if (damage.empty()) CarryForwardAfterCommit();
  held.Release();
  SignalQueue(qi);
  for (uint32_t t : woken) SignalQueue(t);
  RecordTriggerProblems(plans);
  if (status.ok() && persistent) status = SyncTo(end, seq, append_gen_);
  return Finish(status);
}

Status JournalStore::Get(const GetRequest& request) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  uint32_t qi = 0;
  Status status = QueueEntryFor(request.queue_id, &qi);
  if (!status.ok()) return Finish(status);
  Held held;
  status = LockSession(&held, request.fail_if_quiescing);
  if (!status.ok()) return Finish(status);
  journal::QueueEntry& q = h_->queues[qi];
  if (q.qid != request.queue_id) {
    queue_cache_.erase(request.queue_id);
    return Fail(MQRC_Q_DELETED, "queue was deleted");
  }
  status = CheckGet(q.get_inhibited != 0);
  if (!status.ok()) return status;
  bool after_cursor = request.mode == GetMode::kBrowseNext && request.cursor->valid;
  int64_t now = NowMs();
  std::vector<uint32_t> expired;
  uint32_t found = kNil;
  // Whether entry `m` is eligible apart from its expiry.
  auto eligible = [&](const journal::MsgEntry& m) {
    if (m.state != journal::kCommitted) return false;
    int64_t rank = 9 - m.priority;
    if (after_cursor && (rank < request.cursor->rank ||
                         (rank == request.cursor->rank &&
                          static_cast<int64_t>(m.mno) <= request.cursor->seq)))
      return false;
    if (request.match_msg_id && std::memcmp(m.msg_id, request.msg_id, sizeof m.msg_id) != 0)
      return false;
    if (request.match_correl_id &&
        std::memcmp(m.correl_id, request.correl_id, sizeof m.correl_id) != 0)
      return false;
    return true;
  };
  if (request.match_msg_id || request.match_correl_id) {
    // Only the messages whose id falls in the same bucket: the best of
    // them in delivery order (highest priority, then oldest).
    bool by_msg_id = request.match_msg_id;
    const uint8_t* id = by_msg_id ? request.msg_id : request.correl_id;
    uint32_t bucket = journal::IdBucket(qi, id);
    uint32_t first = by_msg_id ? h_->msgid_buckets[bucket] : h_->correl_buckets[bucket];
    journal::ChainWalk walk(h_, e_, first,
                            by_msg_id ? &journal::MsgEntry::msgid_next
                                      : &journal::MsgEntry::correl_next,
                            by_msg_id ? &journal::MsgEntry::msgid_prev
                                      : &journal::MsgEntry::correl_prev);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = e_[i];
      if (m.queue == qi && eligible(m)) {
        if (!journal::ValidPriority(m.priority))
          return IndexDamaged("entry " + std::to_string(i) + " of queue " + std::to_string(qi) +
                              " has priority " + std::to_string(m.priority) + ", out of range");
        if (m.expiry_at != 0 && m.expiry_at <= now) {
          expired.push_back(i);
        } else if (found == kNil || m.priority > e_[found].priority ||
                   (m.priority == e_[found].priority && m.mno < e_[found].mno)) {
          found = i;
        }
      }
    }
    if (walk.damaged())
      return IndexDamaged(std::string(by_msg_id ? "MsgId" : "CorrelId") + " bucket " +
                          std::to_string(bucket) + " " + walk.Problem());
  }
  // A browse goes on from the message under its cursor when its entry still
  // holds it (same message, still on this queue's FIFO): each step then
  // costs what it reads, not the cursor's depth in the queue.
  uint32_t resume = kNil;
  if (after_cursor && request.cursor->hint != BrowseCursor::kNoHint) {
    uint32_t i = request.cursor->hint;
    if (journal::ValidEntry(h_, i) && static_cast<int64_t>(e_[i].mno) == request.cursor->seq &&
        journal::ValidPriority(e_[i].priority) && 9 - e_[i].priority == request.cursor->rank &&
        journal::OnFifo(e_[i], qi, e_[i].priority))
      resume = i;
  }
  for (int p = journal::kPriorities - 1;
       p >= 0 && found == kNil && !request.match_msg_id && !request.match_correl_id; --p) {
    int64_t rank = 9 - p;
    if (after_cursor && rank < request.cursor->rank) continue;
    if (q.head[p] == kNil) continue;
    bool resuming = resume != kNil && rank == request.cursor->rank;
    journal::ChainWalk walk(h_, e_, resuming ? resume : q.head[p], &journal::MsgEntry::next,
                            &journal::MsgEntry::prev, resuming ? e_[resume].prev : kNil);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = e_[i];
      if (!journal::OnFifo(m, qi, static_cast<uint32_t>(p)))
        return IndexDamaged(journal::FifoName(qi, p) + " holds entry " + std::to_string(i) +
                            " of queue " + std::to_string(m.queue) + " priority " +
                            std::to_string(m.priority) + " state " + std::to_string(m.state));
      if (!eligible(m)) continue;
      if (m.expiry_at != 0 && m.expiry_at <= now) {
        expired.push_back(i);  // removed when a get meets it
        continue;
      }
      found = i;
      break;
    }
    if (walk.damaged()) return IndexDamaged(journal::FifoName(qi, p) + " " + walk.Problem());
  }
  // An expired message is removed unseen: that it is the journal's message
  // and that it expired is checked against the journal first, so that a
  // damaged entry never removes a live message.  One that cannot be read
  // stays for a later get.
  journal::RecordBuilder record;
  size_t verified = 0;
  for (uint32_t i : expired) {
    MQMD expired_md;
    std::string expired_body, damage;
    bool whole = false;
    Status read = ReadEntry(i, &expired_md, &expired_body, &whole, &damage);
    if (!damage.empty()) return IndexDamaged(damage);
    if (!read.ok()) continue;
    record.Remove(e_[i].mno);
    expired[verified++] = i;
  }
  expired.resize(verified);
  bool durable = false;
  bool take = false;
  if (found != kNil) {
    StoredMessage message;
    status = LoadMessage(found, &message);
    if (!status.ok() && h_->rebuild_needed != 0) return Finish(status);  // the index's damage
    if (!status.ok()) {
      found = kNil;
    } else if (request.decide(message) == GetDecision::kTake) {
      take = true;
      journal::MsgEntry& m = e_[found];
      if (request.mode != GetMode::kRemove) {
        request.cursor->valid = true;
        request.cursor->rank = 9 - m.priority;
        request.cursor->seq = static_cast<int64_t>(m.mno);
        request.cursor->hint = found;
      } else if (request.syncpoint) {
        m.state = journal::kGot;
        m.owner = slot_;
        m.uow_next = h_->slots[slot_].uow_head;
        h_->slots[slot_].uow_head = found;
        got_.push_back(m.mno);  // checked against the journal by LoadMessage
        uow_durable_ = uow_durable_ || m.persistent;
      } else {
        record.Remove(m.mno);
        durable = m.persistent;
      }
    }
  }
  uint64_t start = 0, end = 0, seq = 0;
  if (!record.empty()) {
    Status appended = AppendRecord(&record, &start, &end, &seq);
    if (!appended.ok()) {
      held.Release();
      return Finish(appended);
    }
    // The record is written: damage found now leaves the get done, and
    // the rebuild replays the removals.
    std::string damage;
    for (uint32_t i : expired)
      if (damage.empty() && !PublishRemove(i, &damage)) IndexDamaged(damage);
    if (damage.empty() && take && request.mode == GetMode::kRemove && !request.syncpoint &&
        !PublishRemove(found, &damage))
      IndexDamaged(damage);
  }
  held.Release();
  if (!status.ok()) return Finish(status);  // a damaged message (set aside), or unreadable
  if (found == kNil) return Finish(Fail(MQRC_NO_MSG_AVAILABLE, "no message available"));
  // A persistent message removed outside a unit of work stays removed
  // after a power failure too.
  if (durable) status = SyncTo(end, seq, append_gen_);
  return Finish(status);
}

Status JournalStore::Commit() { return Finish(EndUnitOfWork(true)); }

Status JournalStore::Backout() { return Finish(EndUnitOfWork(false)); }

Status JournalStore::EndUnitOfWork(bool commit) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  std::vector<TriggerPlan> plans;
  std::vector<uint32_t> counts;
  if (commit) {
    for (const PendingPut& put : puts_) {
      if (journal::Load(h_->queues[put.queue].trigger) == 0) continue;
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
  Held held;
  Status status = Lock(&held);
  if (status.ok()) status = CheckSession(false);
  if (!status.ok()) {
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
    return status;
  }
  bool changed = false;
  if (!commit) {
    status = BackoutSlot(slot_, &changed);
    held.Release();
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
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
  journal::ChainWalk walk(h_, e_, h_->slots[slot_].uow_head, &journal::MsgEntry::uow_next);
  for (uint32_t i; damage.empty() && walk.Next(&i);) {
    const journal::MsgEntry& m = e_[i];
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
  if (walk.damaged())
    damage = "open work of slot " + std::to_string(slot_) + ": " + walk.Problem();
  if (damage.empty()) {
    for (const PendingPut& put : puts_) {
      const journal::MsgEntry& m = e_[put.entry];
      // Its queue cannot have been deleted: the reservation counts in it.
      if (!journal::ValidEntry(h_, put.entry) || m.state != journal::kReserved ||
          m.owner != slot_ || h_->queues[put.queue].qid != put.qid)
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
    DropDamagedWork(slot_, damage);
    held.Release();
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
    SignalChange();
    return Fail(MQRC_BACKED_OUT, "journal index damaged: the unit of work was backed out");
  }
  journal::RecordBuilder record;
  for (uint32_t i : removed) record.Remove(e_[i].mno);
  // Triggers see the queues as they are before the unit of work.
  std::vector<uint32_t> trigger_entries;
  std::vector<size_t> trigger_offsets;
  // Nothing written yet: on damage the unit of work stays open, kept by the
  // rebuild, and the commit may be tried again.
  status = FireTriggers(&plans, counts, &record, &trigger_entries, &trigger_offsets);
  if (!status.ok()) return status;
  // The copies a unit of work puts share one body in the record.
  std::unordered_map<std::string_view, uint32_t> bodies;
  std::vector<size_t> md_offsets(puts_.size());
  std::vector<uint32_t> body_index(puts_.size());
  for (size_t k = 0; k < puts_.size(); ++k) {
    PendingPut& put = puts_[k];
    journal::MsgEntry& m = e_[put.entry];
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
    auto [it, added] = bodies.emplace(put.message.body, 0);
    if (added) it->second = record.Body(put.message.body);
    body_index[k] = it->second;
    m.mno = h_->next_mno++;
    journal::PlaceFields fields{};
    fields.mno = m.mno;
    fields.qid = put.qid;
    fields.expiry_at = m.expiry_at;
    fields.body_index = body_index[k];
    fields.crc = m.crc =
        MessageChecksum(put.message.md, put.message.body.data(), put.message.body.size());
    fields.priority = m.priority;
    fields.persistent = m.persistent;
    record.Place(fields, put.message.md, &md_offsets[k]);
  }
  uint64_t start = 0, end = 0, seq = 0;
  if (!record.empty()) {
    FaultPoint("in-mutex");
    status = AppendRecord(&record, &start, &end, &seq);
    // The index found damaged: the unit of work stays open, kept by the
    // rebuild, and the commit may be tried again.
    if (!status.ok() && h_->rebuild_needed != 0) return status;
    if (!status.ok()) {
      // Nothing was written: the unit of work is backed out whole.
      for (uint32_t t : trigger_entries) {
        --h_->queues[e_[t].queue].stored;
        journal::FreeEntry(h_, e_, t);
      }
      BackoutSlot(slot_, &changed);
      held.Release();
      puts_.clear();
      got_.clear();
      uow_durable_ = false;
      if (changed) SignalChange();
      return status;
    }
  }
  // The record is in the journal: damage found from here on leaves the
  // commit done (the rebuild replays it) and stops the publishing.
  for (uint32_t i : removed)
    if (damage.empty() && !PublishRemove(i, &damage)) IndexDamaged(damage);
  for (size_t k = 0; k < puts_.size() && damage.empty(); ++k) {
    uint32_t index = puts_[k].entry;
    journal::MsgEntry& m = e_[index];
    m.md_lsn = start + md_offsets[k];
    m.body_lsn = start + record.BodyOffset(body_index[k]);
    m.body_len = static_cast<uint32_t>(puts_[k].message.body.size());
    m.state = journal::kCommitted;
    m.owner = -1;
    m.uow_next = kNil;
    if (!journal::LinkQueue(h_, e_, index, &damage) ||
        !journal::LinkSegment(h_, e_, index, h_->tail_slot, &damage)) {
      IndexDamaged(damage);
      break;
    }
    ++h_->queues[m.queue].committed;
    ++h_->queues[m.queue].enqueued;
  }
  for (size_t k = 0; k < trigger_entries.size() && damage.empty(); ++k) {
    journal::MsgEntry& t = e_[trigger_entries[k]];
    t.md_lsn = start + trigger_offsets[k];
    t.body_lsn = start + record.BodyOffset(t.body_len);  // body_len holds the body index here
    t.body_len = sizeof(MQTM);
    t.state = journal::kCommitted;
    if (!journal::LinkQueue(h_, e_, trigger_entries[k], &damage) ||
        !journal::LinkSegment(h_, e_, trigger_entries[k], h_->tail_slot, &damage)) {
      IndexDamaged(damage);
      break;
    }
    ++h_->queues[t.queue].committed;
    ++h_->queues[t.queue].enqueued;
  }
  h_->slots[slot_].uow_head = kNil;
  if (!record.empty() && damage.empty()) CarryForwardAfterCommit();
  std::vector<uint32_t> woken;
  for (const PendingPut& put : puts_) woken.push_back(put.queue);
  for (uint32_t t : trigger_entries)
    if (journal::ValidQueue(e_[t].queue)) woken.push_back(e_[t].queue);
  held.Release();
  std::sort(woken.begin(), woken.end());
  woken.erase(std::unique(woken.begin(), woken.end()), woken.end());
  for (uint32_t qi : woken) SignalQueue(qi);
  RecordTriggerProblems(plans);
  bool durable = uow_durable_;
  puts_.clear();
  got_.clear();
  uow_durable_ = false;
  if (durable && !record.empty()) return SyncTo(end, seq, append_gen_);
  return Ok();
}

Status JournalStore::PlanTriggers(std::vector<TriggerPlan>* plans) {
  for (TriggerPlan& plan : *plans) {
    plan.qid = journal::Load(h_->queues[plan.queue].qid);
    Status status;
    auto read = db_.Prepare(
        "SELECT q.name, q.trigger_control, q.trigger_type, q.initiation_queue, q.process_name, "
        "q.trigger_data, (SELECT count(*) FROM handles h WHERE h.qid = q.qid AND h.input > 0), "
        "(SELECT i.qid FROM queues i WHERE i.name = q.initiation_queue), "
        "p.appl_id, p.env_data, p.user_data, p.name IS NOT NULL "
        "FROM queues q LEFT JOIN processes p ON p.name = q.process_name WHERE q.qid = ?",
        &status);
    if (!read) return status;
    read->Bind(1, plan.qid);
    if (!read->Step()) {
      if (!read->status().ok()) return read->status();
      plan.settings = TriggerSettings{};  // no queue, no trigger
      continue;
    }
    plan.settings.queue_name = read->Text(0);
    plan.settings.control = read->Int(1) != 0;
    plan.settings.type = static_cast<MQLONG>(read->Int(2));
    plan.settings.initiation_queue = read->Text(3);
    plan.settings.process_name = read->Text(4);
    plan.settings.trigger_data = read->Text(5);
    plan.open_for_input = read->Int(6) > 0;
    plan.initq_qid = read->IsNull(7) ? 0 : read->Int(7);
    plan.process_found = read->Int(11) != 0;
    mqadmin::ProcessDefinition process;
    if (plan.process_found)
      process = {plan.settings.process_name, read->Text(8), read->Text(9), read->Text(10)};
    read.reset();
    MQTM tm = MakeTriggerMessage(plan.settings, process);
    plan.body.assign(reinterpret_cast<const char*>(&tm), sizeof tm);
    plan.initq_index = kNil;
    if (plan.initq_qid != 0 && plan.initq_qid != plan.qid) {
      uint32_t iq = 0;
      // One without an index entry counts as missing.
      if (QueueEntryFor(plan.initq_qid, &iq).ok()) plan.initq_index = iq;
    }
    plan.md = MakeTriggerDescriptor(ccsid());
  }
  return Ok();
}

Status JournalStore::FireTriggers(std::vector<TriggerPlan>* plans,
                                const std::vector<uint32_t>& counts,
                                journal::RecordBuilder* record,
                                std::vector<uint32_t>* trigger_entries,
                                std::vector<size_t>* md_offsets) {
  int64_t now = NowMs();
  for (size_t k = 0; k < plans->size(); ++k) {
    TriggerPlan& plan = (*plans)[k];
    const journal::QueueEntry& q = h_->queues[plan.queue];
    if (q.qid != plan.qid) continue;
    TriggerFacts facts;
    facts.new_messages = counts[k];
    if (TriggerDue(plan.settings, facts) == 0) continue;
    if (TriggerWatchesQueue(plan.settings)) {
      // Expired messages do not count: they are gone for every reader.
      for (uint32_t p = 0; p < journal::kPriorities && !facts.had_messages; ++p) {
        journal::ChainWalk walk(h_, e_, q.head[p], &journal::MsgEntry::next,
                                &journal::MsgEntry::prev);
        for (uint32_t i; !facts.had_messages && walk.Next(&i);)
          facts.had_messages = e_[i].expiry_at == 0 || e_[i].expiry_at > now;
        if (walk.damaged()) return IndexDamaged(journal::FifoName(plan.queue, p) + " " +
                                                walk.Problem());
      }
      facts.open_for_input = plan.open_for_input;
    }
    facts.initq_is_queue = plan.initq_qid != 0 && plan.initq_qid == plan.qid;
    facts.initq_exists = facts.initq_is_queue ||
                         (plan.initq_index != kNil &&
                          h_->queues[plan.initq_index].qid == plan.initq_qid);
    if (facts.initq_exists && !facts.initq_is_queue) {
      const journal::QueueEntry& iq = h_->queues[plan.initq_index];
      facts.initq_put_inhibited = iq.put_inhibited;
      facts.initq_room = static_cast<int64_t>(iq.max_depth) - iq.stored;
    }
    facts.process_exists = plan.process_found;
    TriggerOutcome outcome = EvaluateTrigger(plan.settings, facts);
    if (!outcome.due) continue;
    plan.evaluated = true;
    plan.problem = outcome.problem;
    if (outcome.count == 0) continue;
    uint32_t body = record->Body(plan.body);
    for (int64_t n = 0; n < outcome.count; ++n) {
      if (!index_.BackEntries(h_->high_water + 1).ok()) {
        plan.problem = TriggerPutProblem("no room on the disk for the journal index");
        break;
      }
      std::string damage;
      uint32_t index = journal::AllocEntry(h_, e_, &damage);
      if (!damage.empty()) return IndexDamaged(damage);
      if (index == kNil) {
        plan.problem = TriggerPutProblem("the journal index is full");
        break;
      }
      MQMD md = plan.md;
      NewMessageId(md.MsgId);
      journal::MsgEntry& t = e_[index];
      t.queue = plan.initq_index;
      t.qid = plan.initq_qid;
      t.priority = 0;
      t.persistent = 0;
      t.mno = h_->next_mno++;
      std::memcpy(t.msg_id, md.MsgId, sizeof t.msg_id);
      std::memcpy(t.correl_id, md.CorrelId, sizeof t.correl_id);
      t.crc = MessageChecksum(md, plan.body.data(), plan.body.size());
      t.body_len = body;  // the body's index until the record is written
      journal::PlaceFields fields{};
      fields.mno = t.mno;
      fields.qid = plan.initq_qid;
      fields.body_index = body;
      fields.crc = t.crc;
      size_t offset = 0;
      record->Place(fields, md, &offset);
      ++h_->queues[plan.initq_index].stored;
      trigger_entries->push_back(index);
      md_offsets->push_back(offset);
    }
  }
  return Ok();
}

void JournalStore::RecordTriggerProblems(const std::vector<TriggerPlan>& plans) {
  for (const TriggerPlan& plan : plans) {
    if (!plan.evaluated) continue;
    Status status;
    auto update = db_.Prepare(
        "UPDATE queues SET trigger_problem = ?1 WHERE qid = ?2 AND trigger_problem != ?1",
        &status);
    if (!update || !update->Bind(1, plan.problem).Bind(2, plan.qid).Run().ok()) continue;
    // Logged when a problem starts or changes, not once per message.
    if (db_.Changes() > 0 && !plan.problem.empty())
      LogTriggerProblem(name_, plan.settings.queue_name, plan.problem);
  }
}

void JournalStore::CarryForwardAfterCommit() {
  // The work is committed whatever happens here: carrying is housekeeping
  // the next commits retry, and its failure (a full disk) must never make
  // a committed call look failed.
  Status carried = CarryForward();
  if (!carried.ok())
    RecordError(name_, "carrying messages forward out of the oldest journal segment failed (" +
                           carried.detail + "); later commits try again");
}

Status JournalStore::CarryForward() {
  // Called once the caller's record is written: damage found here is
  // logged and left to the rebuild, never the caller's failure.
  if (h_->head_gen == 0 || h_->head_gen > h_->tail_gen ||
      h_->tail_gen - h_->head_gen + 1 <= kKeepSegments)
    return Ok();
  uint32_t head = kNil;
  for (uint32_t i = 0; i < journal::SegmentFiles(h_); ++i)
    if (h_->segments[i].gen == h_->head_gen) head = i;
  if (head == kNil || h_->segments[head].live == 0) return Ok();
  journal::RecordBuilder record;
  std::vector<uint32_t> moved;
  std::vector<size_t> md_offsets;
  std::vector<uint32_t> bodies;
  size_t bytes = 0;
  journal::ChainWalk walk(h_, e_, h_->segments[head].head, &journal::MsgEntry::seg_next,
                          &journal::MsgEntry::seg_prev);
  for (uint32_t i; moved.size() < kCarryMessages && bytes < kCarryBytes && walk.Next(&i);) {
    journal::MsgEntry& m = e_[i];
    MQMD md;
    std::string body, damage;
    if (m.segment != head || (m.state != journal::kCommitted && m.state != journal::kGot &&
                              m.state != journal::kAside))
      damage = "segment slot " + std::to_string(head) + " holds entry " + std::to_string(i) +
               " of segment slot " + std::to_string(m.segment) + " state " +
               std::to_string(m.state);
    // Carried whole or not: a damaged one keeps its checksum, and with it
    // its damage, detectable when it is read.
    bool whole = false;
    Status status = damage.empty() ? ReadEntry(i, &md, &body, &whole, &damage) : Ok();
    if (!damage.empty()) {
      IndexDamaged(damage);
      return Ok();
    }
    if (!status.ok()) return status;
    journal::PlaceFields fields{};
    fields.mno = m.mno;
    fields.qid = m.qid;
    fields.expiry_at = m.expiry_at;
    fields.backout = m.backout;
    fields.crc = m.crc;  // the original checksum: damage stays detectable
    fields.priority = m.priority;
    fields.persistent = m.persistent;
    fields.aside = m.state == journal::kAside ? m.aside : uint8_t{journal::kNotAside};
    fields.body_index = record.Body(body);
    size_t offset = 0;
    record.Place(fields, md, &offset);
    moved.push_back(i);
    md_offsets.push_back(offset);
    bodies.push_back(fields.body_index);
    bytes += body.size() + sizeof md;
  }
  if (walk.damaged()) {
    IndexDamaged("segment slot " + std::to_string(head) + " " + walk.Problem());
    return Ok();
  }
  if (moved.empty()) return Ok();
  uint64_t start = 0, end = 0, seq = 0;
  Status status = AppendRecord(&record, &start, &end, &seq);
  if (!status.ok()) return h_->rebuild_needed != 0 ? Ok() : status;
  FaultPoint("carry");
  std::string damage;
  for (size_t k = 0; k < moved.size(); ++k) {
    journal::MsgEntry& m = e_[moved[k]];
    if (!journal::UnlinkSegment(h_, e_, moved[k], &damage)) break;
    m.md_lsn = start + md_offsets[k];
    m.body_lsn = start + record.BodyOffset(bodies[k]);
    if (!journal::LinkSegment(h_, e_, moved[k], h_->tail_slot, &damage)) break;
  }
  if (!damage.empty()) IndexDamaged(damage);
  return Ok();
}

}  // namespace mqi
