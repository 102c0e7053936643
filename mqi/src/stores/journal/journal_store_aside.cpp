// journal_store_aside.cpp -- the journal store's set-aside messages:
// listed, restored at their place, discarded.  A set-aside message keeps
// its entry in the index (state kAside, on no queue, still on its
// segment's list, so that its bytes are carried forward and never reused)
// and the journal records why (ASIDE, a flag in carried-forward places) and
// when it comes back (RESTORE) or goes (REMOVE).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/queue_rules.h"
#include "stores/journal/journal_store.h"

namespace mqi {

using journal::kNil;

namespace {

// Why a message is set aside, as the other stores say it: what is wrong
// with its bytes now, else why it was set aside.
const char* AsideText(uint8_t reason, bool intact) {
  if (!intact) return "its descriptor or body does not match its checksum";
  if (reason == journal::kAsideMaybeRemoved)
    return "a lost journal record may have removed it: it may have been delivered already";
  return "its bytes failed their check when it was read";
}

}  // namespace

uint32_t JournalStore::FindAside(const Held& held, int64_t id) const {
  RequireHeld(held);
  uint32_t high = journal::EntryLimit(header_);
  for (uint32_t i = 0; i < high; ++i)
    if (entries_[i].state == journal::kAside && static_cast<int64_t>(entries_[i].mno) == id)
      return i;
  return kNil;
}

bool JournalStore::Intact(const Held& held, uint32_t index, MQMD* md) {
  RequireHeld(held);
  const journal::MsgEntry& m = entries_[index];
  if (!journal::ValidSegmentSlot(header_, m.segment) ||
      m.body_len > header_->segments[m.segment].size)
    return false;
  std::string body(m.body_len, '\0');
  if (!files_.Read(m.segment, journal::OffsetOf(m.md_lsn), md, sizeof *md).ok()) return false;
  if (!files_.Read(m.segment, journal::OffsetOf(m.body_lsn), body.data(), body.size()).ok())
    return false;
  return MessageChecksum(*md, body.data(), body.size()) == m.crc &&
         std::memcmp(md->MsgId, m.msg_id, sizeof m.msg_id) == 0;
}

bool JournalStore::JournalCopyDamaged(const Held& held, uint32_t index) {
  RequireHeld(held);
  const journal::MsgEntry& m = entries_[index];
  // The file as it is (the index's idea of its size may be damaged too).
  int fd = -1;
  struct stat st;
  if (!files_.Fd(m.segment, &fd).ok() || ::fstat(fd, &st) != 0) return true;
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  bool cut_short = false;
  if (!files_.Read(m.segment, 0, data.data(), data.size(), &cut_short).ok()) return true;
  uint64_t md_at = journal::OffsetOf(m.md_lsn);
  if (md_at + sizeof(MQMD) > data.size()) return true;  // the file ends before it: cut short
  // Back from the descriptor to the start of the record that holds it.
  for (uint64_t off = md_at & ~uint64_t{7}; off >= journal::kSegmentHeaderBytes; off -= 8) {
    journal::ParsedRecord record;
    journal::ParseResult parsed = journal::ParseAnyRecord(data.data() + off, data.size() - off,
                                                          &record);
    if (parsed == journal::ParseResult::kOk || parsed == journal::ParseResult::kBodiesDamaged) {
      if (off + record.length > md_at) {
        for (const journal::ParsedPlace& place : record.places) {
          if (off + place.md_offset != md_at || place.fields.mno != m.mno) continue;
          MQMD md;
          std::memcpy(&md, data.data() + off + place.md_offset, sizeof md);
          return MessageChecksum(md, data.data() + off + place.body_offset, place.body_len) !=
                 place.fields.crc;
        }
      }
      // A whole record that ends before the descriptor: the one holding
      // it is no longer whole.
      return true;
    }
    if (off == journal::kSegmentHeaderBytes) break;
  }
  return true;
}

Status JournalStore::ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) {
  out->clear();
  // The entries first, the queue names only when there is a message to
  // name: a monitor asks on every refresh, and nearly always there is
  // none, while the names cost a read of the whole catalog.
  std::vector<int64_t> qids;
  Held held;
  Status status = Lock(&held);
  if (!status.ok()) return status;
  uint32_t high = journal::EntryLimit(header_);
  for (uint32_t i = 0; i < high; ++i) {
    const journal::MsgEntry& m = entries_[i];
    if (m.state != journal::kAside || !journal::ValidSegmentSlot(header_, m.segment)) continue;
    mqadmin::SetAsideMessage message;
    message.id = static_cast<int64_t>(m.mno);
    qids.push_back(static_cast<int64_t>(m.qid));
    message.length = m.body_len;
    message.intact = Intact(held, i, &message.md);
    message.md.BackoutCount = static_cast<MQLONG>(m.backout);
    message.reason = AsideText(m.aside, message.intact);
    out->push_back(message);
  }
  held.Release();
  if (out->empty()) return Ok();
  std::map<int64_t, std::string> names;
  {
    std::vector<QueueDefinition> queues;
    status = catalog_.ListQueues(&queues);
    if (!status.ok()) {
      out->clear();
      return status;
    }
    for (const QueueDefinition& queue : queues) names[queue.qid] = queue.name;
  }
  for (std::size_t n = 0; n < out->size(); ++n) {
    auto name = names.find(qids[n]);
    if (name != names.end()) (*out)[n].queue = name->second;
  }
  std::sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return Ok();
}

