// journal_rebuild.cpp -- rebuilding the shared index from the definitions
// and the journal.
//
// What the journal's files hold is read first (journal_scan.h: every whole
// record of every segment file, found by its own checksums, and what to
// replay of them), before anything in the index changes: a file that cannot
// be read fails the rebuild and leaves the index as it was.  Records are
// then replayed in sequence order.  A message placed twice was carried
// forward (the later place wins); a removal of a message never placed
// removed one whose segment has been reused.  Damage costs only what is
// damaged: past a lost record replay goes on, a record damaged only in a
// body loses only the messages of that body (set aside), and the messages
// a lost record may have removed are set aside rather than delivered again.
// The torn tail of a crash (records after the last sync) is dropped and
// zeroed, as before.  The error log names what was lost: files, offsets,
// sequence numbers, queues and counts.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/clock.h"
#include "core/error_log.h"
#include "core/io_status.h"
#include "core/queue_rules.h"
#include "stores/journal/journal_scan.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

namespace {

// A connection's open work read out of the index before a rebuild.
struct KeptSlot {
  uint32_t slot;
  journal::Slot saved;
  bool alive;
  std::vector<uint64_t> got;                                     // message numbers
  std::vector<std::pair<uint32_t, journal::MsgEntry>> reserved;  // entry number, entry
  // For a live connection whose commit record was reserved and not yet
  // published: kPendReplayed when the replay found the record (its work is
  // committed, none of it kept), kPendCut when it did not (its space was
  // filled, or the journal cut before it: its work kept, open again).
  // kPendNone otherwise.
  uint32_t outcome = journal::kPendNone;
};

// "journal/seg-0003": a segment file as the error log names it.
std::string FileName(uint32_t slot) {
  char name[32];
  std::snprintf(name, sizeof name, "journal/seg-%04u", slot);
  return name;
}

// Writes to the error log of `qmgr` what the rebuild from `scan` and
// `plan` found and what it cost: files missing or adopted, damaged headers,
// lost records and where their bytes were, bodies damaged, messages set
// aside, a torn tail dropped.  Nothing when the journal was whole.
void ReportRecovery(const std::string& qmgr, const journal::JournalScan& scan,
                    const journal::ReplayPlan& plan, const std::vector<std::string>& body_notes,
                    const std::map<std::string, int>& suspects, size_t kept, size_t aside) {
  std::vector<std::string> lines = scan.notes;
  for (uint32_t slot : scan.missing) lines.push_back(FileName(slot) + " is missing");
  std::string where;  // damaged bytes inside what files held
  std::string tail;   // damaged bytes after the last record kept
  uint64_t last_seq = plan.records.empty() ? 0 : plan.records.back().seq;
  for (const journal::FoundFile& file : scan.files) {
    if (file.blank) continue;
    if (!file.header_valid)
      lines.push_back("the header of " + FileName(file.slot) +
                      " is damaged; its records were found by their own checksums");
    if (file.header_valid && file.file_size < file.header.size)
      tail += "; " + FileName(file.slot) + " is " + std::to_string(file.file_size) +
              " bytes, shorter than the " + std::to_string(file.header.size) + " it was made";
    uint64_t last_offset = 0;
    bool holds_last = false;
    for (const journal::FoundRecord& record : file.records) {
      last_offset = std::max(last_offset, record.offset);
      holds_last = holds_last || record.seq == last_seq;
    }
    for (const journal::DamagedSpan& span : file.damage) {
      std::string text = "bytes " + std::to_string(span.from) + " to " + std::to_string(span.to) +
                         " of " + FileName(file.slot);
      if (span.from < last_offset) where += (where.empty() ? "" : ", ") + text;
      else if (holds_last) tail += "; " + text + " hold no whole record";
    }
  }
  for (const journal::LostRange& lost : plan.lost)
    lines.push_back("records " + std::to_string(lost.from) + " to " + std::to_string(lost.to) +
                    " of the journal are lost (" +
                    (where.empty() ? std::string("their bytes are missing") : "damaged: " + where) +
                    "); the messages they put are lost with them");
  lines.insert(lines.end(), body_notes.begin(), body_notes.end());
  if (!suspects.empty()) {
    std::string counts;
    int total = 0;
    for (const auto& [queue, count] : suspects) {
      counts += (counts.empty() ? "" : ", ") + (queue.empty() ? std::string("?") : queue) + " " +
                std::to_string(count);
      total += count;
    }
    lines.push_back(std::to_string(total) +
                    " message(s) set aside, never delivered, because a lost record may have "
                    "removed them (" +
                    counts + "); qmctl damaged " + qmgr +
                    " lists them, to restore or discard each");
  }
  if (plan.cut || !tail.empty()) {
    std::string text = "journal cut after sequence number " +
                       std::to_string(plan.cut ? plan.cut_at - 1 : last_seq) +
                       ": what follows was written after the last sync and did not all reach "
                       "the disk (a crash or power failure while writing)";
    if (plan.dropped > 0)
      text += "; " + std::to_string(plan.dropped) + " whole record(s) after the gap dropped";
    lines.push_back(text + tail);
  }
  if (plan.duplicates > 0)
    lines.push_back(std::to_string(plan.duplicates) +
                    " sequence number(s) found twice; the newer use kept");
  if (lines.empty()) return;
  for (const std::string& line : lines) RecordError(qmgr, "journal recovery: " + line);
  RecordError(qmgr, "journal recovery: " + std::to_string(kept) + " message(s) recovered, " +
                        std::to_string(aside) + " set aside");
}

}  // namespace

