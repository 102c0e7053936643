// journal_rebuild.cpp -- rebuilding the shared index from the definitions
// and the journal, and cutting a torn or damaged journal tail.
//
// The live segments carry consecutive generations ending at the newest one;
// records are replayed from the oldest in sequence order.  A message placed
// twice was carried forward (the later place wins); a removal of a message
// never placed removed one whose segment has been reused.  Replay stops at
// the first record that is not whole and sound: everything before it is
// kept, the rest of that segment is zeroed (so that no stale record can
// ever follow the new tail), later segments are freed, and damage -- as
// opposed to the plain end of what was written -- goes to the error log.
//
// Connections live during a rebuild keep their units of work: what they
// hold is only in the index, so it is read out first (each list checked
// link by link) and put back after the replay, their reserved entries at
// the same numbers and the queues at the same entries, since the sessions
// remember both.  A live connection whose list cannot be read whole is
// broken instead (2009), never silently shortened.  Gets of connections
// that are gone return with BackoutCount + 1, as dead connections' do.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "error_log.h"
#include "journal_store.h"
#include "sqlite_schema.h"

namespace mqi {

using journal::kNil;

namespace {

// A connection's open work read out of the index before a rebuild.
struct KeptSlot {
  uint32_t slot;
  journal::Slot saved;
  bool alive;
  std::vector<uint64_t> got;                                  // message numbers
  std::vector<std::pair<uint32_t, journal::MsgEntry>> reserved;  // entry number, entry
};

// A segment file as found on disk.
struct FoundSegment {
  uint32_t slot;
  journal::SegmentHeader header;
  uint64_t file_size;
};

// Whether a whole, sound record with a sequence number above `seq` starts
// anywhere in `data` (8-byte steps): then the record at the end point was
// damaged rather than never written.
bool WholeRecordFollows(const uint8_t* data, size_t size, uint64_t seq) {
  for (size_t off = 0; off + journal::kRecordHeaderBytes <= size; off += 8) {
    uint32_t magic;
    std::memcpy(&magic, data + off, 4);
    if (magic != journal::kRecordMagic) continue;
    uint64_t found;
    std::memcpy(&found, data + off + 16, 8);
    if (found <= seq || found > seq + (uint64_t{1} << 32)) continue;
    journal::ParsedRecord record;
    if (journal::ParseRecord(data + off, size - off, found, &record) == journal::ParseResult::kOk)
      return true;
  }
  return false;
}

}  // namespace

Status JournalStore::Rebuild() {
  journal::Header* h = h_;
  // A rebuild rewrites the whole header: on a full disk it must not store
  // into a hole of the mapping.
  Status backed = index_.BackEntries(0);
  if (!backed.ok()) return backed;
  // What only the index knows: every connection's open work, and where
  // each queue's entry is.
  std::vector<KeptSlot> kept;
  uint32_t old_high = std::min(h->high_water, journal::kMaxMessages);
  for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
    const journal::Slot& s = h->slots[i];
    if (s.token == 0) continue;
    KeptSlot k{i, s, locks_.IsHeldElsewhere(s.conn_id), {}, {}};
    uint32_t index = s.uow_head;
    for (uint32_t steps = 0; index != kNil && index < old_high && steps < old_high; ++steps) {
      const journal::MsgEntry& m = e_[index];
      if (m.owner != static_cast<int32_t>(i)) break;
      if (m.state == journal::kGot) k.got.push_back(m.mno);
      else if (m.state == journal::kReserved) k.reserved.emplace_back(index, m);
      else break;
      index = m.uow_next;
    }
    if (index != kNil) k.alive = false;  // not read whole: broken, not shortened
    kept.push_back(std::move(k));
  }
  std::unordered_map<int64_t, uint32_t> old_queue;
  for (uint32_t qi = 0; qi < journal::kMaxQueues; ++qi)
    if (h->queues[qi].qid != 0) old_queue.emplace(h->queues[qi].qid, qi);

  // Everything after the mutex is reset; the mutex and identity stay.
  uint32_t generation = h->generation + 1;
  size_t keep = offsetof(journal::Header, generation);
  std::memset(reinterpret_cast<char*>(h) + keep, 0, sizeof *h - keep);
  h->generation = generation;
  journal::ClearIdBuckets(h);
  h->free_head = kNil;
  h->tail_slot = 0;

