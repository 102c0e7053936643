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
#include "calls/context.h"
#include "stores/journal/journal_store.h"
#include "calls/message_ids.h"
#include "core/names.h"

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

Status JournalStore::AppendRecord(const Held& held, journal::RecordBuilder* record, uint64_t* start, uint64_t* end,
                                  uint64_t* seq) {
  RequireHeld(held);
  *seq = header_->next_seq;
  const std::string& bytes = record->Seal(*seq, header_->synced_seq);
  bool rolled = false;
  std::string damage;
  Status status = files_.Append(header_, bytes, *seq, start, &rolled, &damage);
  if (!damage.empty()) return IndexDamaged(held, damage);
  if (!status.ok()) return status;
  ++header_->next_seq;
  append_gen_ = header_->generation;
  *end = *start + bytes.size();
  if (rolled) roll_sync_lsn_ = *end;
  FaultPoint("after-write");
  return Ok();
}

bool JournalStore::PublishRemove(const Held& held, uint32_t index, std::string* damage) {
  RequireHeld(held);
  // UnlinkQueue checks the entry's queue before it is used here; on damage
  // the caller has the index rebuilt, whatever was half changed.
  if (!journal::UnlinkQueue(header_, entries_, index, damage)) return false;
  if (!journal::UnlinkSegment(header_, entries_, index, damage)) return false;
  journal::QueueEntry& q = header_->queues[entries_[index].queue];
  --q.stored;
  --q.committed;
  ++q.dequeued;
  journal::FreeEntry(header_, entries_, index);
  return true;
}

bool JournalStore::Publish(const Held& held, const Placed& placed,
                           const journal::RecordBuilder& record, uint64_t start,
                           std::string* damage) {
  RequireHeld(held);
  journal::MsgEntry& m = entries_[placed.entry];
  m.md_lsn = start + placed.md_offset;
  m.body_lsn = start + record.BodyOffset(placed.body);
  m.body_len = placed.body_len;
  m.state = journal::kCommitted;
  m.owner = -1;
  m.uow_next = kNil;
  if (!journal::LinkQueue(header_, entries_, placed.entry, damage) ||
      !journal::LinkSegment(header_, entries_, placed.entry, header_->tail_slot, damage))
    return false;
  journal::QueueEntry& q = header_->queues[m.queue];
  ++q.committed;
  ++q.enqueued;
  // What this call wrote itself, under the mutex: nothing else can have
  // changed it since.
  assert(q.tail[m.priority] == placed.entry && m.segment == header_->tail_slot &&
         header_->segments[m.segment].tail == placed.entry);
  return true;
}

void JournalStore::Unreserve(const Held& held, const std::vector<Placed>& triggers) {
  RequireHeld(held);
  for (const Placed& t : triggers) {
    --header_->queues[entries_[t.entry].queue].stored;
    journal::FreeEntry(header_, entries_, t.entry);
  }
}

