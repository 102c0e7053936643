// names.h -- object names: reading them from fixed MQI fields, validating
// them, and mapping queue manager names to folder names.
#ifndef MQI_SRC_NAMES_H
#define MQI_SRC_NAMES_H

#include <cstddef>
#include <string>

#include "mqi.h"

namespace mqi {

// The name held in a fixed field of `size` characters: it ends at the first
// NUL or where the trailing blanks start.
std::string NameFromField(const char* field, size_t size);

// Copies `text` into a fixed field, padding with blanks (text longer than
// the field is cut).
void FillField(char* field, size_t size, const std::string& text);

// True for 1..48 characters from A-Z a-z 0-9 . / _ %, and none of the forms
// that could name something outside one folder: "..", a leading or
// trailing "/", an empty or "." path component.
bool IsValidObjectName(const std::string& name);

// The folder name for a valid queue manager name.  '%' and '/' are escaped
// as %25 and %2F and a leading '.' as %2E, so a folder name is always one
// plain path component that no other name maps to.
std::string FolderForQMgr(const std::string& name);

// The inverse of FolderForQMgr; false for a folder name no valid queue
// manager name maps to.
bool QMgrFromFolder(const std::string& folder, std::string* name);

}  // namespace mqi

#endif  // MQI_SRC_NAMES_H
