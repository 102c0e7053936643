// base64.h -- message bodies as base64 text (RFC 4648, with padding).
#ifndef QMCTL_BASE64_H
#define QMCTL_BASE64_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qmctl {

// The standard base64 encoding of `size` bytes, padded with '='.
std::string EncodeBase64(const unsigned char* bytes, std::size_t size);

// Decodes standard base64 with its padding into `out`.  Returns false for
// any other character, a length that is not a multiple of four, or padding
// anywhere but at the end.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace qmctl

#endif  // QMCTL_BASE64_H
