// fuzz_invocation.cpp -- the invocation parameters over arbitrary argument
// vectors.
//
// The input is split at NUL bytes into arguments (at most 16); the first
// byte says whether argument 0, the program name, is present at all (an
// argument count of 0).  Each argument is its own heap block of exactly
// its length plus the terminator, so a read past an argument is caught.
// The arguments go through main's dispatch and, whatever their count,
// through both parameter readers directly.  Standard output is silenced.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "krq/krq.h"

namespace {

constexpr size_t kMaxArguments = 16;

// The argument vector of one input, terminated by a null pointer as the
// process start-up passes it.
struct Arguments {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<char*> argv;
  int argc() const { return static_cast<int>(argv.size()) - 1; }
};

Arguments Split(const uint8_t* data, size_t size) {
  Arguments arguments;
  bool with_name = size > 0 && (data[0] & 1) != 0;
  size_t at = size > 0 ? 1 : 0;
  if (with_name) {
    arguments.blocks.emplace_back(new char[4]);
    std::memcpy(arguments.blocks.back().get(), "krq", 4);
  }
  while (with_name && at <= size && arguments.blocks.size() < kMaxArguments) {
    const void* end = std::memchr(data + at, 0, size - at);
    size_t length = end ? static_cast<const uint8_t*>(end) - (data + at) : size - at;
    arguments.blocks.emplace_back(new char[length + 1]);
    if (length > 0) std::memcpy(arguments.blocks.back().get(), data + at, length);
    arguments.blocks.back()[length] = '\0';
    at += length + 1;
  }
  for (auto& block : arguments.blocks) arguments.argv.push_back(block.get());
  arguments.argv.push_back(nullptr);
  return arguments;
}

// IniFile is always a terminated name of at most 255 characters.
void CheckIniFile() {
  fuzz::Check(std::memchr(KRQ_Global.IniFile, 0, sizeof KRQ_Global.IniFile) != nullptr,
              "IniFile not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Arguments arguments = Split(data, size);
  int argc = arguments.argc();
  char** argv = arguments.argv.data();

  // As main dispatches.
  Initialize();
  if (argc == 3) {
    int32_t result = std::strncmp(argv[1], "TMC ", 4) == 0 ? GetTriggerParms(argc, argv)
                                                           : GetCmdLineParms(argc, argv);
    fuzz::Check(result == 0 || result == 12, "unknown result");
    CheckIniFile();
  }
  // Each reader on its own, whatever the count.
  Initialize();
  int32_t result = GetCmdLineParms(argc, argv);
  fuzz::Check(result == 0 || result == 12, "GetCmdLineParms: unknown result");
  CheckIniFile();
  Initialize();
  fuzz::Check(GetTriggerParms(argc, argv) == 0, "GetTriggerParms must always give 0");
  CheckIniFile();
  Terminate();
  return 0;
}
