// journal_store_read.cpp -- reading a message back from the journal, checked
// against its index entry and its checksum, and setting aside one whose bytes
// are damaged; see journal_store.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/queue_rules.h"
#include "stores/journal/journal_store.h"

namespace mqi {

namespace {

// In a PLACE op a message's fields come right before its MQMD, in a BODY op
// the body's length (and 4 bytes of padding) right before its bytes (see
// RecordBuilder::Place and Body): the journal's own copy of what an index
// entry says.
constexpr uint64_t kBodyLengthBytes = 8;
// The longest body any queue may take (the largest maximum message length).
constexpr uint64_t kMaxBodyBytes = 104857600;
// How far apart a body and its fields may lie for one read to take both:
// the bytes between are read for nothing.
constexpr uint64_t kOneReadGapBytes = 4096;

}  // namespace

void JournalStore::CopyEntry(const Held& held, uint32_t index, EntryCopy* copy) {
  RequireHeld(held);
  const journal::MsgEntry& m = entries_[index];
  copy->index = index;
  copy->entry = m;
  copy->places_valid = journal::ValidSegmentSlot(header_, m.segment) &&
                       journal::ValidQueue(m.queue);
  copy->seg_gen = copy->places_valid ? header_->segments[m.segment].gen : 0;
  copy->seg_size = copy->places_valid ? header_->segments[m.segment].size : 0;
  // A set-aside message may outlive its queue's entry; its own qid holds.
  copy->queue_agrees = copy->places_valid &&
                       (m.state == journal::kAside || header_->queues[m.queue].qid == m.qid);
}

Status JournalStore::ReadEntry(const Held& held, uint32_t index, MQMD* md, std::string* body,
                               bool* whole, std::string* damage, bool* cut_short) {
  EntryCopy copy;
  CopyEntry(held, index, &copy);
  return ReadCopy(copy, md, body, whole, damage, cut_short);
}

Status JournalStore::ReadCopy(const EntryCopy& copy, MQMD* md, std::string* body, bool* whole,
                              std::string* damage, bool* cut_short) {
  const journal::MsgEntry& m = copy.entry;
  const uint32_t index = copy.index;
  *whole = false;
  if (!copy.places_valid) {
    *damage = "entry " + std::to_string(index) + " names segment slot " +
              std::to_string(m.segment) + " and queue " + std::to_string(m.queue) +
              ", out of range";
    return Ok();
  }
  uint64_t md_at = journal::OffsetOf(m.md_lsn), body_at = journal::OffsetOf(m.body_lsn);
  if (copy.seg_gen == 0 || journal::GenOf(m.md_lsn) != copy.seg_gen ||
      journal::GenOf(m.body_lsn) != copy.seg_gen ||
      md_at < journal::kSegmentHeaderBytes + sizeof(journal::PlaceFields) ||
      md_at + sizeof(MQMD) > copy.seg_size ||
      body_at < journal::kSegmentHeaderBytes + kBodyLengthBytes || m.body_len > kMaxBodyBytes ||
      body_at + m.body_len > copy.seg_size) {
    *damage = "entry " + std::to_string(index) + " places its message at " +
              std::to_string(m.md_lsn) + " / " + std::to_string(m.body_lsn) + " (" +
              std::to_string(m.body_len) + " bytes), outside segment slot " +
              std::to_string(m.segment) + " (generation " + std::to_string(copy.seg_gen) + ", " +
              std::to_string(copy.seg_size) + " bytes)";
    return Ok();
  }
  // The body usually lies a little before the fields and the MQMD (the
  // PLACE ops of a record follow the BODY op they name): then one read
  // takes all three, else one read takes the fields and the MQMD and
  // another the body.
  const uint64_t fields_at = md_at - sizeof(journal::PlaceFields);
  const uint64_t body_end = body_at + m.body_len;
  const bool one_read = body_end <= fields_at && fields_at - body_end <= kOneReadGapBytes;
  char placed[sizeof(journal::PlaceFields) + sizeof(MQMD)];
  Status status;
  if (one_read) {
    body->resize(md_at + sizeof(MQMD) - body_at);
    status = files_.Read(m.segment, body_at, body->data(), body->size(), cut_short);
    if (!status.ok()) return status;
    std::memcpy(placed, body->data() + (fields_at - body_at), sizeof placed);
  } else {
    status = files_.Read(m.segment, fields_at, placed, sizeof placed, cut_short);
    if (!status.ok()) return status;
  }
  journal::PlaceFields fields;
  std::memcpy(&fields, placed, sizeof fields);
  std::memcpy(md, placed + sizeof fields, sizeof *md);
  if (fields.mno != m.mno || fields.qid != m.qid || !copy.queue_agrees || fields.crc != m.crc ||
      fields.priority != m.priority || fields.persistent != m.persistent ||
      fields.expiry_at != m.expiry_at) {
    *damage = "entry " + std::to_string(index) + " (message number " + std::to_string(m.mno) +
              ") does not match the journal's record of message number " +
              std::to_string(fields.mno);
    return Ok();
  }
  body->resize(m.body_len);
  if (!one_read) {
    status = files_.Read(m.segment, body_at, body->data(), body->size(), cut_short);
    if (!status.ok()) return status;
  }
  *whole = MessageChecksum(*md, body->data(), body->size()) == m.crc &&
           std::memcmp(md->MsgId, m.msg_id, sizeof m.msg_id) == 0;
  if (*whole) return Ok();
  // Not what was written: the journal's bytes, or the entry's length of
  // them?  The body op says (a third read, only on this rare path).
  uint32_t body_len = 0;
  status = files_.Read(m.segment, body_at - kBodyLengthBytes, &body_len, sizeof body_len);
  if (status.ok() && body_len != m.body_len)
    *damage = "entry " + std::to_string(index) + " gives message number " + std::to_string(m.mno) +
              " " + std::to_string(m.body_len) + " bytes, the journal " + std::to_string(body_len);
  return status;
}

Status JournalStore::NameQueue(int64_t qid, Status status) {
  static const std::string kLead = "message number ";
  if (status.detail.rfind(kLead, 0) != 0) return status;
  size_t at = status.detail.find(' ', kLead.size());
  QueueDefinition queue;
  bool found = false;
  if (at == std::string::npos || !catalog_.ReadQueue(qid, &queue, &found).ok() || !found)
    return status;
  status.detail.insert(at, " of queue " + queue.name);
  return status;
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
                                  std::to_string(m.mno) +
                                  ") does not lead to the bytes its record in " + slot + " holds");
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

Status JournalStore::SetAside(const Held& held, uint32_t index, journal::AsideReason reason) {
  RequireHeld(held);
  journal::MsgEntry& m = entries_[index];
  std::string damage;
  if (!journal::UnlinkQueue(header_, entries_, index, &damage)) return IndexDamaged(held, damage);
  journal::QueueEntry& q = header_->queues[m.queue];
  journal::SubStored(q, 1);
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

}  // namespace mqi
