// journal_store_messages.cpp -- puts and gets of the journal store; the
// record path they share is journal_store_record.cpp, the end of a unit of
// work journal_store_commit.cpp; see journal_store.h.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/queue_rules.h"
#include "stores/journal/journal_store.h"

namespace mqi {

namespace {

// Puts a browse cursor on message `m`, index entry `index`, for the next
// browse to go on from.
void PointCursor(BrowseCursor* cursor, const journal::MsgEntry& m, uint32_t index) {
  cursor->valid = true;
  cursor->rank = 9 - m.priority;
  cursor->seq = static_cast<int64_t>(m.mno);
  cursor->hint = index;
}

// Counts a put in queue `q` once CheckPut allows it with the count as it
// stands, in one atomic step: puts that no mutex orders never take the
// queue past its maximum depth together.
Status CountPut(journal::QueueEntry& q, size_t body_size) {
  std::atomic_ref<uint32_t> stored(q.stored);
  uint32_t seen = stored.load(std::memory_order_acquire);
  for (;;) {
    Status status = CheckPut(
        PutLimits{journal::Load(q.put_inhibited) != 0, journal::Load(q.max_msg_length),
                  journal::Load(q.max_depth), static_cast<int64_t>(seen)},
        body_size);
    if (!status.ok()) return status;
    if (stored.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return Ok();
  }
}

// The descriptor a put stores: the caller's, with its priority and
// persistence resolved and no back-outs.
MQMD PutDescriptor(const MQMD& given, const PutDefaults& resolved) {
  MQMD md = given;
  md.Priority = resolved.priority;
  md.Persistence = resolved.persistence;
  md.BackoutCount = 0;
  return md;
}

// Fills entry `m`, taken for a put on queue entry `qi`, from `md`
// (priority and persistence resolved).
void FillPut(journal::MsgEntry& m, uint32_t qi, int64_t qid, const MQMD& md, int64_t expiry_at) {
  m.queue = qi;
  m.qid = qid;
  m.priority = static_cast<uint8_t>(md.Priority);
  m.persistent = md.Persistence == MQPER_PERSISTENT;
  m.expiry_at = expiry_at;
  std::memcpy(m.msg_id, md.MsgId, sizeof m.msg_id);
  std::memcpy(m.correl_id, md.CorrelId, sizeof m.correl_id);
}

}  // namespace

using journal::kNil;

Status JournalStore::PutOwnWay(const PutRequest& request, uint32_t qi, PutResult* result,
                               bool* done) {
  *done = false;
  if (slot_ < 0) return Ok();
  journal::Slot& s = header_->slots[slot_];
  std::atomic_ref<uint32_t> busy(s.busy);
  // Set before anything of the index is read: a holder freezing puts
  // either sees it and waits, or is seen here.
  busy.store(1, std::memory_order_seq_cst);
  auto own_way_closed = [&] {
    busy.store(0, std::memory_order_release);
    return Ok();
  };
  if (std::atomic_ref<uint32_t>(header_->put_freeze).load(std::memory_order_seq_cst) != 0 ||
      journal::Load(s.token) != token_ || journal::Load(header_->qmgr_state) != kRunning)
    return own_way_closed();
  uint32_t cached = journal::Load(s.cache_n);
  if (cached == 0 || cached > journal::kSlotCache) return own_way_closed();
  uint32_t index = s.cache[cached - 1];
  if (index >= journal::kMaxMessages || entries_[index].state != journal::kCached ||
      entries_[index].owner != slot_)
    return own_way_closed();  // under the mutex, RefillCache finds the damage
  journal::QueueEntry& q = header_->queues[qi];
  uint8_t default_priority = journal::Load(q.default_priority);
  uint8_t default_persistence = journal::Load(q.default_persistence);
  if (journal::Load(q.qid) != request.queue_id || journal::Load(q.deleting) != 0 ||
      !journal::ValidPriority(default_priority) || default_persistence > MQPER_PERSISTENT)
    return own_way_closed();
  const StoredMessage& message = *request.message;
  PutDefaults resolved = ResolvePutDefaults(message.md, default_priority, default_persistence);
  Status status = CountPut(q, message.body.size());
  if (!status.ok()) {
    busy.store(0, std::memory_order_release);
    *done = true;
    return status;
  }
  // Counted, not yet kept: a death here leaves the count one high, and
  // busy set, which has the rebuild count the queue anew.
  FaultPoint("put-counted");
  MQMD md = PutDescriptor(message.md, resolved);
  journal::MsgEntry& m = entries_[index];
  FillPut(m, qi, request.queue_id, md, message.expiry_at_ms);
  m.state = journal::kReserved;
  m.uow_next = s.uow_head;
  journal::Store(s.cache_n, cached - 1);
  journal::Store(s.uow_head, index);
  busy.store(0, std::memory_order_release);
  result->priority = resolved.priority;
  result->persistence = resolved.persistence;
  uow_durable_ = uow_durable_ || resolved.persistence == MQPER_PERSISTENT;
  puts_.push_back(
      PendingPut{index, qi, request.queue_id,
                 StoredMessage{md, std::move(request.message->body), message.expiry_at_ms}});
  *done = true;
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
  if (request.syncpoint) {
    bool done = false;
    status = PutOwnWay(request, qi, result, &done);
    if (done) return Finish(status);
  }
  Held held;
  // A put outside a unit of work is published as it is written: it waits
  // for the commits whose records are being written, so that a queue's
  // messages are published in the order of their numbers (a browse cursor
  // counts on it).
  status = request.syncpoint ? LockSession(&held, request.fail_if_quiescing)
                             : LockWhenNoneWriting(&held, request.fail_if_quiescing);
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
  PutDefaults resolved = ResolvePutDefaults(message.md, q.default_priority, q.default_persistence);
  MQLONG persistence = resolved.persistence;
  MQLONG priority = resolved.priority;
  bool persistent = persistence == MQPER_PERSISTENT;
  // Counted as it is checked, in one step even under the mutex: puts of
  // other connections count themselves without it.
  status = CountPut(q, message.body.size());
  if (!status.ok()) return status;
  Status backed = index_.BackEntries(header_->high_water + 1);
  std::string damage;
  uint32_t index = backed.ok() ? journal::AllocEntry(header_, entries_, &damage) : kNil;
  if (!backed.ok() || !damage.empty() || index == kNil) {
    journal::SubStored(q, 1);
    if (!backed.ok()) return backed;
    if (!damage.empty()) return IndexDamaged(held, damage);
    return Fail(MQRC_Q_FULL, "the journal index holds its maximum of messages");
  }
  MQMD md = PutDescriptor(message.md, resolved);
  journal::MsgEntry& m = entries_[index];
  FillPut(m, qi, request.queue_id, md, message.expiry_at_ms);
  result->priority = priority;
  result->persistence = persistence;
  if (request.syncpoint) {
    // Counted now, written at commit: nothing uncommitted reaches the disk.
    m.state = journal::kReserved;
    m.owner = slot_;
    m.uow_next = header_->slots[slot_].uow_head;
    journal::Store(header_->slots[slot_].uow_head, index);
    // The next puts go their own way.
    RefillCache(held);
    held.Release();
    puts_.push_back(
        PendingPut{index, qi, request.queue_id,
                   StoredMessage{md, std::move(request.message->body), message.expiry_at_ms}});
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
  fields.crc = m.crc = MessageChecksum(md, message.body.data(), message.body.size());
  fields.priority = m.priority;
  fields.persistent = m.persistent;
  Placed placed{index, 0, fields.body_index, static_cast<uint32_t>(message.body.size())};
  record.Place(fields, md, &placed.md_offset);
  uint64_t start = 0, end = 0, seq = 0;
  status = AppendRecord(held, &record, &start, &end, &seq);
  if (!status.ok()) {
    journal::SubStored(q, 1);
    journal::FreeEntry(header_, entries_, index);
    Unreserve(held, triggers);
    held.Release();
    return Finish(status);
  }
  // The record is in the journal: damage found from here on leaves the put
  // done, and the rebuild replays it.
  // Appended in this hold: its segment is still the tail.
  if (!Publish(held, placed, record, start, header_->tail_slot, &damage))
    IndexDamaged(held, damage);
  std::vector<uint32_t> woken;
  for (size_t k = 0; k < triggers.size() && damage.empty(); ++k) {
    if (!Publish(held, triggers[k], record, start, header_->tail_slot, &damage)) {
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
  bool again = false;
  Status status = GetFrom(request, true, &again);
  // The bytes read without the mutex did not hold up: read them under it,
  // where damage is told from a message that moved.
  if (again) status = GetFrom(request, false, &again);
  return status;
}

Status JournalStore::GetFrom(const GetRequest& request, bool read_outside, bool* again) {
  if (broken_) return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  uint32_t qi = 0;
  Status status = QueueEntryFor(request.queue_id, &qi);
  if (!status.ok()) return Finish(status);
  Held held;
  // A get outside a unit of work journals its removal, and syncs it when
  // the message is persistent: like a put outside one, it comes after
  // every commit record still being written, so that its sync does not
  // wait for them.
  status = request.mode == GetMode::kRemove && !request.syncpoint
               ? LockWhenNoneWriting(&held, request.fail_if_quiescing)
               : LockSession(&held, request.fail_if_quiescing);
  if (!status.ok()) return Finish(status);
  journal::QueueEntry& q = header_->queues[qi];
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
    if (after_cursor &&
        (rank < request.cursor->rank ||
         (rank == request.cursor->rank && static_cast<int64_t>(m.mno) <= request.cursor->seq)))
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
    journal::ChainWalk walk(
        header_, entries_, first,
        by_msg_id ? &journal::MsgEntry::msgid_next : &journal::MsgEntry::correl_next,
        by_msg_id ? &journal::MsgEntry::msgid_prev : &journal::MsgEntry::correl_prev);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = entries_[i];
      if (m.queue == qi && eligible(m)) {
        if (!journal::ValidPriority(m.priority))
          return IndexDamaged(held, "entry " + std::to_string(i) + " of queue " +
                                        std::to_string(qi) + " has priority " +
                                        std::to_string(m.priority) + ", out of range");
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
    if (journal::ValidEntry(header_, i) &&
        static_cast<int64_t>(entries_[i].mno) == request.cursor->seq &&
        journal::ValidPriority(entries_[i].priority) &&
        9 - entries_[i].priority == request.cursor->rank &&
        journal::OnFifo(entries_[i], qi, entries_[i].priority))
      resume = i;
  }
  for (int p = journal::kPriorities - 1;
       p >= 0 && found == kNil && !request.match_msg_id && !request.match_correl_id; --p) {
    int64_t rank = 9 - p;
    if (after_cursor && rank < request.cursor->rank) continue;
    if (q.head[p] == kNil) continue;
    bool resuming = resume != kNil && rank == request.cursor->rank;
    journal::ChainWalk walk(header_, entries_, resuming ? resume : q.head[p],
                            &journal::MsgEntry::next, &journal::MsgEntry::prev,
                            resuming ? entries_[resume].prev : kNil);
    for (uint32_t i; walk.Next(&i);) {
      const journal::MsgEntry& m = entries_[i];
      if (!journal::OnFifo(m, qi, static_cast<uint32_t>(p)))
        return IndexDamaged(held, journal::FifoName(qi, p) + " holds entry " + std::to_string(i) +
                                      " of queue " + std::to_string(m.queue) + " priority " +
                                      std::to_string(m.priority) + " state " +
                                      std::to_string(m.state));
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
  // A browse, or a get under syncpoint, changes nothing in the journal: its
  // message is read once the mutex is let go, so that the other processes
  // do not wait for the read and its checksum.
  if (found != kNil && record.empty() && read_outside &&
      (request.mode != GetMode::kRemove || request.syncpoint))
    return GetOutside(&held, request, qi, found, again);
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
        PointCursor(request.cursor, m, found);
      } else if (request.syncpoint) {
        MarkGot(held, found);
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
  if (!status.ok()) return Finish(NameQueue(request.queue_id, std::move(status)));
  if (found == kNil) return Finish(Fail(MQRC_NO_MSG_AVAILABLE, "no message available"));
  // A persistent message removed outside a unit of work stays removed
  // after a power failure too.
  if (durable) status = SyncTo(end, seq, append_gen_);
  return Finish(status);
}

Status JournalStore::GetOutside(Held* held, const GetRequest& request, uint32_t qi, uint32_t found,
                                bool* again) {
  EntryCopy copy;
  CopyEntry(*held, found, &copy);
  // A destructive get marks the message its own first: no other process
  // can take it, and it stays in its segment, while it is read.  (A process
  // that dies now has it backed out as any got message.)  A browse marks
  // nothing: its bytes may be carried or overwritten meanwhile, and then
  // fail their checks.
  bool marked = request.mode == GetMode::kRemove;
  if (marked) MarkGot(*held, found);
  held->Release();
  FaultPoint("get-read-outside");
  StoredMessage message;
  std::string damage;
  bool whole = false;
  Status status = ReadCopy(copy, &message.md, &message.body, &whole, &damage);
  // Only bytes that pass every check are used; the rest is looked at again.
  *again = !(status.ok() && damage.empty() && whole);
  bool taken = false;
  if (!*again) {
    message.md.BackoutCount = static_cast<MQLONG>(copy.entry.backout);
    message.expiry_at_ms = copy.entry.expiry_at;
    taken = request.decide(message) == GetDecision::kTake;
  }
  if (!taken && marked) {
    status = Unmark(qi, found, copy.entry.mno);
    if (!status.ok()) return Finish(status);
  }
  if (*again) return Ok();
  if (taken && marked) {
    got_.push_back(copy.entry.mno);
    uow_durable_ = uow_durable_ || copy.entry.persistent;
  } else if (taken) {
    PointCursor(request.cursor, copy.entry, found);
  }
  return Finish(Ok());
}

void JournalStore::MarkGot(const Held& held, uint32_t index) {
  RequireHeld(held);
  journal::MsgEntry& m = entries_[index];
  m.state = journal::kGot;
  m.owner = slot_;
  m.uow_next = header_->slots[slot_].uow_head;
  header_->slots[slot_].uow_head = index;
}

Status JournalStore::Unmark(uint32_t qi, uint32_t found, uint64_t mno) {
  Held held;
  Status status = Lock(&held);
  if (!status.ok()) {
    // The mark cannot be taken back, so this unit of work must not
    // commit: it would remove a message its application never had.
    broken_ = true;
    return status;
  }
  journal::MsgEntry& m = entries_[found];
  journal::Slot& slot = header_->slots[slot_];
  // Anything else means a rebuild came meanwhile: the index it made
  // already holds the message as committed, and this unit of work's list
  // no longer names it.
  if (m.state == journal::kGot && m.owner == slot_ && m.mno == mno && slot.uow_head == found) {
    slot.uow_head = m.uow_next;
    m.uow_next = kNil;
    m.state = journal::kCommitted;
    m.owner = -1;
  }
  held.Release();
  SignalQueue(qi);
  return Ok();
}

}  // namespace mqi
