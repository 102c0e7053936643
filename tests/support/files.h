// files.h -- whole-file reads and writes for tests.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <string>

namespace testsupport {

// The bytes of the file at `path`; "" when it is missing or unreadable.
std::string ReadFile(const std::string& path);

// Replaces the file at `path` with `bytes`; false when it cannot.
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FILES_H