bool JournalStore::CommitsOpenWork(
    const journal::FoundRecord& found, const std::vector<uint64_t>& got,
    const std::vector<std::pair<uint32_t, journal::MsgEntry>>& reserved) {
  std::string bytes(found.length, '\0');
  journal::ParsedRecord parsed;
  if (!files_.Read(found.slot, found.offset, bytes.data(), bytes.size()).ok()) return true;
  journal::ParseResult result = journal::ParseRecord(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                     bytes.size(), found.seq, &parsed);
  if (result != journal::ParseResult::kOk && result != journal::ParseResult::kBodiesDamaged)
    return true;
  // A message is removed once: the gets of the open work are in no other
  // record.  Its puts got their numbers in the commit's own hold.
  if (!got.empty())
    return std::all_of(got.begin(), got.end(), [&](uint64_t mno) {
      return std::find(parsed.removes.begin(), parsed.removes.end(), mno) != parsed.removes.end();
    });
  return std::all_of(reserved.begin(), reserved.end(), [&](const auto& entry) {
    return std::any_of(
        parsed.places.begin(), parsed.places.end(),
        [&](const journal::ParsedPlace& p) { return p.fields.mno == entry.second.mno; });
  });
}

void JournalStore::FillAbandonedRecords(const Held& held, const journal::JournalScan& scan,
                                        std::vector<uint64_t>* filled) {
  RequireHeld(held);
  journal::Header* h = header_;
  for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
    journal::Slot& s = h->slots[i];
    uint32_t state = journal::Load(s.pend_state);
    bool abandoned = state == journal::kPendFailed ||
                     (state == journal::kPendReserved && static_cast<int32_t>(i) != slot_ &&
                      !catalog_.ConnectionAlive(s.conn_id));
    if (!abandoned) continue;
    const uint64_t length = s.pend_end - s.pend_start;
    const uint32_t seg = s.pend_segment;
    // Where the space is, as the reservation left it; anything else is
    // damage, and the scan cuts the journal there as after a crash.
    if (s.pend_end <= s.pend_start || length % 8 != 0 || length < kFillerBytes ||
        length > UINT32_MAX || !journal::ValidSegmentSlot(h, seg) ||
        h->segments[seg].gen != journal::GenOf(s.pend_start) ||
        journal::OffsetOf(s.pend_start) + length > h->segments[seg].size)
      continue;
    const journal::FoundFile* file = nullptr;
    for (const journal::FoundFile& f : scan.files)
      if (f.slot == seg) file = &f;
    if (file == nullptr) continue;
    const uint64_t from = journal::OffsetOf(s.pend_start), to = from + length;
    bool whole = false, others = false;
    for (const journal::FoundRecord& r : file->records) {
      if (r.offset + r.length <= from || r.offset >= to) continue;
      if (r.seq == s.pend_seq && r.offset == from && r.length == length) whole = true;
      else others = true;
    }
    if (whole) continue;  // written whole before its writer died: replayed as it is
    if (others) {
      // Space a real reservation took holds no other record: this slot was
      // scribbled on, and the records there are what the journal keeps.
      RecordError(name_, "slot " + std::to_string(i) + " names journal bytes " +
                             std::to_string(from) + " to " + std::to_string(to) + " of " +
                             FileName(seg) + " as the space of record " +
                             std::to_string(s.pend_seq) +
                             ", but other records are there; they are kept");
      continue;
    }
    Status written = WriteFiller(seg, s.pend_start, length, s.pend_seq);
    if (!written.ok()) {
      RecordError(name_, "commit record " + std::to_string(s.pend_seq) +
                             " of a connection that is gone could not be filled in (" +
                             written.detail + "): the journal is cut there");
      continue;
    }
    filled->push_back(s.pend_seq);
  }
}

