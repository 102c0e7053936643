// temp_dir.cpp -- see temp_dir.h.
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testsupport {

// Creates uniquely named folders and deletes them recursively, with an empty path standing for no
// folder.
std::string MakeTempDir(const std::string& prefix) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern becomes the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TempDir::Remove() {
  RemoveTree(path_);
  // Once cleared, a repeated Remove does nothing.
  path_.clear();
}

}  // namespace testsupport
