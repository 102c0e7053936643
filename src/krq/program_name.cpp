// program_name.cpp -- the invocation name shown in usage and error lines.
#include "krq/program_name.h"

// See program_name.h.
const char* ProgramName(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return "";
  return argv[0];
}
