// base64.h -- message bodies as base64 text (RFC 4648, with padding).
#ifndef QMCTL_BASE64_H
#define QMCTL_BASE64_H

#include <cstddef>
#include <string>

namespace qmctl {

// The standard base64 encoding of `size` bytes, padded with '='.
std::string EncodeBase64(const unsigned char* bytes, std::size_t size);

}  // namespace qmctl

#endif  // QMCTL_BASE64_H
