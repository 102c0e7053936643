// message_format.cpp -- a got message as one JSON line or as readable text.
#include "message_format.h"

#include "base64.h"
#include "fixed_field.h"
#include "hex.h"

namespace qmctl {
namespace {

// A character field's value (see TrimField).
template <std::size_t N>
std::string Chars(const MQCHAR (&field)[N]) {
  return TrimField(field, N);
}

// A byte field as lowercase hex.
template <std::size_t N>
std::string Bytes(const MQBYTE (&field)[N]) {
  return ToHex(field, N);
}

// Length of the UTF-8 sequence starting at data[i] when it is valid and
// printable, else 0.  Control characters other than tab, newline and
// carriage return make a body binary.
std::size_t PrintableSequence(const MQBYTE* data, std::size_t length,
                              std::size_t i) {
  MQBYTE c = data[i];
  if (c < 0x80) {
    bool control = c < 0x20 || c == 0x7f;
    return !control || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  }
  std::size_t size = c >= 0xf0 && c <= 0xf4   ? 4
                     : c >= 0xe0              ? 3
                     : c >= 0xc2 && c <= 0xdf ? 2
                                              : 0;
  if (c >= 0xf5) size = 0;
  if (size == 0 || i + size > length) return 0;
  for (std::size_t k = 1; k < size; ++k) {
    if ((data[i + k] & 0xc0) != 0x80) return 0;
  }
  return size;
}

// Whether the whole body is printable UTF-8 text.
bool IsPrintableText(const MQBYTE* data, std::size_t length) {
  for (std::size_t i = 0; i < length;) {
    std::size_t size = PrintableSequence(data, length, i);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

// 32 bytes a line: offset, hex.
std::string HexDump(const MQBYTE* data, std::size_t length) {
  std::string out;
  for (std::size_t offset = 0; offset < length; offset += 32) {
    char label[32];
    std::snprintf(label, sizeof label, "%08zx  ", offset);
    out += label;
    std::size_t n = std::min<std::size_t>(32, length - offset);
    out += ToHex(data + offset, n);
    out += '\n';
  }
  return out;
}

}  // namespace

// Fields in MQMD order, so the output reads like the structure.
nlohmann::ordered_json MessageToJson(const MQMD& md, const MQBYTE* data,
                                     std::size_t length) {
  nlohmann::ordered_json j;
  j["StrucId"] = Chars(md.StrucId);
  j["Version"] = md.Version;
  j["Report"] = md.Report;
  j["MsgType"] = md.MsgType;
  j["Expiry"] = md.Expiry;
  j["Feedback"] = md.Feedback;
  j["Encoding"] = md.Encoding;
  j["CodedCharSetId"] = md.CodedCharSetId;
  j["Format"] = Chars(md.Format);
  j["Priority"] = md.Priority;
  j["Persistence"] = md.Persistence;
  j["MsgId"] = Bytes(md.MsgId);
  j["CorrelId"] = Bytes(md.CorrelId);
  j["BackoutCount"] = md.BackoutCount;
  j["ReplyToQ"] = Chars(md.ReplyToQ);
  j["ReplyToQMgr"] = Chars(md.ReplyToQMgr);
  j["UserIdentifier"] = Chars(md.UserIdentifier);
  j["AccountingToken"] = Bytes(md.AccountingToken);
  j["ApplIdentityData"] = Chars(md.ApplIdentityData);
  j["PutApplType"] = md.PutApplType;
  j["PutApplName"] = Chars(md.PutApplName);
  j["PutDate"] = Chars(md.PutDate);
  j["PutTime"] = Chars(md.PutTime);
  j["ApplOriginData"] = Chars(md.ApplOriginData);
  j["DataLength"] = length;
  j["Data"] = EncodeBase64(data, length);
  return j;
}

// Serialises without throwing on bytes that are not UTF-8.
std::string MessageToJsonLine(const MQMD& md, const MQBYTE* data,
                              std::size_t length) {
  return MessageToJson(md, data, length)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Header line, then the body.
std::string MessageToText(long number, const MQMD& md, const MQBYTE* data,
                          std::size_t length) {
  std::string out = "message " + std::to_string(number) + ": " +
                    std::to_string(length) + " bytes";
  out += ", MsgId " + Bytes(md.MsgId);
  out += ", CorrelId " + Bytes(md.CorrelId);
  out += ", Format '" + Chars(md.Format) + "'";
  out += ", CodedCharSetId " + std::to_string(md.CodedCharSetId);
  out += ", Priority " + std::to_string(md.Priority);
  out += ", Persistence " + std::to_string(md.Persistence);
  out += ", Feedback " + std::to_string(md.Feedback);
  out += ", Expiry " + std::to_string(md.Expiry);
  out += ", BackoutCount " + std::to_string(md.BackoutCount);
  out += ", UserIdentifier '" + Chars(md.UserIdentifier) + "'";
  out += ", PutApplName '" + Chars(md.PutApplName) + "'";
  out += ", PutDate " + Chars(md.PutDate);
  out += ", PutTime " + Chars(md.PutTime);
  out += '\n';
  if (IsPrintableText(data, length)) {
    out.append(reinterpret_cast<const char*>(data), length);
    out += '\n';
  } else {
    out += HexDump(data, length);
  }
  return out;
}

}  // namespace qmctl
