// journal_format.h -- the bytes of the journal: segment headers and records.
//
// A segment file starts with a header block (kSegmentHeaderBytes) naming
// its generation and the sequence number of its first record; records
// follow, 8-byte aligned, never spanning two segments.  One record per unit
// of work (or per removal outside one, per back-out, per batch of messages
// carried forward):
//   magic u32 | length u32 | crc u32 | op count u32 | seq u64 | ops...
// The CRC-32C covers the length and everything after the crc field.  Ops:
//   BODY   a body, shared by the copies a unit of work puts
//   PLACE  a message on a queue: number, queue, priority, expiry, back-out
//          count, checksum, MQMD, and the body op it uses.  A PLACE for a
//          number already placed moves it (carried forward from a segment
//          about to be reused).
//   REMOVE a message number that is gone
//   BACKOUT a message number and its new back-out count
//   ASIDE  a message number set aside (kept, never delivered) and why
//   RESTORE a set-aside message number back on its queue
//   META   last: a CRC-32C over everything but the bodies' bytes, so that a
//          record whose only damage is in a body still tells what it did,
//          and the sequence number of the last record that was on disk
//          when it was written: recovery tells damage where everything
//          was once durable from the torn tail of a crash by it
// Sequence numbers rise by one per record and are never used twice; a
// record whose number is below its segment's first is stale data of the
// segment's earlier use.
#ifndef MQI_SRC_JOURNAL_JOURNAL_FORMAT_H
#define MQI_SRC_JOURNAL_JOURNAL_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mqi.h"

namespace mqi::journal {

constexpr uint32_t kRecordMagic = 0x4a52514bu;  // "KQRJ"
constexpr uint64_t kSegmentMagic = 0x31474553514b524bULL;
constexpr uint64_t kSegmentHeaderBytes = 4096;
constexpr uint32_t kRecordHeaderBytes = 24;

enum OpKind : uint32_t {
  kOpBody = 1,
  kOpPlace = 2,
  kOpRemove = 3,
  kOpBackout = 4,
  kOpAside = 5,
  kOpRestore = 6,
  kOpMeta = 7,
};

// Why a message was set aside; kept in its PLACE (carried forward with it)
// and in ASIDE ops.  0: not set aside.
enum AsideReason : uint8_t {
  kNotAside = 0,
  kAsideDamaged = 1,       // its bytes fail their checksum
  kAsideMaybeRemoved = 2,  // a lost record may have removed it
};

struct SegmentHeader {
  uint64_t magic;
  uint64_t gen;
  uint64_t first_seq;
  uint64_t size;
  uint32_t crc;  // over the fields before it
  uint32_t pad;
};

// The fixed part of a PLACE op, followed by the MQMD.
struct PlaceFields {
  uint64_t mno;
  int64_t qid;
  int64_t expiry_at;
  uint32_t body_index;
  uint32_t backout;
  uint32_t crc;  // MessageChecksum(md, body), core/queue_rules.h
  uint8_t priority;
  uint8_t persistent;
  uint8_t aside;  // an AsideReason: set aside when carried forward
  uint8_t pad;
};

// A record being built.  Ops are added in order; Seal fills the header.
class RecordBuilder {
 public:
  RecordBuilder();
  // Adds a body; returns its index for Place.
  uint32_t Body(std::string_view body);
  // Adds a PLACE; *md_offset / *body_offset get the offsets in the record
  // of its MQMD and of its body's bytes.
  void Place(const PlaceFields& fields, const MQMD& md, size_t* md_offset);
  void Remove(uint64_t mno);
  void Backout(uint64_t mno, uint32_t count);
  void Aside(uint64_t mno, AsideReason reason);
  void Restore(uint64_t mno);
  // The offset in the record of the bytes of body `index`.
  size_t BodyOffset(uint32_t index) const { return body_offsets_[index]; }
  bool empty() const { return ops_ == (meta_offset_ != 0 ? 1u : 0u); }
  // Sets the sequence number and checksums (adding the META op); the
  // record is then complete.
  const std::string& Seal(uint64_t seq, uint64_t synced_seq);
  void Clear();

 private:
  // Adds an op of `kind` naming message `mno` and, when given, a 32-bit
  // `value` after it (REMOVE and RESTORE: the number alone; BACKOUT, ASIDE:
  // with the count or the reason).
  void NumberOp(OpKind kind, uint64_t mno, const uint32_t* value = nullptr);
  // Takes a META op added by Seal off again, so that ops can follow.
  void Unseal();

  std::string bytes_;
  uint32_t ops_ = 0;
  size_t meta_offset_ = 0;  // of the META op Seal added; 0 while unsealed
  std::vector<size_t> body_offsets_;
};

// A record as parsed: offsets are from the start of the record.
struct ParsedPlace {
  PlaceFields fields;
  size_t md_offset;
  size_t body_offset;
  uint32_t body_len;
};
struct ParsedRecord {
  uint64_t seq = 0;
  uint32_t length = 0;
  uint64_t synced_seq = 0;  // from META; 0 when it has none
  std::vector<ParsedPlace> places;
  std::vector<uint64_t> removes;
  std::vector<std::pair<uint64_t, uint32_t>> backouts;
  std::vector<std::pair<uint64_t, AsideReason>> asides;
  std::vector<uint64_t> restores;
};

enum class ParseResult {
  kOk,             // a whole, sound record
  kBodiesDamaged,  // sound but for the bytes of one or more bodies: every op
                   // is known; check each PLACE's message checksum
  kEnd,            // no record here: zeros or stale bytes of an earlier use
  kDamaged,        // the record that belongs here is torn or damaged
};

// Parses the record at `data` (`available` bytes up to the segment's end)
// that must carry `expected_seq`.
ParseResult ParseRecord(const uint8_t* data, size_t available, uint64_t expected_seq,
                        ParsedRecord* out);
// Parses whatever record starts at `data`, of any sequence number: kEnd
// when none starts there (no magic, or a length that cannot be a record's),
// kDamaged when one seems to but fails its checksums.
ParseResult ParseAnyRecord(const uint8_t* data, size_t available, ParsedRecord* out);

// Fills / checks a segment header.
SegmentHeader MakeSegmentHeader(uint64_t gen, uint64_t first_seq, uint64_t size);
bool SegmentHeaderValid(const SegmentHeader& header);

}  // namespace mqi::journal

#endif  // MQI_SRC_JOURNAL_JOURNAL_FORMAT_H