  // Definitions first: the queues and the queue manager's state.
  std::unordered_map<int64_t, uint32_t> queue_of;
  Status status;
  {
    auto read = db_.Prepare(
        "SELECT qid, max_depth, max_msg_length, put_inhibited, get_inhibited, default_priority, "
        "default_persistence, trigger_control, trigger_type FROM queues ORDER BY qid",
        &status);
    if (!read) return status;
    std::vector<bool> taken(journal::kMaxQueues, false);
    std::vector<std::pair<int64_t, mqadmin::QueueAttributes>> rows;
    while (read->Step()) {
      mqadmin::QueueAttributes a;
      a.max_depth = static_cast<MQLONG>(read->Int(1));
      a.max_msg_length = static_cast<MQLONG>(read->Int(2));
      a.put_inhibited = read->Int(3) != 0;
      a.get_inhibited = read->Int(4) != 0;
      a.default_priority = static_cast<MQLONG>(read->Int(5));
      a.default_persistence = static_cast<MQLONG>(read->Int(6));
      a.trigger_control = read->Int(7) != 0;
      a.trigger_type = static_cast<MQLONG>(read->Int(8));
      int64_t qid = read->Int(0);
      rows.emplace_back(qid, a);
      auto old = old_queue.find(qid);
      if (old != old_queue.end() && !taken[old->second]) {
        taken[old->second] = true;
        queue_of[qid] = old->second;
      }
    }
    if (!read->status().ok()) return read->status();
    uint32_t next_free = 0;
    for (const auto& [qid, a] : rows) {
      if (queue_of.count(qid) == 0) {
        while (next_free < journal::kMaxQueues && taken[next_free]) ++next_free;
        if (next_free >= journal::kMaxQueues)
          return Fail(MQRC_UNEXPECTED_ERROR, "more queues than the journal index holds");
        taken[next_free] = true;
        queue_of[qid] = next_free;
      }
      ApplyAttributes(queue_of[qid], a, qid);
    }
    auto state = db_.Prepare("SELECT state FROM qmgr WHERE id = 1", &status);
    if (!state) return status;
    h->qmgr_state = state->Step() ? static_cast<uint32_t>(state->Int(0)) : static_cast<uint32_t>(kStopped);
  }
  queue_cache_.clear();

  // The live connections' reserved entries keep their numbers: the pool
  // is handed out around them.
  std::vector<bool> reserved(old_high, false);
  uint32_t high = 0;
  for (const KeptSlot& k : kept) {
    if (!k.alive) continue;
    for (const auto& [index, entry] : k.reserved) {
      reserved[index] = true;
      high = std::max(high, index + 1);
    }
  }
  h->high_water = high;
  for (uint32_t i = high; i-- > 0;) {
    if (reserved[i]) continue;
    e_[i].next = h->free_head;
    h->free_head = i;
  }

  // The segment files and their headers.
  std::vector<FoundSegment> found;
  uint32_t files = 0;
  if (DIR* dir = ::opendir(files_.dir().c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      unsigned slot = 0;
      char extra = 0;
      int pid = 0;
      // A spare left half made by a process that died.
      if (std::sscanf(entry->d_name, "spare-%d.tm%c", &pid, &extra) == 2 && pid > 0 &&
          ::kill(pid, 0) != 0 && errno == ESRCH)
        ::unlink((files_.dir() + "/" + entry->d_name).c_str());
      if (std::sscanf(entry->d_name, "seg-%4u%c", &slot, &extra) != 1 ||
          slot >= journal::kMaxSegments)
        continue;
      files = std::max(files, slot + 1);
    }
    ::closedir(dir);
  }
  h->segment_files = files;
  std::vector<FoundSegment> valid;
  for (uint32_t slot = 0; slot < files; ++slot) {
    int fd = -1;
    status = files_.Fd(slot, &fd);
    if (!status.ok()) return status;
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(MQRC_UNEXPECTED_ERROR, "stat " + files_.PathOf(slot));
    FoundSegment seg{slot, {}, static_cast<uint64_t>(st.st_size)};
    h->segments[slot].size = seg.file_size;
    h->segments[slot].head = h->segments[slot].tail = kNil;
    if (::pread(fd, &seg.header, sizeof seg.header, 0) == static_cast<ssize_t>(sizeof seg.header) &&
        journal::SegmentHeaderValid(seg.header))
      valid.push_back(seg);
  }
  std::sort(valid.begin(), valid.end(), [](const FoundSegment& a, const FoundSegment& b) {
    return a.header.gen < b.header.gen;
  });
  // The chain: consecutive generations ending at the newest.
  size_t first = valid.size();
  while (first > 0 && (first == valid.size() ||
                       valid[first - 1].header.gen + 1 == valid[first].header.gen))
    --first;
  std::vector<FoundSegment> chain(valid.begin() + static_cast<long>(first), valid.end());

