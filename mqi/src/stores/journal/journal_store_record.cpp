// journal_store_record.cpp -- the journal store's one way into the journal:
// appending a record, publishing in the index what it holds (messages put,
// messages removed), and carrying live messages forward out of the oldest
// segment; see journal_store.h.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error_log.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

namespace {

// Segments the journal may hold beyond those with live messages before
// commits start carrying the oldest segment's messages forward.
constexpr uint64_t kKeepSegments = 4;
// How much one commit carries at most, so that no commit waits long.
constexpr size_t kCarryMessages = 32;
constexpr size_t kCarryBytes = 256 * 1024;

}  // namespace

Status JournalStore::AppendRecord(const Held& held, journal::RecordBuilder* record, uint64_t* start,
                                  uint64_t* end, uint64_t* seq) {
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
  // Its effects go into the index in this hold.
  if (!EarlierPending(held, *seq)) header_->published_seq = *seq;
  FaultPoint("after-write");
  return Ok();
}

Status JournalStore::ReserveRecord(const Held& held, journal::RecordBuilder* record,
                                   const std::string** sealed, uint64_t* start, uint64_t* end,
                                   uint64_t* seq, uint32_t* segment) {
  RequireHeld(held);
  *seq = header_->next_seq;
  const std::string& bytes = record->Seal(*seq, header_->synced_seq);
  bool rolled = false;
  std::string damage;
  Status status = files_.Reserve(header_, bytes.size(), *seq, start, segment, &rolled, &damage);
  if (!damage.empty()) return IndexDamaged(held, damage);
  if (!status.ok()) return status;
  ++header_->next_seq;
  append_gen_ = header_->generation;
  *end = *start + bytes.size();
  if (rolled) roll_sync_lsn_ = *end;
  *sealed = &bytes;
  journal::Slot& mine = header_->slots[slot_];
  journal::Store(mine.pend_seq, *seq);  // read outside the mutex too
  mine.pend_start = *start;
  mine.pend_end = *end;
  mine.pend_segment = *segment;
  journal::Store(mine.pend_state, uint32_t{journal::kPendReserved});
  return Ok();
}

bool JournalStore::EarlierPending(const Held& held, uint64_t seq) const {
  RequireHeld(held);
  return EarlierPendingSeen(seq);
}

bool JournalStore::EarlierPendingSeen(uint64_t seq) const {
  uint32_t high = std::min(journal::Load(header_->slot_high), journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    journal::Slot& s = header_->slots[i];
    if (static_cast<int32_t>(i) != slot_ && journal::Pending(journal::Load(s.pend_state)) &&
        journal::Load(s.pend_seq) < seq)
      return true;
  }
  return false;
}

void JournalStore::SpinWhileEarlierPending(uint64_t seq) const {
  // An earlier record takes some microseconds to be written and published:
  // watched for about 50 us (each look a pass over the slots in use and a
  // pause), a wait that would otherwise be a sleep, a wake-up and a switch,
  // and a pass through the mutex only to find the record still pending.
  constexpr int kTurns = 1000;
  for (int i = 0; i < kTurns && EarlierPendingSeen(seq); ++i) journal::CpuPause();
}

void JournalStore::StablePoint(const Held& held, uint64_t* lsn, uint64_t* seq) const {
  RequireHeld(held);
  *lsn = header_->tail_lsn;
  *seq = header_->next_seq - 1;
  uint32_t high = std::min(header_->slot_high, journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    const journal::Slot& s = header_->slots[i];
    uint32_t state = journal::Load(s.pend_state);
    // Written records are in the page cache: a sync started now covers
    // them.  Space still to be written, or written with garbage, is not.
    if ((state == journal::kPendReserved || state == journal::kPendFailed) && s.pend_start < *lsn) {
      *lsn = s.pend_start;
      *seq = s.pend_seq - 1;
    }
  }
}

bool JournalStore::FindDeadReserver(const Held& held) {
  RequireHeld(held);
  uint32_t high = std::min(header_->slot_high, journal::kMaxSlots);
  for (uint32_t i = 0; i < high; ++i) {
    const journal::Slot& s = header_->slots[i];
    if (static_cast<int32_t>(i) == slot_ || !journal::Pending(journal::Load(s.pend_state)))
      continue;
    // A reservation of a record published already, or of one never
    // handed out, is a slot scribbled on: it would hold everyone after it
    // back for as long as its connection lives.
    if (s.pend_seq <= header_->published_seq || s.pend_seq >= header_->next_seq) {
      IndexDamaged(held, "slot " + std::to_string(i) + " shows journal record " +
                             std::to_string(s.pend_seq) +
                             " as being written, which cannot be (records up to " +
                             std::to_string(header_->published_seq) + " are published, " +
                             std::to_string(header_->next_seq) + " is the next)");
      return true;
    }
    if (catalog_.ConnectionAlive(s.conn_id)) continue;
    if (header_->rebuild_needed == 0) {
      header_->rebuild_needed = 1;
      RecordError(name_, "a process ended between reserving journal space for record " +
                             std::to_string(s.pend_seq) +
                             " and publishing it; rebuilding the index from the journal, live "
                             "connections keep their open work");
    }
    return true;
  }
  return false;
}

