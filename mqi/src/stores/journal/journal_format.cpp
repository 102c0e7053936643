// journal_format.cpp -- building and parsing journal records; see
// journal_format.h.
#include "stores/journal/journal_format.h"

#include <cstddef>
#include <cstring>

#include "core/crc32c.h"

namespace mqi::journal {

namespace {

// Every op starts with its kind and its size (header included, padded).
struct OpHeader {
  uint32_t kind;
  uint32_t size;
};

constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// Appends `size` bytes of `data` and zeros up to the next multiple of 8.
void AppendPadded(std::string* out, const void* data, size_t size) {
  out->append(static_cast<const char*>(data), size);
  out->append(Pad8(out->size()) - out->size(), '\0');
}

template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

// The record checksum: its length, then everything after the crc field.
uint32_t RecordCrc(const uint8_t* data, uint32_t length) {
  uint32_t crc = Crc32c(0, data + 4, 4);
  return Crc32c(crc, data + 12, length - 12);
}

// The META op's checksum: the record's length, op count and sequence
// number, then every op before `meta_offset` but the bytes of bodies (a
// BODY op's header and length are in), then the META op but its checksum.
// Ops must have been walked sound.
uint32_t MetaCrc(const uint8_t* data, size_t meta_offset) {
  uint32_t crc = Crc32c(0, data + 4, 4);
  crc = Crc32c(crc, data + 12, kRecordHeaderBytes - 12);
  size_t offset = kRecordHeaderBytes;
  while (offset < meta_offset) {
    OpHeader op = ReadAt<OpHeader>(data, offset);
    size_t covered = op.kind == kOpBody ? sizeof(OpHeader) + 8 : op.size;
    crc = Crc32c(crc, data + offset, covered);
    offset += op.size;
  }
  crc = Crc32c(crc, data + meta_offset, sizeof(OpHeader));
  return Crc32c(crc, data + meta_offset + sizeof(OpHeader) + 8, 8);  // the synced seq
}

}  // namespace

// Bytes kept free after a body for the ops that follow it.
constexpr size_t kRoomAfterBody = 64 * 1024;

RecordBuilder::RecordBuilder() { Clear(); }

void RecordBuilder::Clear() {
  bytes_.assign(kRecordHeaderBytes, '\0');
  ops_ = 0;
  body_offsets_.clear();
  meta_offset_ = 0;
}

uint32_t RecordBuilder::Body(std::string_view body) {
  Unseal();
  // Room for the body and what usually follows it (its PLACE ops, the
  // META op) at once: a large body then is copied into the record once,
  // instead of again when the string doubles for the next small op.
  bytes_.reserve(bytes_.size() + Pad8(sizeof(OpHeader) + 8 + body.size()) + kRoomAfterBody);
  OpHeader op{kOpBody, static_cast<uint32_t>(Pad8(sizeof(OpHeader) + 8 + body.size()))};
  AppendPadded(&bytes_, &op, sizeof op);
  uint32_t len[2] = {static_cast<uint32_t>(body.size()), 0};
  AppendPadded(&bytes_, len, sizeof len);
  body_offsets_.push_back(bytes_.size());
  AppendPadded(&bytes_, body.data(), body.size());
  ++ops_;
  return static_cast<uint32_t>(body_offsets_.size() - 1);
}

void RecordBuilder::Place(const PlaceFields& fields, const MQMD& md, size_t* md_offset) {
  Unseal();
  OpHeader op{kOpPlace, static_cast<uint32_t>(Pad8(sizeof(OpHeader) + sizeof fields + sizeof md))};
  AppendPadded(&bytes_, &op, sizeof op);
  bytes_.append(reinterpret_cast<const char*>(&fields), sizeof fields);
  *md_offset = bytes_.size();
  AppendPadded(&bytes_, &md, sizeof md);
  ++ops_;
}

void RecordBuilder::Remove(uint64_t mno) { NumberOp(kOpRemove, mno); }

void RecordBuilder::Backout(uint64_t mno, uint32_t count) { NumberOp(kOpBackout, mno, &count); }

void RecordBuilder::Aside(uint64_t mno, AsideReason reason) {
  uint32_t value = reason;
  NumberOp(kOpAside, mno, &value);
}

void RecordBuilder::Restore(uint64_t mno) { NumberOp(kOpRestore, mno); }

void RecordBuilder::NumberOp(OpKind kind, uint64_t mno, const uint32_t* value) {
  Unseal();
  uint32_t fields[4] = {0, 0, value != nullptr ? *value : 0, 0};
  std::memcpy(fields, &mno, sizeof mno);
  size_t size = value != nullptr ? sizeof fields : sizeof mno;
  OpHeader op{kind, static_cast<uint32_t>(sizeof(OpHeader) + size)};
  AppendPadded(&bytes_, &op, sizeof op);
  AppendPadded(&bytes_, fields, size);
  ++ops_;
}

void RecordBuilder::Unseal() {
  if (meta_offset_ == 0) return;
  bytes_.resize(meta_offset_);
  --ops_;
  meta_offset_ = 0;
}

const std::string& RecordBuilder::Seal(uint64_t seq, uint64_t synced_seq) {
  Unseal();
  meta_offset_ = bytes_.size();
  OpHeader op{kOpMeta, sizeof(OpHeader) + 16};
  AppendPadded(&bytes_, &op, sizeof op);
  uint32_t meta[2] = {0, 0};
  AppendPadded(&bytes_, meta, sizeof meta);
  AppendPadded(&bytes_, &synced_seq, sizeof synced_seq);
  ++ops_;
  uint32_t length = static_cast<uint32_t>(bytes_.size());
  char* p = bytes_.data();
  uint32_t magic = kRecordMagic, zero = 0;
  std::memcpy(p, &magic, 4);
  std::memcpy(p + 4, &length, 4);
  std::memcpy(p + 8, &zero, 4);
  std::memcpy(p + 12, &ops_, 4);
  std::memcpy(p + 16, &seq, 8);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(p);
  meta[0] = MetaCrc(data, meta_offset_);
  std::memcpy(p + meta_offset_ + sizeof(OpHeader), &meta[0], 4);
  uint32_t crc = RecordCrc(data, length);
  std::memcpy(p + 8, &crc, 4);
  return bytes_;
}

namespace {

// Walks the ops of the record at `data` (`length` bytes, header checked)
// into *out.  False when they do not fit together.  *meta_offset gets the
// offset of a META op that is the last op, else 0.
bool WalkOps(const uint8_t* data, uint32_t length, ParsedRecord* out, size_t* meta_offset) {
  *meta_offset = 0;
  uint32_t ops = ReadAt<uint32_t>(data, 12);
  std::vector<std::pair<size_t, uint32_t>> bodies;  // offset, length
  size_t offset = kRecordHeaderBytes;
  for (uint32_t i = 0; i < ops; ++i) {
    if (length - offset < sizeof(OpHeader)) return false;
    OpHeader op = ReadAt<OpHeader>(data, offset);
    if (op.size < sizeof(OpHeader) || op.size % 8 != 0 || op.size > length - offset) return false;
    size_t fields = offset + sizeof(OpHeader);
    size_t room = op.size - sizeof(OpHeader);
    switch (op.kind) {
      case kOpBody: {
        if (room < 8) return false;
        uint32_t len = ReadAt<uint32_t>(data, fields);
        if (len > room - 8) return false;
        bodies.emplace_back(fields + 8, len);
        break;
      }
      case kOpPlace: {
        if (room < sizeof(PlaceFields) + sizeof(MQMD)) return false;
        ParsedPlace place;
        place.fields = ReadAt<PlaceFields>(data, fields);
        if (place.fields.body_index >= bodies.size() || place.fields.priority > 9 ||
            place.fields.aside > kAsideMaybeRemoved)
          return false;
        place.md_offset = fields + sizeof(PlaceFields);
        place.body_offset = bodies[place.fields.body_index].first;
        place.body_len = bodies[place.fields.body_index].second;
        out->places.push_back(place);
        break;
      }
      case kOpRemove:
        if (room < 8) return false;
        out->removes.push_back(ReadAt<uint64_t>(data, fields));
        break;
      case kOpBackout:
        if (room < 16) return false;
        out->backouts.emplace_back(ReadAt<uint64_t>(data, fields),
                                   ReadAt<uint32_t>(data, fields + 8));
        break;
      case kOpAside: {
        if (room < 16) return false;
        uint32_t reason = ReadAt<uint32_t>(data, fields + 8);
        if (reason == kNotAside || reason > kAsideMaybeRemoved) return false;
        out->asides.emplace_back(ReadAt<uint64_t>(data, fields), static_cast<AsideReason>(reason));
        break;
      }
      case kOpRestore:
        if (room < 8) return false;
        out->restores.push_back(ReadAt<uint64_t>(data, fields));
        break;
      case kOpMeta:
        if (room < 16 || i + 1 != ops) return false;
        *meta_offset = offset;
        out->synced_seq = ReadAt<uint64_t>(data, fields + 8);
        break;
      default: return false;
    }
    offset += op.size;
  }
  return offset == length;
}

}  // namespace

ParseResult ParseAnyRecord(const uint8_t* data, size_t available, ParsedRecord* out) {
  *out = ParsedRecord{};
  if (available < kRecordHeaderBytes) return ParseResult::kEnd;
  if (ReadAt<uint32_t>(data, 0) != kRecordMagic) return ParseResult::kEnd;
  uint32_t length = ReadAt<uint32_t>(data, 4);
  if (length < kRecordHeaderBytes || length % 8 != 0 || length > available)
    return ParseResult::kDamaged;
  out->seq = ReadAt<uint64_t>(data, 16);
  out->length = length;
  size_t meta_offset = 0;
  bool walked = WalkOps(data, length, out, &meta_offset);
  if (RecordCrc(data, length) == ReadAt<uint32_t>(data, 8))
    return walked ? ParseResult::kOk : ParseResult::kDamaged;
  // The whole does not check; the META op may still vouch for everything
  // but the bodies.
  if (walked && meta_offset != 0 &&
      MetaCrc(data, meta_offset) == ReadAt<uint32_t>(data, meta_offset + sizeof(OpHeader)))
    return ParseResult::kBodiesDamaged;
  ParsedRecord keep{out->seq, length, 0, {}, {}, {}, {}, {}};
  *out = keep;
  return ParseResult::kDamaged;
}

ParseResult ParseRecord(const uint8_t* data, size_t available, uint64_t expected_seq,
                        ParsedRecord* out) {
  *out = ParsedRecord{};
  if (available < kRecordHeaderBytes) return ParseResult::kEnd;
  if (ReadAt<uint32_t>(data, 0) != kRecordMagic) return ParseResult::kEnd;
  if (ReadAt<uint64_t>(data, 16) != expected_seq) return ParseResult::kEnd;
  // From here on the bytes claim to be the record that belongs here.
  return ParseAnyRecord(data, available, out);
}

SegmentHeader MakeSegmentHeader(uint64_t gen, uint64_t first_seq, uint64_t size) {
  SegmentHeader header{};
  header.magic = kSegmentMagic;
  header.gen = gen;
  header.first_seq = first_seq;
  header.size = size;
  header.crc = Crc32c(0, &header, offsetof(SegmentHeader, crc));
  return header;
}

bool SegmentHeaderValid(const SegmentHeader& header) {
  return header.magic == kSegmentMagic && header.gen != 0 && header.size > kSegmentHeaderBytes &&
         header.size < (uint64_t{1} << 40) &&
         header.crc == Crc32c(0, &header, offsetof(SegmentHeader, crc));
}

}  // namespace mqi::journal