Status JournalStore::RestoreSetAside(int64_t id) {
  // Its queue's index entry first, outside the mutex (it may read the
  // definitions).
  int64_t qid = 0;
  {
    Held held;
    Status status = Lock(&held);
    if (!status.ok()) return status;
    uint32_t index = FindAside(held, id);
    if (index == kNil)
      return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
    qid = entries_[index].qid;
  }
  uint32_t qi = 0;
  Status status = QueueEntryFor(qid, &qi);
  if (status.reason == MQRC_Q_DELETED)
    return Fail(MQRC_UNKNOWN_OBJECT_NAME,
                "the queue of set-aside message " + std::to_string(id) + " is gone");
  if (!status.ok()) return status;

  Held held;
  status = Lock(&held);
  if (!status.ok()) return status;
  uint32_t index = FindAside(held, id);
  if (index == kNil)
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  journal::QueueEntry& q = header_->queues[qi];
  if (q.qid != qid)
    return Fail(MQRC_UNKNOWN_OBJECT_NAME,
                "the queue of set-aside message " + std::to_string(id) + " is gone");
  MQMD md;
  if (!Intact(held, index, &md))
    return Fail(MQRC_UNEXPECTED_ERROR, "set-aside message " + std::to_string(id) +
                                           " is still damaged (its bytes fail their "
                                           "checksum); repair it or discard it");
  journal::MsgEntry& m = entries_[index];
  journal::RecordBuilder record;
  record.Restore(m.mno);
  uint64_t start = 0, end = 0, seq = 0;
  status = AppendRecord(held, &record, &start, &end, &seq);
  if (!status.ok()) return status;
  m.state = journal::kCommitted;
  m.aside = journal::kNotAside;
  m.queue = qi;
  // On its queue at its place: the FIFO is in commit order.  The walk to
  // the place is bounded and checked like every walk of the index.
  std::string damage;
  if (!journal::LinkQueue(header_, entries_, index, &damage)) return IndexDamaged(held, damage);
  uint32_t& head = q.head[m.priority];
  uint32_t& tail = q.tail[m.priority];
  if (m.prev != kNil && entries_[m.prev].mno > m.mno) {
    uint32_t at = head;
    uint32_t limit = journal::EntryLimit(header_);
    for (uint32_t steps = 0; at != index && entries_[at].mno < m.mno; ++steps) {
      at = entries_[at].next;
      if (steps >= limit || !journal::ValidEntry(header_, at))
        return IndexDamaged(held, "queue " + std::to_string(qi) + " priority " +
                                      std::to_string(m.priority) + " does not lead to entry " +
                                      std::to_string(index));
    }
    tail = m.prev;
    entries_[tail].next = kNil;
    m.next = at;
    m.prev = entries_[at].prev;
    if (m.prev != kNil) entries_[m.prev].next = index;
    else head = index;
    entries_[at].prev = index;
  }
  journal::AddStored(q, 1);
  ++q.committed;
  ++q.enqueued;
  bool persistent = m.persistent != 0;
  held.Release();
  SignalQueue(qi);
  return Finish(persistent ? SyncTo(end, seq, append_gen_) : Ok());
}

Status JournalStore::DiscardSetAside(int64_t id) {
  Held held;
  Status status = Lock(&held);
  if (!status.ok()) return status;
  uint32_t index = FindAside(held, id);
  if (index == kNil)
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  journal::RecordBuilder record;
  record.Remove(entries_[index].mno);
  uint64_t start = 0, end = 0, seq = 0;
  status = AppendRecord(held, &record, &start, &end, &seq);
  if (!status.ok()) return status;
  bool persistent = entries_[index].persistent != 0;
  journal::UnlinkSegment(header_, entries_, index);
  journal::FreeEntry(header_, entries_, index);
  held.Release();
  return Finish(persistent ? SyncTo(end, seq, append_gen_) : Ok());
}

}  // namespace mqi
