// fixed_field.h -- fixed-length MQI character fields.
//
// MQI character fields are never terminated: a value fills the field and the
// rest is padding (blanks or NULs).
#ifndef QMCTL_FIXED_FIELD_H
#define QMCTL_FIXED_FIELD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qmctl {

// Copies `text` into `field` of `size` bytes and pads the rest with `pad`.
// Returns false, leaving the field unchanged, when the text is longer than
// the field: a value is never silently truncated into another one.
bool FillField(char* field, std::size_t size, std::string_view text, char pad);

// The value of a field: its bytes without trailing blanks and NULs.
std::string TrimField(const char* field, std::size_t size);

// The value of a field as a C string holds it: its bytes up to the first
// NUL, without trailing blanks.  What a program started with the field as
// its path or argument receives, so it is also what is logged.
std::string CStringField(const char* field, std::size_t size);

// `text` without leading and trailing blanks.
std::string TrimBlanks(std::string_view text);

}  // namespace qmctl

#endif  // QMCTL_FIXED_FIELD_H
