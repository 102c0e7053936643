// fixed_field.cpp -- fixed-length MQI character fields.
#include "fixed_field.h"

#include <cstring>

namespace qmctl {

// Copies and pads; refuses text longer than the field.
bool FillField(char* field, std::size_t size, std::string_view text, char pad) {
  if (text.size() > size) return false;
  std::memcpy(field, text.data(), text.size());
  std::memset(field + text.size(), pad, size - text.size());
  return true;
}

// Strips trailing blanks and NULs.
std::string TrimField(const char* field, std::size_t size) {
  std::size_t end = size;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  return std::string(field, end);
}

// Cuts at the first NUL, then strips trailing blanks.
std::string CStringField(const char* field, std::size_t size) {
  std::size_t end = 0;
  while (end < size && field[end] != '\0') ++end;
  while (end > 0 && field[end - 1] == ' ') --end;
  return std::string(field, end);
}

// Strips blanks at both ends.
std::string TrimBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::string();
  std::size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace qmctl
