// trigger.cpp -- the configuration file named by a trigger message.
//
// A trigger monitor starts the program with the character form of a
// trigger message as argument 1; its TriggerData field names the
// configuration file, blank-padded to the end of the field.  The argument
// is read no further than its own terminator: an argument that ends inside
// TriggerData is treated as if the terminator were a NUL inside the field,
// which ends the name there, and one that ends before TriggerData holds no
// name at all.  Either way nothing beyond the argument is ever read.
#include <cstring>

#include "config/config.h"
#include "krq/krq.h"

namespace {

// Place of TriggerData in the character form of the trigger message.
constexpr size_t kTriggerDataOffset = 104;
constexpr size_t kTriggerDataLength = 64;

}  // namespace

// Takes the configuration file name from the TriggerData of argument 1 into
// IniFile, trailing blanks removed, the rest of the field NUL.  Trigger data
// whose first character is a blank or NUL (or that the argument does not
// reach) leaves IniFile as it was.  Argument 2 is never read.  Always
// returns KRQ_OK.
int32_t GetTriggerParms(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return KRQ_OK;
  const char* message = argv[1];

  size_t length = strnlen(message, kTriggerDataOffset + kTriggerDataLength);
  if (length <= kTriggerDataOffset) return KRQ_OK;

  char name[kTriggerDataLength + 1];
  size_t available = length - kTriggerDataOffset;
  std::memset(name, 0, sizeof name);
  std::memcpy(name, message + kTriggerDataOffset, available);
  if (name[0] == ' ' || name[0] == '\0') return KRQ_OK;

  RemoveTrailingBlanks(name);
  std::strncpy(KRQ_Global.IniFile, name, sizeof KRQ_Global.IniFile - 1);
  KRQ_Global.IniFile[sizeof KRQ_Global.IniFile - 1] = '\0';
  return KRQ_OK;
}