  // Replay.
  std::unordered_map<uint64_t, uint32_t> by_mno;
  uint64_t expected = chain.empty() ? 1 : chain.front().header.first_seq;
  uint64_t max_mno = 0;
  std::string damage;
  size_t kept_segments = 0;
  uint64_t tail_offset = journal::kSegmentHeaderBytes;
  std::vector<uint8_t> data;
  for (size_t k = 0; k < chain.size(); ++k) {
    const FoundSegment& seg = chain[k];
    if (seg.header.first_seq != expected) {
      damage = "the records from sequence number " + std::to_string(expected) +
               " to the start of segment generation " + std::to_string(seg.header.gen) +
               " are missing";
      break;
    }
    uint64_t size = seg.header.size;
    data.assign(size, 0);
    status = files_.Read(seg.slot, 0, data.data(), std::min(size, seg.file_size));
    if (!status.ok()) return status;
    kept_segments = k + 1;
    h->segments[seg.slot].gen = seg.header.gen;
    h->segments[seg.slot].size = size;
    uint64_t off = journal::kSegmentHeaderBytes;
    journal::ParsedRecord record;
    while (true) {
      journal::ParseResult result =
          journal::ParseRecord(data.data() + off, size - off, expected, &record);
      if (result == journal::ParseResult::kDamaged) {
        damage = "the record with sequence number " + std::to_string(expected) +
                 " at offset " + std::to_string(off) + " of segment generation " +
                 std::to_string(seg.header.gen) + " is torn or damaged";
        break;
      }
      if (result == journal::ParseResult::kEnd) {
        if (k + 1 == chain.size() &&
            WholeRecordFollows(data.data() + off, size - off, expected))
          damage = "the record with sequence number " + std::to_string(expected) +
                   " at offset " + std::to_string(off) + " of segment generation " +
                   std::to_string(seg.header.gen) + " is damaged; whole records follow it";
        break;
      }
      for (const journal::ParsedPlace& place : record.places) {
        const journal::PlaceFields& f = place.fields;
        max_mno = std::max(max_mno, f.mno);
        uint64_t md_lsn = journal::Lsn(seg.header.gen, off + place.md_offset);
        uint64_t body_lsn = journal::Lsn(seg.header.gen, off + place.body_offset);
        auto known = by_mno.find(f.mno);
        if (known != by_mno.end()) {
          journal::MsgEntry& m = e_[known->second];
          m.md_lsn = md_lsn;
          m.body_lsn = body_lsn;
          m.segment = seg.slot;
          m.backout = f.backout;
          continue;
        }
        auto queue = queue_of.find(f.qid);
        if (queue == queue_of.end()) continue;  // the queue was deleted
        backed = index_.BackEntries(h->high_water + 1);
        if (!backed.ok()) return backed;
        uint32_t index = journal::AllocEntry(h, e_);
        if (index == kNil)
          return Fail(MQRC_UNEXPECTED_ERROR, "the journal holds more messages than its index");
        journal::MsgEntry& m = e_[index];
        MQMD md;
        std::memcpy(&md, data.data() + off + place.md_offset, sizeof md);
        m.queue = queue->second;
        m.mno = f.mno;
        m.md_lsn = md_lsn;
        m.body_lsn = body_lsn;
        m.body_len = place.body_len;
        m.expiry_at = f.expiry_at;
        m.backout = f.backout;
        m.crc = f.crc;
        m.segment = seg.slot;
        m.state = journal::kCommitted;
        m.priority = f.priority;
        m.persistent = f.persistent;
        std::memcpy(m.msg_id, md.MsgId, sizeof m.msg_id);
        std::memcpy(m.correl_id, md.CorrelId, sizeof m.correl_id);
        by_mno[f.mno] = index;
      }
      for (uint64_t mno : record.removes) {
        auto known = by_mno.find(mno);
        if (known == by_mno.end()) continue;
        journal::FreeEntry(h, e_, known->second);
        by_mno.erase(known);
      }
      for (auto [mno, count] : record.backouts) {
        auto known = by_mno.find(mno);
        if (known != by_mno.end()) e_[known->second].backout = count;
      }
      off += record.length;
      ++expected;
    }
    tail_offset = off;
    if (!damage.empty()) break;
  }

  journal::KillPoint("rebuild");  // the index is half made here

