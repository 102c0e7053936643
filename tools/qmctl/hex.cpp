// hex.cpp -- identifiers as hexadecimal text.
#include "hex.h"

#include <cstring>
#include <vector>

namespace qmctl {

// Encodes every byte as two lowercase digits.
std::string ToHex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The value of one hexadecimal digit, or -1.
static int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses into a scratch copy first so a bad text changes nothing.  An odd
// number of digits is refused: "1" would otherwise be the byte 0x10, not
// what anyone typing it means.
bool ParseHexIdentifier(std::string_view text, unsigned char* bytes, std::size_t size) {
  if (text.empty() || text.size() > size * 2 || text.size() % 2 != 0) return false;
  std::vector<unsigned char> parsed(size, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = HexDigitValue(text[i]);
    if (value < 0) return false;
    // Even positions are the high half of a byte.
    parsed[i / 2] |= static_cast<unsigned char>(i % 2 == 0 ? value << 4 : value);
  }
  std::memcpy(bytes, parsed.data(), size);
  return true;
}

}  // namespace qmctl