void JournalStore::SleepForPublish(uint32_t epoch, int timeout_ms) {
  std::atomic_ref<uint32_t> waiters(header_->publish_waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  journal::FutexWait(&header_->publish_epoch, epoch, timeout_ms);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
}

Status JournalStore::LockForPublish(Held* held, uint64_t seq, uint32_t* state) {
  Status status = LockBehindReservations(held, seq, false, true);
  if (status.ok()) *state = header_->slots[slot_].pend_state;
  return status;
}

Status JournalStore::LockWhenNoneWriting(Held* held, bool fail_if_quiescing) {
  return LockBehindReservations(held, UINT64_MAX, fail_if_quiescing, false);
}

Status JournalStore::LockBehindReservations(Held* held, uint64_t seq, bool fail_if_quiescing,
                                            bool own) {
  // How long a caller waits behind an earlier reservation before it looks
  // whether that one's process has gone; a write takes well under a
  // millisecond, so this only matters after a death.
  constexpr int64_t kPatienceMs = 50;
  constexpr int kSleepMs = 20;
  int64_t since = MonotonicMs();
  // Only earlier reservations block it, and no new one is earlier than a
  // reservation of its own: that wait ends once the slowest of them is
  // published.  A writer that never gets on (a stopped process) is waited
  // for as long as a holder of the mutex would be.
  int64_t deadline = since + journal::LockTimeoutMs();
  while (true) {
    SpinWhileEarlierPending(seq);
    Status status = LockSession(held, fail_if_quiescing);
    if (!status.ok()) return status;
    // A rebuild meanwhile may have settled the session's own reservation.
    if (own && !journal::Pending(header_->slots[slot_].pend_state)) return Ok();
    if (!EarlierPending(*held, seq)) return Ok();
    if (MonotonicMs() >= deadline) {
      // The session's own record stays reserved: the mutex is kept for the
      // caller to give it up in, so that the call's failure is its outcome.
      if (!own) held->Release();
      return Fail(MQRC_RESOURCE_PROBLEM,
                  (own ? "journal record " + std::to_string(seq) : std::string("the call")) +
                      " waited too long for an earlier commit record to be written");
    }
    uint32_t epoch =
        std::atomic_ref<uint32_t>(header_->publish_epoch).load(std::memory_order_seq_cst);
    bool marked = false;
    if (MonotonicMs() - since >= kPatienceMs) {
      marked = FindDeadReserver(*held);
      since = MonotonicMs();
    }
    held->Release();
    if (!marked) SleepForPublish(epoch, kSleepMs);
  }
}

Status JournalStore::WriteFiller(uint32_t segment, uint64_t start, uint64_t length, uint64_t seq) {
  assert(length >= kFillerBytes && length % 8 == 0);
  journal::RecordBuilder filler;
  filler.Body(std::string(length - kFillerBytes, '\0'));
  const std::string& sealed = filler.Seal(seq, header_->synced_seq);
  assert(sealed.size() == length);
  return files_.WriteAt(segment, start, sealed);
}

void JournalStore::EndReservation(const Held& held, bool in_order) {
  RequireHeld(held);
  journal::Slot& mine = header_->slots[slot_];
  if (in_order) header_->published_seq = std::max(header_->published_seq, mine.pend_seq);
  journal::Store(mine.pend_state, uint32_t{journal::kPendNone});
  std::atomic_ref<uint32_t>(header_->publish_epoch).fetch_add(1, std::memory_order_seq_cst);
}

bool JournalStore::Publish(const Held& held, const Placed& placed,
                           const journal::RecordBuilder& record, uint64_t start, uint32_t segment,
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
      !journal::LinkSegment(header_, entries_, placed.entry, segment, damage))
    return false;
  journal::QueueEntry& q = header_->queues[m.queue];
  ++q.committed;
  ++q.enqueued;
  // What this call wrote itself, under the mutex: nothing else can have
  // changed it since.
  assert(q.tail[m.priority] == placed.entry && m.segment == segment &&
         header_->segments[m.segment].tail == placed.entry &&
         journal::GenOf(m.md_lsn) == header_->segments[m.segment].gen);
  return true;
}

void JournalStore::Unreserve(const Held& held, const std::vector<Placed>& triggers) {
  RequireHeld(held);
  for (const Placed& t : triggers) {
    journal::SubStored(header_->queues[entries_[t.entry].queue], 1);
    journal::FreeEntry(header_, entries_, t.entry);
  }
}

bool JournalStore::PublishRemove(const Held& held, uint32_t index, std::string* damage) {
  RequireHeld(held);
  // UnlinkQueue checks the entry's queue before it is used here; on damage
  // the caller has the index rebuilt, whatever was half changed.
  if (!journal::UnlinkQueue(header_, entries_, index, damage)) return false;
  if (!journal::UnlinkSegment(header_, entries_, index, damage)) return false;
  journal::QueueEntry& q = header_->queues[entries_[index].queue];
  journal::SubStored(q, 1);
  --q.committed;
  ++q.dequeued;
  journal::FreeEntry(header_, entries_, index);
  return true;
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
  journal::ChainWalk walk(header_, entries_, header_->segments[head].head,
                          &journal::MsgEntry::seg_next, &journal::MsgEntry::seg_prev);
  for (uint32_t i; moved.size() < kCarryMessages && bytes < kCarryBytes && walk.Next(&i);) {
    journal::MsgEntry& m = entries_[i];
    MQMD md;
    std::string body, damage;
    if (m.segment != head ||
        (m.state != journal::kCommitted && m.state != journal::kGot && m.state != journal::kAside))
      damage = "segment slot " + std::to_string(head) + " holds entry " + std::to_string(i) +
               " of segment slot " + std::to_string(m.segment) + " state " +
               std::to_string(m.state);
    // A message got by a unit of work whose commit record is reserved and
    // not yet published is removed by that record, which comes before this
    // one in the journal: carried now, the copy would follow its removal
    // and bring it back at the next rebuild.  It stays; that commit frees
    // its place.
    if (damage.empty() && m.state == journal::kGot && m.owner >= 0 &&
        static_cast<uint32_t>(m.owner) < journal::kMaxSlots &&
        journal::Pending(journal::Load(header_->slots[m.owner].pend_state)))
      continue;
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