Status JournalStore::ReadEntry(const Held& held, uint32_t index, MQMD* md, std::string* body, bool* whole,
                               std::string* damage, bool* cut_short) {
  RequireHeld(held);
  const journal::MsgEntry& m = entries_[index];
  *whole = false;
  if (!journal::ValidSegmentSlot(header_, m.segment) || !journal::ValidQueue(m.queue)) {
    *damage = "entry " + std::to_string(index) + " names segment slot " +
              std::to_string(m.segment) + " and queue " + std::to_string(m.queue) +
              ", out of range";
    return Ok();
  }
  const journal::Segment& seg = header_->segments[m.segment];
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
  bool queue_agrees = m.state == journal::kAside || header_->queues[m.queue].qid == m.qid;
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
  *whole = journal::MessageCrc(*md, body->data(), body->size()) == m.crc &&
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

Status JournalStore::SetAside(const Held& held, uint32_t index, journal::AsideReason reason) {
  RequireHeld(held);
  journal::MsgEntry& m = entries_[index];
  std::string damage;
  if (!journal::UnlinkQueue(header_, entries_, index, &damage)) return IndexDamaged(held, damage);
  journal::QueueEntry& q = header_->queues[m.queue];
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
  return AppendRecord(held, &record, &start, &end, &seq);
}

Status JournalStore::LoadMessage(const Held& held, uint32_t index, StoredMessage* message) {
  RequireHeld(held);
  journal::MsgEntry& m = entries_[index];
  std::string damage;
  bool whole = false;
  bool cut_short = false;
  Status status = ReadEntry(held, index, &message->md, &message->body, &whole, &damage, &cut_short);
  if (!damage.empty()) return IndexDamaged(held, damage);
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
  if (!damage.empty() && status.ok() && !JournalCopyDamaged(held, index))
    return IndexDamaged(held, "entry " + std::to_string(index) + " (message number " +
                        std::to_string(m.mno) + ") does not lead to the bytes its record in " +
                        slot + " holds");
  if (!damage.empty()) {
    std::string detail("message number ");
    detail += std::to_string(m.mno);
    detail += " in ";
    detail += slot;
    detail += " is damaged: " + damage;
    Status aside = SetAside(held, index, journal::kAsideDamaged);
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
  if (!request.syncpoint && journal::Load(header_->queues[qi].trigger) != 0) {
    plans.push_back(TriggerPlan{});
    plans.back().queue = qi;
    status = PlanTriggers(&plans);
    if (!status.ok()) return Finish(status);
  }
  Held held;
  status = LockSession(&held, request.fail_if_quiescing);
  if (!status.ok()) return Finish(status);
  journal::QueueEntry& q = header_->queues[qi];
  if (q.qid != request.queue_id || q.deleting) {
    queue_cache_.erase(request.queue_id);
    return Fail(MQRC_Q_DELETED, "queue was deleted");
  }
  // The defaults go into the record: one out of range would make the
  // journal itself unreadable at it.
  if (!journal::ValidPriority(q.default_priority) || q.default_persistence > MQPER_PERSISTENT)
    return IndexDamaged(held, "queue " + std::to_string(qi) + " has default priority " +
                        std::to_string(q.default_priority) + " and persistence " +
                        std::to_string(q.default_persistence) + ", out of range");
  MQLONG persistence = message.md.Persistence;
  if (persistence == MQPER_PERSISTENCE_AS_Q_DEF) persistence = q.default_persistence;
  MQLONG priority = message.md.Priority;
  if (priority == MQPRI_PRIORITY_AS_Q_DEF) priority = q.default_priority;
  bool persistent = persistence == MQPER_PERSISTENT;
  if (q.put_inhibited) return Fail(MQRC_PUT_INHIBITED, "queue is put-inhibited");
  if (static_cast<int64_t>(message.body.size()) > q.max_msg_length)
    return Fail(MQRC_MSG_TOO_BIG_FOR_Q, "message longer than the queue's maximum");
  if (static_cast<int64_t>(q.stored) >= q.max_depth) return Fail(MQRC_Q_FULL, "queue is full");
  Status backed = index_.BackEntries(header_->high_water + 1);
  if (!backed.ok()) return backed;
  std::string damage;
  uint32_t index = journal::AllocEntry(header_, entries_, &damage);
  if (!damage.empty()) return IndexDamaged(held, damage);
  if (index == kNil) return Fail(MQRC_Q_FULL, "the journal index holds its maximum of messages");
  MQMD md = message.md;
  md.Priority = priority;
  md.Persistence = persistence;
  md.BackoutCount = 0;
  journal::MsgEntry& m = entries_[index];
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
    m.uow_next = header_->slots[slot_].uow_head;
    header_->slots[slot_].uow_head = index;
    held.Release();
    puts_.push_back(PendingPut{index, qi, request.queue_id,
                               StoredMessage{md, message.body, message.expiry_at_ms}});
    uow_durable_ = uow_durable_ || persistent;
    return Ok();
  }
  journal::RecordBuilder record;
  std::vector<Placed> triggers;
  // Nothing written yet: on damage whatever was taken goes with the rebuild.
  status = FireTriggers(held, &plans, {1}, &record, &triggers);
  if (!status.ok()) return status;
  m.mno = header_->next_mno++;
  journal::PlaceFields fields{};
  fields.mno = m.mno;
  fields.qid = request.queue_id;
  fields.expiry_at = m.expiry_at;
  fields.body_index = record.Body(message.body);
  fields.crc = m.crc = journal::MessageCrc(md, message.body.data(), message.body.size());
  fields.priority = m.priority;
  fields.persistent = m.persistent;
  Placed placed{index, 0, fields.body_index, static_cast<uint32_t>(message.body.size())};
  record.Place(fields, md, &placed.md_offset);
  uint64_t start = 0, end = 0, seq = 0;
  status = AppendRecord(held, &record, &start, &end, &seq);
  if (!status.ok()) {
    --q.stored;
    journal::FreeEntry(header_, entries_, index);
    Unreserve(held, triggers);
    held.Release();
    return Finish(status);
  }
  // The record is in the journal: damage found from here on leaves the put
  // done, and the rebuild replays it.
  if (!Publish(held, placed, record, start, &damage)) IndexDamaged(held, damage);
  std::vector<uint32_t> woken;
  for (size_t k = 0; k < triggers.size() && damage.empty(); ++k) {
    if (!Publish(held, triggers[k], record, start, &damage)) {
      IndexDamaged(held, damage);
      break;
    }
    woken.push_back(entries_[triggers[k].entry].queue);
  }
  if (damage.empty()) CarryForwardAfterCommit(held);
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
  journal::QueueEntry& q = header_->queues[qi];
  if (q.qid != request.queue_id) {
    queue_cache_.erase(request.queue_id);
    return Fail(MQRC_Q_DELETED, "queue was deleted");
  }
  if (q.get_inhibited) return Fail(MQRC_GET_INHIBITED, "queue is get-inhibited");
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
    uint32_t first = by_msg_id ? header_->msgid_buckets[bucket] : header_->correl_buckets[bucket];
    journal::ChainWalk walk(header_, entries_, first,
                            by_msg_id ? &journal::MsgEntry::msgid_next
                                      : &journal::MsgEntry::correl_next,
                            by_msg_id ? &journal::MsgEntry::msgid_prev
                                      : &journal::MsgEntry::correl_prev);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = entries_[i];
      if (m.queue == qi && eligible(m)) {
        if (!journal::ValidPriority(m.priority))
          return IndexDamaged(held, "entry " + std::to_string(i) + " of queue " + std::to_string(qi) +
                              " has priority " + std::to_string(m.priority) + ", out of range");
        if (m.expiry_at != 0 && m.expiry_at <= now) {
          expired.push_back(i);
        } else if (found == kNil || m.priority > entries_[found].priority ||
                   (m.priority == entries_[found].priority && m.mno < entries_[found].mno)) {
          found = i;
        }
      }
    }
    if (walk.damaged())
      return IndexDamaged(held, std::string(by_msg_id ? "MsgId" : "CorrelId") + " bucket " +
                          std::to_string(bucket) + " " + walk.Problem());
  }
  // A browse goes on from the message under its cursor when its entry still
  // holds it (same message, still on this queue's FIFO): each step then
  // costs what it reads, not the cursor's depth in the queue.
  uint32_t resume = kNil;
  if (after_cursor && request.cursor->hint != BrowseCursor::kNoHint) {
    uint32_t i = request.cursor->hint;
    if (journal::ValidEntry(header_, i) && static_cast<int64_t>(entries_[i].mno) == request.cursor->seq &&
        journal::ValidPriority(entries_[i].priority) && 9 - entries_[i].priority == request.cursor->rank &&
        journal::OnFifo(entries_[i], qi, entries_[i].priority))
      resume = i;
  }
  for (int p = journal::kPriorities - 1;
       p >= 0 && found == kNil && !request.match_msg_id && !request.match_correl_id; --p) {
    int64_t rank = 9 - p;
    if (after_cursor && rank < request.cursor->rank) continue;
    if (q.head[p] == kNil) continue;
    bool resuming = resume != kNil && rank == request.cursor->rank;
    journal::ChainWalk walk(header_, entries_, resuming ? resume : q.head[p], &journal::MsgEntry::next,
                            &journal::MsgEntry::prev, resuming ? entries_[resume].prev : kNil);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = entries_[i];
      if (!journal::OnFifo(m, qi, static_cast<uint32_t>(p)))
        return IndexDamaged(held, journal::FifoName(qi, p) + " holds entry " + std::to_string(i) +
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
    if (walk.damaged()) return IndexDamaged(held, journal::FifoName(qi, p) + " " + walk.Problem());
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
    Status read = ReadEntry(held, i, &expired_md, &expired_body, &whole, &damage);
    if (!damage.empty()) return IndexDamaged(held, damage);
    if (!read.ok()) continue;
    record.Remove(entries_[i].mno);
    expired[verified++] = i;
  }
  expired.resize(verified);
  bool durable = false;
  bool take = false;
  if (found != kNil) {
    StoredMessage message;
    status = LoadMessage(held, found, &message);
    if (!status.ok() && header_->rebuild_needed != 0) return Finish(status);  // the index's damage
    if (!status.ok()) {
      found = kNil;
    } else if (request.decide(message) == GetDecision::kTake) {
      take = true;
      journal::MsgEntry& m = entries_[found];
      if (request.mode != GetMode::kRemove) {
        request.cursor->valid = true;
        request.cursor->rank = 9 - m.priority;
        request.cursor->seq = static_cast<int64_t>(m.mno);
        request.cursor->hint = found;
      } else if (request.syncpoint) {
        m.state = journal::kGot;
        m.owner = slot_;
        m.uow_next = header_->slots[slot_].uow_head;
        header_->slots[slot_].uow_head = found;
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
    Status appended = AppendRecord(held, &record, &start, &end, &seq);
    if (!appended.ok()) {
      held.Release();
      return Finish(appended);
    }
    // The record is written: damage found now leaves the get done, and
    // the rebuild replays the removals.
    std::string damage;
    for (uint32_t i : expired)
      if (damage.empty() && !PublishRemove(held, i, &damage)) IndexDamaged(held, damage);
    if (damage.empty() && take && request.mode == GetMode::kRemove && !request.syncpoint &&
        !PublishRemove(held, found, &damage))
      IndexDamaged(held, damage);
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
  Held held;
  Status status = Lock(&held);
  if (status.ok()) status = CheckSession(held, false);
  if (!status.ok()) {
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
    return status;
  }
  bool changed = false;
  if (!commit) {
    status = BackoutSlot(held, slot_, &changed);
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
  journal::ChainWalk walk(header_, entries_, header_->slots[slot_].uow_head, &journal::MsgEntry::uow_next);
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
  if (walk.damaged())
    damage = "open work of slot " + std::to_string(slot_) + ": " + walk.Problem();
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
    puts_.clear();
    got_.clear();
    uow_durable_ = false;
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
  // The copies a unit of work puts share one body in the record.
  std::unordered_map<std::string_view, uint32_t> bodies;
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
    auto [it, added] = bodies.emplace(put.message.body, 0);
    if (added) it->second = record.Body(put.message.body);
    placed[k] = Placed{put.entry, 0, it->second, static_cast<uint32_t>(put.message.body.size())};
    m.mno = header_->next_mno++;
    journal::PlaceFields fields{};
    fields.mno = m.mno;
    fields.qid = put.qid;
    fields.expiry_at = m.expiry_at;
    fields.body_index = placed[k].body;
    fields.crc = m.crc =
        journal::MessageCrc(put.message.md, put.message.body.data(), put.message.body.size());
    fields.priority = m.priority;
    fields.persistent = m.persistent;
    record.Place(fields, put.message.md, &placed[k].md_offset);
  }
  uint64_t start = 0, end = 0, seq = 0;
  if (!record.empty()) {
    FaultPoint("in-mutex");
    status = AppendRecord(held, &record, &start, &end, &seq);
    // The index found damaged: the unit of work stays open, kept by the
    // rebuild, and the commit may be tried again.
    if (!status.ok() && header_->rebuild_needed != 0) return status;
    if (!status.ok()) {
      // Nothing was written: the unit of work is backed out whole.
      Unreserve(held, triggers);
      BackoutSlot(held, slot_, &changed);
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
    if (damage.empty() && !PublishRemove(held, i, &damage)) IndexDamaged(held, damage);
  // Its puts first, then the trigger messages, as the record lists them.
  placed.insert(placed.end(), triggers.begin(), triggers.end());
  for (const Placed& p : placed) {
    if (!damage.empty()) break;
    if (!Publish(held, p, record, start, &damage)) IndexDamaged(held, damage);
  }
  header_->slots[slot_].uow_head = kNil;
  if (!record.empty() && damage.empty()) CarryForwardAfterCommit(held);
  std::vector<uint32_t> woken;
  for (const PendingPut& put : puts_) woken.push_back(put.queue);
  for (const Placed& t : triggers)
    if (journal::ValidQueue(entries_[t.entry].queue)) woken.push_back(entries_[t.entry].queue);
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

void JournalStore::CarryForwardAfterCommit(const Held& held) {
  RequireHeld(held);
  // The work is committed whatever happens here: carrying is housekeeping
  // the next commits retry, and its failure (a full disk) must never make
  // a committed call look failed.
  Status carried = CarryForward(held);
  if (!carried.ok())
    RecordError(name_, "carrying messages forward out of the oldest journal segment failed (" +
                           carried.detail + "); later commits try again");
}

Status JournalStore::CarryForward(const Held& held) {
  RequireHeld(held);
  // Called once the caller's record is written: damage found here is
  // logged and left to the rebuild, never the caller's failure.
  if (header_->head_gen == 0 || header_->head_gen > header_->tail_gen ||
      header_->tail_gen - header_->head_gen + 1 <= kKeepSegments)
    return Ok();
  uint32_t head = kNil;
  for (uint32_t i = 0; i < journal::SegmentFiles(header_); ++i)
    if (header_->segments[i].gen == header_->head_gen) head = i;
  if (head == kNil || header_->segments[head].live == 0) return Ok();
  journal::RecordBuilder record;
  std::vector<uint32_t> moved;
  std::vector<size_t> md_offsets;
  std::vector<uint32_t> bodies;
  size_t bytes = 0;
  journal::ChainWalk walk(header_, entries_, header_->segments[head].head, &journal::MsgEntry::seg_next,
                          &journal::MsgEntry::seg_prev);
  for (uint32_t i; moved.size() < kCarryMessages && bytes < kCarryBytes && walk.Next(&i);) {
    journal::MsgEntry& m = entries_[i];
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
    Status status = damage.empty() ? ReadEntry(held, i, &md, &body, &whole, &damage) : Ok();
    if (!damage.empty()) {
      IndexDamaged(held, damage);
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
    IndexDamaged(held, "segment slot " + std::to_string(head) + " " + walk.Problem());
    return Ok();
  }
  if (moved.empty()) return Ok();
  uint64_t start = 0, end = 0, seq = 0;
  Status status = AppendRecord(held, &record, &start, &end, &seq);
  if (!status.ok()) return header_->rebuild_needed != 0 ? Ok() : status;
  FaultPoint("carry");
  std::string damage;
  for (size_t k = 0; k < moved.size(); ++k) {
    journal::MsgEntry& m = entries_[moved[k]];
    if (!journal::UnlinkSegment(header_, entries_, moved[k], &damage)) break;
    m.md_lsn = start + md_offsets[k];
    m.body_lsn = start + record.BodyOffset(bodies[k]);
    if (!journal::LinkSegment(header_, entries_, moved[k], header_->tail_slot, &damage)) break;
  }
  if (!damage.empty()) IndexDamaged(held, damage);
  return Ok();
}

}  // namespace mqi
