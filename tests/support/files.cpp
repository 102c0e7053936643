// files.cpp -- see files.h.
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace testsupport {

// Reads and writes whole files through binary streams, so newlines are not translated.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so a late write error still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace testsupport