Status JournalStore::Rebuild(const Held& held) {
  RequireHeld(held);
  journal::Header* h = header_;
  // A rebuild rewrites the whole header: on a full disk it must not store
  // into a hole of the mapping.
  Status backed = index_.BackEntries(0);
  if (!backed.ok()) return backed;
  // No put of a unit of work may change a slot while it is read and laid
  // out again; one that died half way is counted anew like everything.
  Status frozen = FreezePuts(held);
  if (!frozen.ok()) return frozen;
  // Records reserved by live connections are being written without the
  // mutex: their bytes first, so that the scan sees them whole, and no
  // write lands in a tail this rebuild zeroes or hands out again.  A
  // reservation whose process has gone, or whose write failed, gets a
  // filler record (FillAbandonedRecords).
  int64_t deadline = MonotonicMs() + journal::LockTimeoutMs();
  for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
    const journal::Slot& s = h->slots[i];
    while (journal::Load(s.pend_state) == journal::kPendReserved &&
           static_cast<int32_t>(i) != slot_ && catalog_.ConnectionAlive(s.conn_id)) {
      if (MonotonicMs() >= deadline)
        return Fail(MQRC_RESOURCE_PROBLEM, "the journal index waits for process " +
                                               std::to_string(s.pid) +
                                               " to write its commit record; try again");
      ::usleep(1000);
    }
  }
  // What the files hold, before anything here changes; read again when
  // fillers went in.
  journal::JournalScan scan;
  Status scanned = journal::ScanJournal(&files_, &scan);
  if (!scanned.ok()) return scanned;
  std::vector<uint64_t> filled;
  FillAbandonedRecords(held, scan, &filled);
  if (!filled.empty()) {
    scan = journal::JournalScan();
    scanned = journal::ScanJournal(&files_, &scan);
    if (!scanned.ok()) return scanned;
  }
  journal::ReplayPlan plan;
  journal::PlanReplay(scan, &plan);
  // What only the index knows: every connection's open work, and where
  // each queue's entry is.
  std::vector<KeptSlot> kept;
  uint32_t old_high = std::min(h->high_water, journal::kMaxMessages);
  for (uint32_t i = 0; i < journal::kMaxSlots; ++i) {
    const journal::Slot& s = h->slots[i];
    if (s.token == 0) continue;
    KeptSlot k{i, s, catalog_.ConnectionAlive(s.conn_id), {}, {}};
    uint32_t index = s.uow_head;
    for (uint32_t steps = 0; index != kNil && index < old_high && steps < old_high; ++steps) {
      const journal::MsgEntry& m = entries_[index];
      if (m.owner != static_cast<int32_t>(i)) break;
      if (m.state == journal::kGot) k.got.push_back(m.mno);
      else if (m.state == journal::kReserved) k.reserved.emplace_back(index, m);
      else break;
      index = m.uow_next;
    }
    if (index != kNil) k.alive = false;  // not read whole: broken, not shortened
    if (k.alive && journal::Pending(s.pend_state)) {
      // Found in the journal, and not as the filler put in its place.
      auto found = std::find_if(plan.records.begin(), plan.records.end(),
                                [&](const journal::FoundRecord& r) { return r.seq == s.pend_seq; });
      bool replayed = std::find(filled.begin(), filled.end(), s.pend_seq) == filled.end() &&
                      found != plan.records.end() && CommitsOpenWork(*found, k.got, k.reserved);
      k.outcome = replayed ? journal::kPendReplayed : journal::kPendCut;
      if (replayed) {
        // The replay made its commit: nothing of it is open any more.
        k.got.clear();
        k.reserved.clear();
      }
    }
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
  std::unordered_map<int64_t, std::string> queue_names;
  Status status;
  {
    std::vector<QueueDefinition> queues;
    status = catalog_.ListQueues(&queues);
    if (!status.ok()) return status;
    std::vector<bool> taken(journal::kMaxQueues, false);
    for (const QueueDefinition& queue : queues) {
      queue_names[queue.qid] = queue.name;
      auto old = old_queue.find(queue.qid);
      if (old != old_queue.end() && !taken[old->second]) {
        taken[old->second] = true;
        queue_of[queue.qid] = old->second;
      }
    }
    uint32_t next_free = 0;
    for (const QueueDefinition& queue : queues) {
      if (queue_of.count(queue.qid) == 0) {
        while (next_free < journal::kMaxQueues && taken[next_free]) ++next_free;
        if (next_free >= journal::kMaxQueues)
          return Fail(MQRC_UNEXPECTED_ERROR, "more queues than the journal index holds");
        taken[next_free] = true;
        queue_of[queue.qid] = next_free;
      }
      ApplyAttributes(held, queue_of[queue.qid], queue.attributes, queue.qid);
    }
    int state = kStopped;
    status = catalog_.ReadState(&state);
    if (!status.ok()) return status;
    h->qmgr_state = static_cast<uint32_t>(state);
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
    entries_[i].next = h->free_head;
    h->free_head = i;
  }

  // The segment files: the live ones get generations in journal order.
  h->segment_files = scan.slots;
  for (uint32_t slot = 0; slot < scan.slots; ++slot) {
    h->segments[slot].head = h->segments[slot].tail = kNil;
    h->segments[slot].size = 0;  // a missing file is never chosen
  }
  std::vector<uint64_t> gen_of(scan.slots, 0);
  std::vector<const journal::FoundFile*> file_of(scan.slots, nullptr);
  for (const journal::FoundFile& file : scan.files) {
    file_of[file.slot] = &file;
    h->segments[file.slot].size = file.blank ? file.file_size : file.size;
  }
  for (uint32_t slot : plan.live) {
    gen_of[slot] = h->tail_gen + 1;
    h->tail_gen = gen_of[slot];
    h->segments[slot].gen = gen_of[slot];
  }

  // Replay.  `proof` is the last record that shows a message was still
  // there: its place, a carry forward, a back-out, a set-aside, a restore.
  struct Replayed {
    uint32_t index;
    uint64_t proof;
  };
  std::unordered_map<uint64_t, Replayed> by_mno;
  std::vector<uint8_t> data;
  uint32_t loaded = kNil;
  std::vector<uint64_t> damaged_bodies;  // message numbers
  std::vector<std::string> body_notes;
  for (const journal::FoundRecord& found : plan.records) {
    if (found.slot != loaded) {
      const journal::FoundFile* file = file_of[found.slot];
      data.assign(file->file_size, 0);
      status = files_.Read(found.slot, 0, data.data(), data.size());
      if (!status.ok()) return status;
      loaded = found.slot;
    }
    const uint8_t* bytes = data.data() + found.offset;
    journal::ParsedRecord record;
    journal::ParseResult parsed = journal::ParseAnyRecord(bytes, found.length, &record);
    if ((parsed != journal::ParseResult::kOk && parsed != journal::ParseResult::kBodiesDamaged) ||
        record.seq != found.seq)
      return Fail(MQRC_UNEXPECTED_ERROR, FileName(found.slot) + " changed during the rebuild");
    uint64_t gen = gen_of[found.slot];
    size_t bad_here = 0;
    for (const journal::ParsedPlace& place : record.places) {
      const journal::PlaceFields& f = place.fields;
      MQMD md;
      std::memcpy(&md, bytes + place.md_offset, sizeof md);
      bool bad_body = parsed == journal::ParseResult::kBodiesDamaged &&
                      MessageChecksum(md, bytes + place.body_offset, place.body_len) != f.crc;
      uint64_t md_lsn = journal::Lsn(gen, found.offset + place.md_offset);
      uint64_t body_lsn = journal::Lsn(gen, found.offset + place.body_offset);
      uint32_t index = kNil;
      auto known = by_mno.find(f.mno);
      if (known != by_mno.end()) {
        index = known->second.index;
        known->second.proof = found.seq;
      } else {
        auto queue = queue_of.find(f.qid);
        if (queue == queue_of.end()) continue;  // the queue was deleted
        backed = index_.BackEntries(h->high_water + 1);
        if (!backed.ok()) return backed;
        index = journal::AllocEntry(h, entries_);
        if (index == kNil)
          return Fail(MQRC_UNEXPECTED_ERROR, "the journal holds more messages than its index");
        journal::MsgEntry& m = entries_[index];
        m.queue = queue->second;
        m.qid = f.qid;
        m.mno = f.mno;
        m.body_len = place.body_len;
        m.expiry_at = f.expiry_at;
        m.crc = f.crc;
        m.state = journal::kCommitted;
        m.priority = f.priority;
        m.persistent = f.persistent;
        std::memcpy(m.msg_id, md.MsgId, sizeof m.msg_id);
        std::memcpy(m.correl_id, md.CorrelId, sizeof m.correl_id);
        by_mno[f.mno] = Replayed{index, found.seq};
      }
      journal::MsgEntry& m = entries_[index];
      m.md_lsn = md_lsn;
      m.body_lsn = body_lsn;
      m.segment = found.slot;
      m.backout = f.backout;
      if (f.aside != journal::kNotAside) {
        m.state = journal::kAside;
        m.aside = f.aside;
      }
      if (bad_body) {
        m.state = journal::kAside;
        m.aside = journal::kAsideDamaged;
        damaged_bodies.push_back(f.mno);
        ++bad_here;
      }
    }
    for (uint64_t mno : record.removes) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end()) continue;
      journal::FreeEntry(h, entries_, known->second.index);
      by_mno.erase(known);
    }
    for (auto [mno, count] : record.backouts) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end()) continue;
      entries_[known->second.index].backout = count;
      known->second.proof = found.seq;
    }
    for (auto [mno, reason] : record.asides) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end()) continue;
      entries_[known->second.index].state = journal::kAside;
      entries_[known->second.index].aside = reason;
      known->second.proof = found.seq;
    }
    for (uint64_t mno : record.restores) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end()) continue;
      entries_[known->second.index].state = journal::kCommitted;
      entries_[known->second.index].aside = journal::kNotAside;
      known->second.proof = found.seq;
    }
    if (parsed == journal::ParseResult::kBodiesDamaged)
      body_notes.push_back("record " + std::to_string(found.seq) + " at offset " +
                           std::to_string(found.offset) + " of " + FileName(found.slot) +
                           " is damaged in its message bodies only: " + std::to_string(bad_here) +
                           " message(s) set aside as damaged");
  }

  // Messages a lost record may have removed: everything still there whose
  // last proof is older than a lost record.  Set aside, never delivered
  // twice; an operator restores or discards them.
  uint64_t last_lost = 0;
  for (const journal::LostRange& lost : plan.lost) last_lost = std::max(last_lost, lost.to);
  // A missing file no gap accounts for may have held the newest records,
  // which no trace of survives: then anything may have been removed.
  bool unexplained = scan.missing.size() > plan.lost.size();
  if (unexplained) last_lost = UINT64_MAX;
  journal::RecordBuilder recovery;
  std::map<std::string, int> suspects;  // queue name, count
  for (auto& [mno, replayed] : by_mno) {
    journal::MsgEntry& m = entries_[replayed.index];
    if (m.state == journal::kCommitted && replayed.proof < last_lost) {
      m.state = journal::kAside;
      m.aside = journal::kAsideMaybeRemoved;
      recovery.Aside(mno, journal::kAsideMaybeRemoved);
      ++suspects[queue_names[m.qid]];
    }
  }
  for (uint64_t mno : damaged_bodies) recovery.Aside(mno, journal::kAsideDamaged);

  FaultPoint("rebuild");  // the index is half made here

  // The tail: where the last kept record ends, with nothing stale after it
  // (the dropped tail of a crash is zeroed, so that nothing can ever be
  // taken for a record that follows the new ones).  Files that hold
  // nothing kept are free again.  Everything is on disk before anyone
  // relies on it.
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  uint64_t last_seq = plan.records.empty() ? 0 : plan.records.back().seq;
  uint64_t tail_offset = journal::kSegmentHeaderBytes;
  if (!plan.live.empty()) {
    uint32_t tail = plan.live.back();
    const journal::FoundFile* file = file_of[tail];
    bool holds_last = !plan.records.empty() && plan.records.back().slot == tail;
    // A tail file without the last record (all it held is damaged) is
    // left as it is, and counted full: the next record rolls.
    tail_offset = holds_last ? plan.records.back().offset + plan.records.back().length
                             : h->segments[tail].size;
    if (holds_last) {
      if (loaded != tail) {
        data.assign(file->file_size, 0);
        status = files_.Read(tail, 0, data.data(), data.size());
        if (!status.ok()) return status;
        loaded = tail;
      }
      int fd = -1;
      status = files_.Fd(tail, &fd);
      if (!status.ok()) return status;
      uint64_t end = std::min<uint64_t>(h->segments[tail].size, data.size());
      for (uint64_t off = tail_offset; off < end; off += zeros.size()) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - off));
        if (std::memcmp(data.data() + off, zeros.data(), len) == 0) continue;
        if (::pwrite(fd, zeros.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
          return IoFailure("write", files_.PathOf(tail));
      }
    }
    h->head_gen = 1;
    h->tail_slot = tail;
    h->tail_lsn = journal::Lsn(h->tail_gen, tail_offset);
  }
  for (uint32_t slot : plan.freed) {
    int fd = -1;
    status = files_.Fd(slot, &fd);
    if (!status.ok()) return status;
    if (::pwrite(fd, zeros.data(), journal::kSegmentHeaderBytes, 0) !=
        static_cast<ssize_t>(journal::kSegmentHeaderBytes))
      return IoFailure("write", files_.PathOf(slot));
  }
  for (const journal::FoundFile& file : scan.files) {
    status = files_.Sync(file.slot);
    if (!status.ok()) return status;
  }
  // A missing file's loss is handled once: its slot gets an empty, free
  // file, so that the next rebuild does not set aside again what an
  // operator restored since.
  for (uint32_t slot : scan.missing) {
    int fd = -1;
    status = files_.Fd(slot, &fd);
    if (!status.ok()) return status;
  }
  if (!scan.missing.empty()) {
    status = files_.SyncDir();
    if (!status.ok()) return status;
  }

  // The queues' FIFOs in commit order, the segments' message lists (set-
  // aside messages keep their bytes too, on no queue).
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(by_mno.size());
  for (const auto& [mno, replayed] : by_mno) order.emplace_back(mno, replayed.index);
  std::sort(order.begin(), order.end());
  size_t aside = 0;
  for (auto [mno, index] : order) {
    journal::MsgEntry& m = entries_[index];
    journal::LinkSegment(h, entries_, index, m.segment);
    if (m.state == journal::kAside) {
      ++aside;
      continue;
    }
    journal::LinkQueue(h, entries_, index);
    ++h->queues[m.queue].stored;
    ++h->queues[m.queue].committed;
    ++h->queues[m.queue].enqueued;  // the counters start again from what is there
  }
  for (uint32_t slot = 0; slot < scan.slots; ++slot)
    if (h->segments[slot].gen != 0 && h->segments[slot].live == 0)
      h->segments[slot].free_at = h->tail_lsn;

  uint64_t next_seq = std::max<uint64_t>(last_seq + 1, 1);
  for (uint32_t slot : plan.live) next_seq = std::max(next_seq, file_of[slot]->first);
  h->next_seq = next_seq;
  h->next_mno = scan.max_mno + 1;
  h->recovered_seq = next_seq;
  h->published_seq = next_seq - 1;
  journal::Store(h->synced_lsn, h->tail_lsn);
  h->synced_seq = next_seq - 1;

  // The open work put back: live connections keep it, gone ones' gets
  // return with BackoutCount + 1.
  int broken = 0;
  for (const KeptSlot& k : kept) {
    if (k.alive) {
      journal::Slot& s = h->slots[k.slot];
      s = k.saved;
      s.uow_head = kNil;
      // Its cached entries are in the pool again, made anew.
      s.busy = 0;
      s.cache_n = 0;
      s.pend_state = k.outcome;
      h->slot_high = std::max(h->slot_high, k.slot + 1);
    } else if (k.saved.token != 0 && catalog_.ConnectionAlive(k.saved.conn_id)) {
      ++broken;
    }
    for (uint64_t mno : k.got) {
      auto known = by_mno.find(mno);
      if (known == by_mno.end() || entries_[known->second.index].state != journal::kCommitted)
        continue;
      journal::MsgEntry& m = entries_[known->second.index];
      if (k.alive) {
        m.state = journal::kGot;
        m.owner = static_cast<int32_t>(k.slot);
        m.uow_next = h->slots[k.slot].uow_head;
        h->slots[k.slot].uow_head = known->second.index;
      } else {
        ++m.backout;
        recovery.Backout(m.mno, m.backout);
      }
    }
    if (!k.alive) continue;
    for (const auto& [index, entry] : k.reserved) {
      journal::MsgEntry& m = entries_[index];
      m = entry;
      m.uow_next = h->slots[k.slot].uow_head;
      h->slots[k.slot].uow_head = index;
      if (m.queue < journal::kMaxQueues) ++h->queues[m.queue].stored;
    }
  }
  // What recovery decided from evidence it then erased (a dropped tail
  // told which records were once on disk) must not be decided otherwise
  // next time: a record saying so is written and synced now, also when
  // there is nothing else to record.
  bool decided = plan.cut || !plan.lost.empty() || !body_notes.empty() || unexplained;
  if (!recovery.empty() || decided) {
    uint64_t start = 0, end = 0, seq = 0;
    status = AppendRecord(held, &recovery, &start, &end, &seq);
    if (!status.ok()) return status;
    h->recovered_seq = h->next_seq;
    if (decided) {
      status = files_.Sync(h->tail_slot);
      if (!status.ok()) return status;
      journal::Store(h->synced_lsn, h->tail_lsn);
      h->synced_seq = seq;
    }
  }
  if (broken > 0)
    RecordError(name_, std::to_string(broken) +
                           " live connection(s) broken by the index rebuild: their open work "
                           "could not be read whole");
  if (unexplained)
    RecordError(name_,
                "journal recovery: a missing segment file may have held the newest "
                "records, of which nothing is left to tell: every message is set aside");
  ReportRecovery(name_, scan, plan, body_notes, suspects, by_mno.size() - aside, aside);
  h->rebuild_needed = 0;
  // Waiters look again: the rebuilt queues may hold more than they saw,
  // and no reservation blocks the publishing any more.
  std::atomic_ref<uint32_t>(h->publish_epoch).fetch_add(1);
  journal::FutexWakeAll(&h->publish_epoch);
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
