// fuzz_check.cpp -- see fuzz_check.h.
#include "fuzz_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

namespace {

// Heap-allocated and never freed, so the path is still valid when the exit handler reads it.
std::string* scratch = nullptr;

// Removes the scratch folder at process exit.
void RemoveScratch() {
  std::error_code ignored;
  // The error_code overload keeps filesystem failures from throwing; an exception leaving an
  // atexit handler would end in std::terminate.
  if (scratch != nullptr) std::filesystem::remove_all(*scratch, ignored);
}

}  // namespace

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "contract broken: %s\n", what);
  // abort runs no atexit handlers, so the scratch folder stays on disk after a failed check.
  std::abort();
}

std::string ScratchFolder(const char* name) {
  std::string pattern = std::string("/tmp/krq-fuzz-") + name + ".XXXXXX";
  // mkdtemp overwrites the six X's in place and returns a pointer into pattern, hence the copy
  // below.
  char* made = mkdtemp(pattern.data());
  Check(made != nullptr, "cannot create the scratch folder");
  scratch = new std::string(made);
  std::atexit(RemoveScratch);
  return *scratch;
}

void SilenceStandardOutput() {
  Check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
}

}  // namespace fuzz
