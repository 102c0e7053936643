// journal_format.cpp -- building and parsing journal records; see
// journal_format.h.
#include "journal_format.h"

#include <cstddef>
#include <cstring>

#include "crc32c.h"

namespace mqi::journal {

namespace {

// Every op starts with its kind and its size (header included, padded).
struct OpHeader {
  uint32_t kind;
  uint32_t size;
};

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// Appends `size` bytes of `data` and zeros up to the next multiple of 8.
void AppendPadded(std::string* out, const void* data, size_t size) {
  out->append(static_cast<const char*>(data), size);
  // The padding is measured on the whole buffer, not on `size`; the two agree because each op
  // starts at a multiple of 8.
  out->append(Pad8(out->size()) - out->size(), '\0');
}

template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  // Copied out with memcpy because `data + offset` need not be aligned for T.
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

// The record checksum: its length, then everything after the crc field.
uint32_t RecordCrc(const uint8_t* data, uint32_t length) {
  // Covers bytes 4 to 7 and then 12 onwards, leaving out the magic and the crc itself. `length`
  // must be at least 12 or the subtraction wraps; ParseRecord checks it first.
  uint32_t crc = Crc32c(0, data + 4, 4);
  return Crc32c(crc, data + 12, length - 12);
}

}  // namespace

RecordBuilder::RecordBuilder() { Clear(); }

void RecordBuilder::Clear() {
  // Reserves the header as zeros, so offsets taken while adding ops already count from the start
  // of the record. Seal fills it in.
  bytes_.assign(kRecordHeaderBytes, '\0');
  ops_ = 0;
  body_offsets_.clear();
}

uint32_t RecordBuilder::Body(std::string_view body) {
  // A 5-byte body takes 8 + 8 + 5 = 21 bytes, padded to 24. The exact length is stored in front of
  // it, since the padded size cannot tell it.
  OpHeader op{kOpBody, static_cast<uint32_t>(Pad8(sizeof(OpHeader) + 8 + body.size()))};
  AppendPadded(&bytes_, &op, sizeof op);
  uint32_t len[2] = {static_cast<uint32_t>(body.size()), 0};
  AppendPadded(&bytes_, len, sizeof len);
  body_offsets_.push_back(bytes_.size());
  AppendPadded(&bytes_, body.data(), body.size());
  ++ops_;
  // The index, counted from 0 within this record, is what a later Place names in its body_index,
  // so a body has to be added before its places.
  return static_cast<uint32_t>(body_offsets_.size() - 1);
}

void RecordBuilder::Place(const PlaceFields& fields, const MQMD& md, size_t* md_offset) {
  OpHeader op{kOpPlace,
              static_cast<uint32_t>(Pad8(sizeof(OpHeader) + sizeof fields + sizeof md))};
  AppendPadded(&bytes_, &op, sizeof op);
  // Appended without padding, because ParseRecord expects the descriptor directly after the
  // fields.
  bytes_.append(reinterpret_cast<const char*>(&fields), sizeof fields);
  *md_offset = bytes_.size();
  AppendPadded(&bytes_, &md, sizeof md);
  ++ops_;
}

void RecordBuilder::Remove(uint64_t mno) {
  OpHeader op{kOpRemove, sizeof(OpHeader) + 8};
  AppendPadded(&bytes_, &op, sizeof op);
  AppendPadded(&bytes_, &mno, sizeof mno);
  ++ops_;
}

void RecordBuilder::Backout(uint64_t mno, uint32_t count) {
  OpHeader op{kOpBackout, sizeof(OpHeader) + 16};
  AppendPadded(&bytes_, &op, sizeof op);
  uint32_t fields[4];
  // The number fills the first two words, which puts the count at byte 8, where ParseRecord reads
  // it.
  std::memcpy(fields, &mno, sizeof mno);
  fields[2] = count;
  fields[3] = 0;
  AppendPadded(&bytes_, fields, sizeof fields);
  ++ops_;
}

// Call it after the last op. The result refers to the builder's own buffer, so a later Clear or
// added op changes it.
const std::string& RecordBuilder::Seal(uint64_t seq) {
  uint32_t length = static_cast<uint32_t>(bytes_.size());
  char* p = bytes_.data();
  uint32_t magic = kRecordMagic, zero = 0;
  std::memcpy(p, &magic, 4);
  std::memcpy(p + 4, &length, 4);
  std::memcpy(p + 8, &zero, 4);
  std::memcpy(p + 12, &ops_, 4);
  std::memcpy(p + 16, &seq, 8);
  // Computed last, once the length, op count and sequence number it covers are in place.
  uint32_t crc = RecordCrc(reinterpret_cast<const uint8_t*>(p), length);
  std::memcpy(p + 8, &crc, 4);
  return bytes_;
}

ParseResult ParseRecord(const uint8_t* data, size_t available, uint64_t expected_seq,
                        ParsedRecord* out) {
  *out = ParsedRecord{};
  if (available < kRecordHeaderBytes) return ParseResult::kEnd;
  // A wrong magic or sequence number means the journal simply ends here, for example at older
  // bytes; only a record that matches both can be damaged.
  if (ReadAt<uint32_t>(data, 0) != kRecordMagic) return ParseResult::kEnd;
  uint64_t seq = ReadAt<uint64_t>(data, 16);
  if (seq != expected_seq) return ParseResult::kEnd;
  // From here on the bytes claim to be the record that belongs here.
  uint32_t length = ReadAt<uint32_t>(data, 4);
  if (length < kRecordHeaderBytes || length % 8 != 0 || length > available)
    return ParseResult::kDamaged;
  // The length was checked against `available` first, since the checksum reads that many bytes.
  if (RecordCrc(data, length) != ReadAt<uint32_t>(data, 8)) return ParseResult::kDamaged;
  uint32_t ops = ReadAt<uint32_t>(data, 12);
  out->seq = seq;
  out->length = length;
  std::vector<std::pair<size_t, uint32_t>> bodies;  // offset, length
  size_t offset = kRecordHeaderBytes;
  for (uint32_t i = 0; i < ops; ++i) {
    // `offset` never passes `length`, so the subtraction cannot wrap; the minimum op size below
    // also makes each round move forward.
    if (length - offset < sizeof(OpHeader)) return ParseResult::kDamaged;
    OpHeader op = ReadAt<OpHeader>(data, offset);
    if (op.size < sizeof(OpHeader) || op.size % 8 != 0 || op.size > length - offset)
      return ParseResult::kDamaged;
    size_t fields = offset + sizeof(OpHeader);
    size_t room = op.size - sizeof(OpHeader);
    switch (op.kind) {
      case kOpBody: {
        if (room < 8) return ParseResult::kDamaged;
        uint32_t len = ReadAt<uint32_t>(data, fields);
        // The check above keeps room - 8 from wrapping. `len` may be smaller than the space, the
        // rest being padding.
        if (len > room - 8) return ParseResult::kDamaged;
        bodies.emplace_back(fields + 8, len);
        break;
      }
      case kOpPlace: {
        if (room < sizeof(PlaceFields) + sizeof(MQMD)) return ParseResult::kDamaged;
        ParsedPlace place;
        place.fields = ReadAt<PlaceFields>(data, fields);
        // A place can only name a body that came earlier in the same record; several places may
        // share one.
        if (place.fields.body_index >= bodies.size() || place.fields.priority > 9)
          return ParseResult::kDamaged;
        place.md_offset = fields + sizeof(PlaceFields);
        place.body_offset = bodies[place.fields.body_index].first;
        place.body_len = bodies[place.fields.body_index].second;
        out->places.push_back(place);
        break;
      }
      case kOpRemove:
        if (room < 8) return ParseResult::kDamaged;
        out->removes.push_back(ReadAt<uint64_t>(data, fields));
        break;
      case kOpBackout:
        if (room < 16) return ParseResult::kDamaged;
        out->backouts.emplace_back(ReadAt<uint64_t>(data, fields),
                                   ReadAt<uint32_t>(data, fields + 8));
        break;
      default:
        return ParseResult::kDamaged;
    }
    offset += op.size;
  }
  // The ops must fill the record exactly. After any damaged result *out may be partly filled, so
  // use it only on kOk.
  if (offset != length) return ParseResult::kDamaged;
  return ParseResult::kOk;
}

uint32_t MessageCrc(const MQMD& md, const void* body, size_t size) {
  // An empty body may come with a null pointer, so "" stands in for it.
  return Crc32c(Crc32c(0, &md, sizeof md), size ? body : "", size);
}

SegmentHeader MakeSegmentHeader(uint64_t gen, uint64_t first_seq, uint64_t size) {
  SegmentHeader header{};
  header.magic = kSegmentMagic;
  header.gen = gen;
  header.first_seq = first_seq;
  header.size = size;
  // Covers only the bytes before the crc field, so the other fields must be set first and
  // SegmentHeaderValid must use the same range.
  header.crc = Crc32c(0, &header, offsetof(SegmentHeader, crc));
  return header;
}

bool SegmentHeaderValid(const SegmentHeader& header) {
  // Generation 0 is never valid, so a zeroed header cannot pass. The size must exceed the header
  // and stay below 2^40 bytes.
  return header.magic == kSegmentMagic && header.gen != 0 &&
         header.size > kSegmentHeaderBytes && header.size < (uint64_t{1} << 40) &&
         header.crc == Crc32c(0, &header, offsetof(SegmentHeader, crc));
}

}  // namespace mqi::journal
