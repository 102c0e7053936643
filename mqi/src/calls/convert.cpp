// convert.cpp -- iconv-based conversion; see convert.h.
#include "calls/convert.h"

#include <iconv.h>

#include <cerrno>

namespace mqi {

namespace {

// The iconv name of a coded character set id, or nullptr.
const char* IconvName(MQLONG ccsid) {
  switch (ccsid) {
    case 1208: return "UTF-8";
    case 819: return "ISO-8859-1";
    case 1252: return "CP1252";
    case 437: return "CP437";
    case 850: return "CP850";
    case 37: return "IBM037";
    case 500: return "IBM500";
    case 1047: return "IBM1047";
    case 367: return "ASCII";
    case 923: return "ISO-8859-15";
    default: return nullptr;
  }
}

}  // namespace

MQLONG ConvertText(const std::string& text, MQLONG from, MQLONG to, std::string* out) {
  const char* from_name = IconvName(from);
  // Checked before the target, so when both ids are unknown the caller hears about the source.
  if (from_name == nullptr) return MQRC_SOURCE_CCSID_ERROR;
  const char* to_name = IconvName(to);
  if (to_name == nullptr) return MQRC_TARGET_CCSID_ERROR;
  // Equal ids skip iconv, so the bytes are copied without any check that they are well formed.
  if (from == to) {
    *out = text;
    return MQRC_NONE;
  }
  iconv_t cd = ::iconv_open(to_name, from_name);
  // Both ids are known by now, but the platform's iconv may still lack this pair.
  if (cd == reinterpret_cast<iconv_t>(-1)) return MQRC_TARGET_CCSID_ERROR;
  // Four output bytes per input byte cover UTF-8's longest character, and 16 more leave room for a
  // closing shift sequence: 10 bytes get 56.
  std::string result(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* outp = result.data();
  size_t out_left = result.size();
  size_t rc = ::iconv(cd, &in, &in_left, &outp, &out_left);
  if (rc != static_cast<size_t>(-1))
    rc = ::iconv(cd, nullptr, nullptr, &outp, &out_left);  // flush shift state
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return MQRC_NOT_CONVERTED;
  // Cuts the unused tail: 10 ASCII letters leave 46 of 56, so 10 remain.
  result.resize(result.size() - out_left);
  *out = std::move(result);
  return MQRC_NONE;
}

}  // namespace mqi
