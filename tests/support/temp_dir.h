// temp_dir.h -- a fresh private folder under the system's temporary
// folder, removed with everything in it when the owner goes.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace testsupport {

// Makes "<tmp>/<prefix>XXXXXX" (mode 0700) and returns its path; "" when
// it cannot be made (errno says why).
std::string MakeTempDir(const std::string& prefix);

// Removes `path` and everything under it; quiet when it is gone already.
void RemoveTree(const std::string& path);

// A folder made by MakeTempDir for the life of the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir() { Remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // "" when the folder could not be made.
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // Removes the folder now (also done on destruction).
  void Remove();

 private:
  std::string path_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TEMP_DIR_H