  // The tail: nothing stale may follow it, and everything kept is on disk
  // before anyone relies on it.
  if (kept_segments > 0) {
    const FoundSegment& tail = chain[kept_segments - 1];
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    int fd = -1;
    status = files_.Fd(tail.slot, &fd);
    if (!status.ok()) return status;
    for (uint64_t off = tail_offset; off < tail.header.size; off += zeros.size()) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(zeros.size(), tail.header.size - off));
      if (std::memcmp(data.data() + off, zeros.data(), len) == 0) continue;
      if (::pwrite(fd, zeros.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
        return Fail(MQRC_UNEXPECTED_ERROR, "write " + files_.PathOf(tail.slot));
    }
    h->head_gen = chain.front().header.gen;
    h->tail_gen = tail.header.gen;
    h->tail_slot = tail.slot;
    h->tail_lsn = journal::Lsn(tail.header.gen, tail_offset);
  }
  // Files outside the kept chain are free; their headers go so that they
  // can never be mistaken for part of the journal again.
  for (uint32_t slot = 0; slot < files; ++slot) {
    if (h->segments[slot].gen != 0) continue;
    static const char block[journal::kSegmentHeaderBytes] = {};
    int fd = -1;
    status = files_.Fd(slot, &fd);
    if (!status.ok()) return status;
    if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
      return Fail(MQRC_UNEXPECTED_ERROR, "write " + files_.PathOf(slot));
  }
  for (uint32_t slot = 0; slot < files; ++slot) {
    status = files_.Sync(slot);
    if (!status.ok()) return status;
  }

  // The queues' FIFOs in commit order, the segments' message lists.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(by_mno.size());
  for (auto [mno, index] : by_mno) order.emplace_back(mno, index);
  std::sort(order.begin(), order.end());
  for (auto [mno, index] : order) {
    journal::MsgEntry& m = e_[index];
    journal::LinkQueue(h, e_, index);
    journal::LinkSegment(h, e_, index, m.segment);
    ++h->queues[m.queue].stored;
    ++h->queues[m.queue].committed;
    ++h->queues[m.queue].enqueued;  // the counters start again from what is there
  }
  for (uint32_t slot = 0; slot < files; ++slot)
    if (h->segments[slot].gen != 0 && h->segments[slot].live == 0)
      h->segments[slot].free_at = h->tail_lsn;

  h->next_seq = expected;
  h->next_mno = max_mno + 1;
  h->recovered_seq = expected;
  journal::Store(h->synced_lsn, h->tail_lsn);

  // The open work put back: live connections keep it, gone ones' gets
  // return with BackoutCount + 1.
  journal::RecordBuilder backouts;
  int broken = 0;
  for (const KeptSlot& k : kept) {
    if (k.alive) {
      journal::Slot& s = h->slots[k.slot];
      s = k.saved;
      s.uow_head = kNil;
      h->slot_high = std::max(h->slot_high, k.slot + 1);
    } else if (k.saved.token != 0 && locks_.IsHeldElsewhere(k.saved.conn_id)) {
      ++broken;
    }
    for (uint64_t mno : k.got) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end()) continue;
      journal::MsgEntry& m = e_[known->second];
      if (k.alive) {
        m.state = journal::kGot;
        m.owner = static_cast<int32_t>(k.slot);
        m.uow_next = h->slots[k.slot].uow_head;
        h->slots[k.slot].uow_head = known->second;
      } else {
        ++m.backout;
        backouts.Backout(m.mno, m.backout);
      }
    }
    if (!k.alive) continue;
    for (const auto& [index, entry] : k.reserved) {
      journal::MsgEntry& m = e_[index];
      m = entry;
      m.uow_next = h->slots[k.slot].uow_head;
      h->slots[k.slot].uow_head = index;
      if (m.queue < journal::kMaxQueues) ++h->queues[m.queue].stored;
    }
  }
  if (!backouts.empty()) {
    uint64_t start = 0, end = 0, seq = 0;
    status = AppendRecord(&backouts, &start, &end, &seq);
    if (!status.ok()) return status;
    h->recovered_seq = h->next_seq;
  }
  if (broken > 0)
    RecordError(name_, std::to_string(broken) +
                           " live connection(s) broken by the index rebuild: their open work "
                           "could not be read whole");
  if (!damage.empty())
    RecordError(name_, "journal cut after sequence number " + std::to_string(expected - 1) +
                           ": " + damage + "; every record before it kept, " +
                           std::to_string(by_mno.size()) + " messages recovered");
  h->rebuild_needed = 0;
  // Waiters look again: the rebuilt queues may hold more than they saw.
  std::atomic_ref<uint32_t>(h->change).fetch_add(1);
  journal::FutexWakeAll(&h->change);
  for (uint32_t qi = 0; qi < journal::kMaxQueues; ++qi) {
    if (h->queues[qi].qid == 0) continue;
    std::atomic_ref<uint32_t>(h->queues[qi].change).fetch_add(1);
    journal::FutexWakeAll(&h->queues[qi].change);
  }
  return Ok();
}

}  // namespace mqi
