// message_format.cpp -- a got message as one JSON line or as readable text.
#include "message_format.h"

#include <algorithm>
#include <cstdint>
#include <optional>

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
std::size_t PrintableSequence(const MQBYTE* data, std::size_t length, std::size_t i) {
  MQBYTE c = data[i];
  if (c < 0x80) {
    bool control = c < 0x20 || c == 0x7f;
    return !control || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  }
  std::size_t size = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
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
nlohmann::ordered_json MessageToJson(const MQMD& md, const MQBYTE* data, std::size_t length) {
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
std::string MessageToJsonLine(const MQMD& md, const MQBYTE* data, std::size_t length) {
  return MessageToJson(md, data, length)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The descriptor's part is the same line with Data "" (it ends in
// `"Data":""}`); the encoding goes in between, 48 KiB of body at a time (a
// multiple of 3, so the pieces join into one encoding).
void WriteMessageJsonLine(std::FILE* out, const MQMD& md, const MQBYTE* data, std::size_t length) {
  nlohmann::ordered_json j = MessageToJson(md, nullptr, 0);
  j["DataLength"] = length;
  std::string head = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  head.resize(head.size() - 2);  // `"}`
  std::fwrite(head.data(), 1, head.size(), out);
  constexpr std::size_t kPiece = 3 * 16384;
  for (std::size_t at = 0; at < length; at += kPiece) {
    std::string piece = EncodeBase64(data + at, std::min(kPiece, length - at));
    std::fwrite(piece.data(), 1, piece.size(), out);
  }
  std::fputs("\"}\n", out);
}

namespace {

// A character field from a JSON string: blank-padded, never truncated.
template <std::size_t N>
bool TakeChars(const nlohmann::json& value, const char* key, MQCHAR (&field)[N],
               std::string* error) {
  if (!value.is_string() || !FillField(field, N, value.get<std::string>(), ' ')) {
    *error = std::string(key) + " must be a string of at most " + std::to_string(N) + " characters";
    return false;
  }
  return true;
}

// A byte field from lowercase or uppercase hex, at most two digits a byte.
template <std::size_t N>
bool TakeBytes(const nlohmann::json& value, const char* key, MQBYTE (&field)[N],
               std::string* error) {
  if (!value.is_string() || !ParseHexIdentifier(value.get<std::string>(), field, N)) {
    *error = std::string(key) + " must be 1 to " + std::to_string(2 * N) + " hexadecimal digits";
    return false;
  }
  return true;
}

// A number field: an integer an MQLONG holds.
bool TakeLong(const nlohmann::json& value, const char* key, MQLONG* field, std::string* error) {
  if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN ||
      value.get<int64_t>() > INT32_MAX) {
    *error = std::string(key) + " must be an integer from -2147483648 to 2147483647";
    return false;
  }
  *field = static_cast<MQLONG>(value.get<int64_t>());
  return true;
}

// Where the characters of the line's last "Data": "..." string lie, when
// that string holds no escapes (base64 never needs one).  Only a guess:
// the caller checks it against a parse of the rest.
bool FindDataSpan(std::string_view line, std::size_t* from, std::size_t* to) {
  static constexpr std::string_view kKey = "\"Data\"";
  for (std::size_t at = line.rfind(kKey); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : line.rfind(kKey, at - 1)) {
    std::size_t i = at + kKey.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '"') continue;
    std::size_t end = line.find_first_of("\"\\", i + 1);
    if (end == std::string_view::npos || line[end] != '"') return false;
    *from = i + 1;
    *to = end;
    return true;
  }
  return false;
}

// Above this, the Data string is decoded straight from the line instead of
// through a parsed copy of it: a 100 MB message then costs its line and
// its body, not twice its line more.
constexpr std::size_t kDirectDataLine = 64 * 1024;

}  // namespace

// One key at a time, so the error names the first wrong one.
bool MessageFromJsonLine(std::string_view line, MQMD* md, std::string* body, std::string* error) {
  // The line without its Data characters, parsed, must have Data "" (the
  // string that was cut out, and the one a parse keeps); otherwise the
  // whole line is parsed as it is.
  std::optional<std::string_view> data;
  nlohmann::json j;
  std::size_t from = 0, to = 0;
  if (line.size() > kDirectDataLine && FindDataSpan(line, &from, &to)) {
    std::string rest;
    rest.reserve(line.size() - (to - from));
    rest.append(line.substr(0, from)).append(line.substr(to));
    j = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
    auto found = j.is_object() ? j.find("Data") : j.end();
    if (j.is_object() && found != j.end() && *found == "") data = line.substr(from, to - from);
  }
  if (!data) j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  *md = MQMD_DEFAULT;
  std::optional<int64_t> data_length;
  bool has_data = false;
  for (const auto& [key, value] : j.items()) {
    const char* k = key.c_str();
    bool ok = true;
    if (key == "StrucId") {
      ok = value == "MD";
      if (!ok) *error = "StrucId must be \"MD\"";
    } else if (key == "Version" || key == "BackoutCount") {
      MQLONG ignored = 0;
      ok = TakeLong(value, k, &ignored, error);
    } else if (key == "Report") {
      ok = TakeLong(value, k, &md->Report, error);
    } else if (key == "MsgType") {
      ok = TakeLong(value, k, &md->MsgType, error);
    } else if (key == "Expiry") {
      ok = TakeLong(value, k, &md->Expiry, error);
    } else if (key == "Feedback") {
      ok = TakeLong(value, k, &md->Feedback, error);
    } else if (key == "Encoding") {
      ok = TakeLong(value, k, &md->Encoding, error);
    } else if (key == "CodedCharSetId") {
      ok = TakeLong(value, k, &md->CodedCharSetId, error);
    } else if (key == "Format") {
      ok = TakeChars(value, k, md->Format, error);
    } else if (key == "Priority") {
      ok = TakeLong(value, k, &md->Priority, error);
    } else if (key == "Persistence") {
      ok = TakeLong(value, k, &md->Persistence, error);
    } else if (key == "MsgId") {
      ok = TakeBytes(value, k, md->MsgId, error);
    } else if (key == "CorrelId") {
      ok = TakeBytes(value, k, md->CorrelId, error);
    } else if (key == "ReplyToQ") {
      ok = TakeChars(value, k, md->ReplyToQ, error);
    } else if (key == "ReplyToQMgr") {
      ok = TakeChars(value, k, md->ReplyToQMgr, error);
    } else if (key == "UserIdentifier") {
      ok = TakeChars(value, k, md->UserIdentifier, error);
    } else if (key == "AccountingToken") {
      ok = TakeBytes(value, k, md->AccountingToken, error);
    } else if (key == "ApplIdentityData") {
      ok = TakeChars(value, k, md->ApplIdentityData, error);
    } else if (key == "PutApplType") {
      ok = TakeLong(value, k, &md->PutApplType, error);
    } else if (key == "PutApplName") {
      ok = TakeChars(value, k, md->PutApplName, error);
    } else if (key == "PutDate") {
      ok = TakeChars(value, k, md->PutDate, error);
    } else if (key == "PutTime") {
      ok = TakeChars(value, k, md->PutTime, error);
    } else if (key == "ApplOriginData") {
      ok = TakeChars(value, k, md->ApplOriginData, error);
    } else if (key == "DataLength") {
      ok = value.is_number_unsigned();
      if (ok) data_length = value.get<int64_t>();
      if (!ok) *error = "DataLength must be a number of bytes";
    } else if (key == "Data") {
      ok = value.is_string() &&
           (data ? DecodeBase64(*data, body) : DecodeBase64(value.get<std::string>(), body));
      if (!ok) *error = "Data must be base64 text";
      has_data = true;
    } else {
      *error = "unknown key " + key + " (the keys are the MQMD field names, DataLength and Data)";
      ok = false;
    }
    if (!ok) return false;
  }
  if (!has_data) {
    *error = "Data is missing";
    return false;
  }
  if (data_length && *data_length != static_cast<int64_t>(body->size())) {
    *error = "DataLength is " + std::to_string(*data_length) + " but Data holds " +
             std::to_string(body->size()) + " bytes";
    return false;
  }
  return true;
}

// Header line, then the body.
std::string MessageToText(long number, const MQMD& md, const MQBYTE* data, std::size_t length) {
  std::string out = "message " + std::to_string(number) + ": " + std::to_string(length) + " bytes";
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
