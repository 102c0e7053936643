// argv_recorder.cpp -- a program for the trigger monitor to start.
//
// Writes its arguments (without argv[0]) to a new file
// $QMCTL_TEST_RECORD_DIR/argv.<pid>: the count on the first line, then
// each argument followed by a NUL byte.  The file appears complete or not
// at all (written under a temporary name, then renamed).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("QMCTL_TEST_RECORD_DIR");
  if (dir == nullptr) return 2;
  std::string path = std::string(dir) + "/argv." + std::to_string(getpid());
  std::string temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return 3;
  std::fprintf(out, "%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) {
    std::fputs(argv[i], out);
    std::fputc('\0', out);
  }
  if (std::fclose(out) != 0) return 4;
  return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : 5;
}
