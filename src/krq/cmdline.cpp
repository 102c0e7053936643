// cmdline.cpp -- the command-line options that name the configuration file.
//
// Arguments are taken in pairs of option and value.  An option is judged by
// its first two characters only, so "-ix" counts as "-i"; the value after
// "-i" is taken whatever it holds, an empty text or one that begins with
// "-" included.  Every message goes to standard output: no log is known
// while the invocation is being read.
#include <cstdio>
#include <cstring>

#include "krq/krq.h"
#include "krq/program_name.h"

namespace {

// The option table, in the order the options are tried.
enum Option { kOptionFile, kOptionFileUpper, kOptionHelp, kOptionNone };
const char* const kOptionText[] = {"-i", "-I", "-?"};

// Returns the first entry of the option table whose two characters begin
// argument, or kOptionNone.  A one-character argument matches nothing; the
// comparison stops at the argument's terminator.
Option MatchOption(const char* argument) {
  for (int entry = kOptionFile; entry < kOptionNone; entry++) {
    if (std::strncmp(argument, kOptionText[entry], 2) == 0) {
      return static_cast<Option>(entry);
    }
  }
  return kOptionNone;
}

// Copies name into IniFile: at most 255 characters, the rest of the field
// NUL, so the field is always terminated.
void SetIniFile(const char* name) {
  std::strncpy(KRQ_Global.IniFile, name, sizeof KRQ_Global.IniFile - 1);
  KRQ_Global.IniFile[sizeof KRQ_Global.IniFile - 1] = '\0';
}

}  // namespace

// Reads the option pairs from argument 1 on.  Returns KRQ_OK with IniFile
// set by the last "-i"/"-I" pair, or KRQ_FAILURE after writing the reason
// to standard output: a count below 1, "-i" without a value, "-?" (which
// writes the usage text), or an argument that is no option.
int32_t GetCmdLineParms(int argc, char** argv) {
  const char* program = ProgramName(argc, argv);

  if (argc < 1) {
    std::printf("\nMissing parameters!\n\n");
    std::printf("%s %s\n", program, usage);
    return KRQ_FAILURE;
  }

  int index = 1;
  while (index < argc) {
    switch (MatchOption(argv[index])) {
      case kOptionFile:
      case kOptionFileUpper:
        if (index + 1 >= argc) {
          std::printf("Error with keyword -i value\n");
          std::printf("Use %s -? for usage\n", program);
          return KRQ_FAILURE;
        }
        SetIniFile(argv[index + 1]);
        index += 2;
        break;
      case kOptionHelp:
        std::printf("\n%s %s\n", program, usage);
        return KRQ_FAILURE;
      case kOptionNone:
        std::printf("Error with keyword parameter!\n");
        std::printf("Invalid flag.  Use %s -? for usage\n", program);
        return KRQ_FAILURE;
    }
  }
  return KRQ_OK;
}
