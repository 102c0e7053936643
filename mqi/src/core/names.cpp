// names.cpp -- object names; see names.h.
#include "core/names.h"

#include <cstring>

namespace mqi {

// Converts names between fixed-size fields, strings and folder names. FillField pads with the
// blanks that NameFromField strips, so a name that fits survives the trip. FolderForQMgr and
// QMgrFromFolder share one set of escapes, and the decoder calls both the validator and the
// encoder, so a changed escape has to change in both.
std::string NameFromField(const char* field, size_t size) {
  size_t length = 0;
  while (length < size && field[length] != '\0') ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

void FillField(char* field, size_t size, const std::string& text) {
  size_t n = text.size() < size ? text.size() : size;
  std::memcpy(field, text.data(), n);
  // A text that fills the field leaves no padding and no NUL, so a reader has to know the field's
  // size.
  std::memset(field + n, ' ', size - n);
}

// The characters a name may hold.
static bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '_' || c == '%';
}

bool IsValidObjectName(const std::string& name) {
  if (name.empty() || name.size() > MQ_Q_NAME_LENGTH) return false;
  for (char c : name)
    if (!IsNameCharacter(c)) return false;
  if (name.find("..") != std::string::npos) return false;
  // Every '/'-separated component must be non-empty and not ".".
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    // For "A/" the second pass starts at 2, the string's end, where substr yields an empty
    // component and the name is refused.
    std::string component = name.substr(start, end == std::string::npos ? end : end - start);
    if (component.empty() || component == ".") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::string FolderForQMgr(const std::string& name) {
  std::string folder;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      folder += "%25";
    } else if (c == '/') {
      folder += "%2F";
    } else if (c == '.' && i == 0) {
      folder += "%2E";
    } else {
      folder += c;
    }
  }
  return folder;
}

bool QMgrFromFolder(const std::string& folder, std::string* name) {
  std::string decoded;
  for (size_t i = 0; i < folder.size(); ++i) {
    char c = folder[i];
    if (c == '/' || (c == '.' && i == 0)) return false;
    if (c != '%') {
      decoded += c;
      continue;
    }
    std::string code = folder.substr(i + 1, 2);
    if (code == "25") {
      decoded += '%';
    } else if (code == "2F") {
      decoded += '/';
    } else if (code == "2E" && i == 0) {
      decoded += '.';
    } else {
      return false;
    }
    i += 2;
  }
  // The exact round trip keeps two folder names from meaning one queue manager: "%2EA%2FB" gives
  // ".A/B", which encodes back the same. *name is written only on success.
  if (!IsValidObjectName(decoded) || FolderForQMgr(decoded) != folder) return false;
  *name = decoded;
  return true;
}

}  // namespace mqi
