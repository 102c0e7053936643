// fuzz_config.cpp -- the configuration reader over arbitrary file contents.
//
// Each input is written as the configuration file.  Every key krq reads is
// looked up as a string (with every value-buffer size a caller uses and
// the smallest ones, each buffer exactly that large so that a write past
// it is caught) and as an integer, with and without the column cut; then
// the whole configuration is loaded as a run loads it, from a cleared
// control block, and released again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "fuzz_check.h"
#include "krq/krq.h"

namespace {

const char kIniFile[] = "fuzz.ini";
// The log and archive files of the loading stay in the scratch folder
// whatever the input names: these lines come first, and the first key line
// wins.
const char kSafeFiles[] = "LogFile=fuzz.log\nArchiveFile=fuzz-archive.txt\n";
// A long table costs one lookup per record by design; past this the
// loading is only slow, not different.
constexpr int32_t kMaxTableForLoading = 64;

const char* const kKeys[] = {"SequenceNumberFlag",
                             "LogFile",
                             "PerformLogging",
                             "TimeOut",
                             "GetBufferSize",
                             "DestructiveGet",
                             "GetWithConvert",
                             "UseArchive",
                             "ArchiveFile",
                             "OpenInputQShared",
                             "OutputQCount",
                             "QMgrName",
                             "InputQName",
                             "OutputQName01",
                             "OutputQName10",
                             "OutputQName100",
                             "MessagesPerCommit",
                             "MaxMessages",
                             "MaxRate",
                             "BackoutQName",
                             "BackoutThreshold",
                             "StatisticsInterval",
                             ""};
const int32_t kSizes[] = {1, 48, 72, 256};

// Writes size bytes of data to path, replacing it.
void WriteFile(const char* path, const char* prefix, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path, "wb");
  fuzz::Check(file != nullptr, "cannot write the configuration file");
  std::fputs(prefix, file);
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
}

// One string lookup into a buffer of exactly size bytes: the result is the
// length of a terminated value that fits, and every byte after it is NUL.
void LookUpString(const char* key, int32_t size, char flag) {
  std::unique_ptr<char[]> value(new char[static_cast<size_t>(size)]);
  std::memset(value.get(), 'x', static_cast<size_t>(size));
  const char* fallback = size > 1 ? "N" : "";
  int32_t length = GetProfileString(key, fallback, value.get(), size, kIniFile, flag);
  fuzz::Check(length >= 0 && length < size, "string lookup length out of range");
  fuzz::Check(std::strlen(value.get()) == static_cast<size_t>(length),
              "string lookup length differs from the value");
  for (int32_t i = length; i < size; ++i)
    fuzz::Check(value[static_cast<size_t>(i)] == '\0', "value buffer not NUL-filled");
}

// Reads the file line by line into a buffer of exactly 256 bytes.
void ReadEveryLine(char flag) {
  FILE* file = std::fopen(kIniFile, "r");
  fuzz::Check(file != nullptr, "cannot read the configuration file");
  std::unique_ptr<char[]> line(new char[256]);
  for (int guard = 0; guard < 100000 && ReadLine(file, line.get(), flag) == 1; ++guard)
    fuzz::Check(std::strlen(line.get()) <= 255, "line longer than 255 characters");
  std::fclose(file);
}

// True when every switch of the control block holds "Y" or "N".
bool SwitchesNormalised() {
  const char* switches[] = {KRQ_Global.PerformLogging, KRQ_Global.UseArchive,
                            KRQ_Global.DestructiveGet, KRQ_Global.OpenInputQShared,
                            KRQ_Global.GetWithConvert};
  for (const char* value : switches)
    if ((value[0] != 'Y' && value[0] != 'N') || value[1] != '\0') return false;
  return KRQ_Global.SequenceNumberFlag == 'Y' || KRQ_Global.SequenceNumberFlag == 'N';
}

// Loads the configuration as a run does and checks what it leaves.
void LoadConfiguration() {
  char flag_value[72];
  GetProfileString("SequenceNumberFlag", "N", flag_value, sizeof flag_value, kIniFile, 'Y');
  char flag = flag_value[0] == 'Y' || flag_value[0] == 'y' ? 'Y' : 'N';
  if (GetProfileInt("OutputQCount", 0, kIniFile, flag) > kMaxTableForLoading) return;

  Initialize();
  std::snprintf(KRQ_Global.IniFile, sizeof KRQ_Global.IniFile, "%s", kIniFile);
  int32_t result = GetInitFileParameters();
  fuzz::Check(result == 0 || result == 12, "loading gave an unknown result");
  fuzz::Check(SwitchesNormalised(), "a switch is neither Y nor N");
  fuzz::Check(std::strcmp(KRQ_Global.LogFile, "fuzz.log") == 0, "LogFile not the first line's");
  if (KRQ_Global.OutputQs != nullptr)
    fuzz::Check(KRQ_Global.OutputQCount >= 0 && KRQ_Global.OutputQCount <= kMaxTableForLoading,
                "output queue count out of range");
  Terminate();
  unlink("fuzz.log");
  unlink("fuzz-archive.txt");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Check(chdir(fuzz::ScratchFolder("config").c_str()) == 0, "cannot enter scratch folder");
  fuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(kIniFile, "", data, size);
  // Every size without the column cut; with it (upper and lower case flag)
  // the size the loading uses most.
  ReadEveryLine('N');
  ReadEveryLine('y');
  for (const char* key : kKeys) {
    for (int32_t value_size : kSizes) LookUpString(key, value_size, 'N');
    LookUpString(key, 72, 'Y');
    LookUpString(key, 48, 'y');
    GetProfileInt(key, 7, kIniFile, 'N');
    GetProfileInt(key, 7, kIniFile, 'Y');
  }
  WriteFile(kIniFile, kSafeFiles, data, size);
  LoadConfiguration();
  return 0;
}
