// hex.h -- identifiers as hexadecimal text.
#ifndef QMCTL_HEX_H
#define QMCTL_HEX_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qmctl {

// Lowercase hexadecimal digits of `size` bytes, two per byte.
std::string ToHex(const unsigned char* bytes, std::size_t size);

// Parses up to 2*size hexadecimal digits (either case) into `bytes`; missing
// trailing digits are zeros, so "0102" gives 01 02 00 00 ...  Returns false,
// leaving `bytes` unchanged, for an empty text, a non-hex character or too
// many digits.
bool ParseHexIdentifier(std::string_view text, unsigned char* bytes, std::size_t size);

}  // namespace qmctl

#endif  // QMCTL_HEX_H
