// loading.cpp -- the settings of a run, read from the configuration file.
//
// Every key is looked up once, in a fixed order, and has a default, so a
// missing file is no error; a path that is there but is no readable
// regular file gives the same defaults and one warning.  The order
// matters: SequenceNumberFlag comes first because it decides how every
// later lookup reads the file, and LogFile second because every record
// from then on goes to that file.
// The only failure is an output queue table that cannot be allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "krq/krq.h"
#include "log/log.h"

namespace {

// Switch values are looked up with this size into a work buffer that also
// holds the warning texts.
constexpr int32_t kSwitchLookupSize = 72;
constexpr size_t kWorkSize = 512;
constexpr size_t kFileNameSize = 256;
constexpr const char* kDefaultLogFile = "krq.log";
constexpr const char* kDefaultArchiveFile = "krq-archive.txt";

// Logs the level-1 warning "<key> has no value".
void WarnNoValue(const char* key) {
  char work[kWorkSize];
  std::snprintf(work, sizeof work, "%s has no value", key);
  LogIt(LOG_WARNING, __LINE__, work);
}

// Looks up the switch key and returns its character: for an empty value a
// warning and "N"; otherwise "y" and "Y" give "Y", "N" stays, and any other
// first character gives fallback.  A missing key gives defaultValue, which
// goes through the same rule.
char LoadSwitch(const char* key, const char* defaultValue, char fallback,
                char seqflag) {
  char work[kWorkSize];
  int32_t length = GetProfileString(key, defaultValue, work,
                                    kSwitchLookupSize, KRQ_Global.IniFile,
                                    seqflag);
  if (length == 0) {
    WarnNoValue(key);
    return 'N';
  }
  if (work[0] == 'y' || work[0] == 'Y') return 'Y';
  if (work[0] == 'N') return 'N';
  return fallback;
}

// Stores a switch character and its terminator in a 2-character field.
void SetSwitchField(char* field, char value) {
  field[0] = value;
  field[1] = '\0';
}

// Looks up the file-name key into field (kFileNameSize characters).  An
// empty value writes three lines to standard output and stores
// defaultValue; a missing key stores defaultValue silently.
void LoadFileName(const char* key, const char* defaultValue, char* field) {
  char name[kFileNameSize];
  int32_t length =
      GetProfileString(key, defaultValue, name, sizeof name,
                       KRQ_Global.IniFile, KRQ_Global.SequenceNumberFlag);
  if (length == 0) {
    std::printf("Error: %s was not found.\n", key);
    std::printf("Specify the %s name in the configuration file\n", key);
    std::printf("Using default value: %s\n", defaultValue);
    std::snprintf(field, kFileNameSize, "%s", defaultValue);
    return;
  }
  std::memcpy(field, name, kFileNameSize);
}

// Looks up the name key into a name field of size characters; at most
// size - 1 characters are kept and the rest is NUL.  A missing or empty name is
// logged as a warning and leaves the field empty.
void LoadName(const char* key, MQCHAR* field, int32_t size) {
  int32_t length = GetProfileString(key, "", field, size, KRQ_Global.IniFile,
                                    KRQ_Global.SequenceNumberFlag);
  if (length == 0) WarnNoValue(key);
}

// Looks up the integer key with its default.
int32_t LoadInt(const char* key, int32_t defaultValue) {
  return GetProfileInt(key, defaultValue, KRQ_Global.IniFile,
                       KRQ_Global.SequenceNumberFlag);
}

// Logs the five records of the start-up banner.
void LogBanner(void) {
  LogIt(LOG_INFO, __LINE__, "********************************************");
  LogIt(LOG_INFO, __LINE__, "KRQ is now starting.");
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "%s version %s (%s)", "KRQ", EYECATCHER_Version, "Linux");
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Current Log file is %s", KRQ_Global.LogFile);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "PerformLogging=%s", KRQ_Global.PerformLogging);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
}

// Logs once, as a warning, that IniFile exists but is no readable regular
// file, so every key took its default; the record goes to standard output
// too when the log cannot be opened.  A missing file is no error and says
// nothing.
void ReportConfigFileProblem(void) {
  char work[kWorkSize];
  if (ConfigFileProblem(KRQ_Global.IniFile, work, sizeof work) == 1) {
    LogItOrStdout(LOG_WARNING, __LINE__, work);
  }
}

// Logs, as a warning, each line of IniFile that every lookup passes over
// because it is longer than one 255-character read: a key on it takes its
// default, and the warning says why.  Nothing is logged for a file without
// such lines, so a standard file gives the standard log.
void ReportLongConfigLines(char seqflag) {
  char work[kWorkSize];
  int32_t number = 0;
  while ((number = LongConfigLineAfter(KRQ_Global.IniFile, seqflag,
                                       number)) != 0) {
    std::snprintf(work, sizeof work,
                  "Line %d of configuration file %s is longer than 255 "
                  "characters; it is ignored.",
                  number, KRQ_Global.IniFile);
    LogItOrStdout(LOG_WARNING, __LINE__, work);
  }
}

// Returns the byte size of an output queue table for count records,
// rounded up to whole kilobytes, or -1 when count is negative or the size
// does not fit in a signed 32-bit integer.  Such a table could not be
// addressed by the 32-bit sizes the run works with, so it is treated as one
// that cannot be allocated.
int32_t OutputTableSize(int32_t count) {
  constexpr int32_t kRecordSize = static_cast<int32_t>(sizeof(OutputQ));
  if (count < 0 || count > INT32_MAX / kRecordSize) return -1;
  return CalculateMemorySize(count * kRecordSize);
}

// Allocates the zero-filled output queue table for the configured
// OutputQCount and fills its first records with the names of
// OutputQName01, OutputQName02, ... up to that count, packed without gaps;
// every key without a name is logged as a numbered warning.  OutputQCount
// becomes the number of names found.  Returns KRQ_OK, or KRQ_FAILURE after
// logging the error when the table cannot be allocated, with OutputQs null
// and OutputQCount left at the configured count.
int32_t BuildOutputTable(void) {
  int32_t size = OutputTableSize(KRQ_Global.OutputQCount);
  void* table = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  if (table == nullptr) {
    LogIt(LOG_ERROR, __LINE__,
          "*** Fatal Error: Cannot allocate Output Q Buffer memory! ***");
    return KRQ_FAILURE;
  }
  std::memset(table, 0, static_cast<size_t>(size));
  KRQ_Global.OutputQs = static_cast<OutputQ*>(table);

  MQLONG found = 0;
  for (int32_t number = 1; number <= KRQ_Global.OutputQCount; number++) {
    char key[32];
    std::snprintf(key, sizeof key, "OutputQName%02d", number);
    OutputQ* record = &KRQ_Global.OutputQs[found];
    int32_t length = GetProfileString(key, "", record->QName,
                                      MQ_Q_NAME_LENGTH, KRQ_Global.IniFile,
                                      KRQ_Global.SequenceNumberFlag);
    if (length != 0) {
      found++;
      continue;
    }
    char work[kWorkSize];
    std::snprintf(work, sizeof work, "%s%02d has no value", "OutputQName",
                  number);
    LogIt(LOG_WARNING, __LINE__, work);
  }
  KRQ_Global.OutputQCount = found;
  return KRQ_OK;
}

}  // namespace

// Loads every setting of the run from IniFile into the control block,
// starts the log with the banner once LogFile is known, builds the output
// queue table and logs the parameter report, on every path.  Returns
// KRQ_OK, or KRQ_FAILURE when the output queue table cannot be allocated.
int32_t GetInitFileParameters(void) {
  int32_t result = KRQ_OK;

  // Read with the column cut on, whatever the file says, since the flag
  // itself is not known yet.  A warning here still goes to standard
  // output: LogFile is empty until the next step.
  KRQ_Global.SequenceNumberFlag = LoadSwitch("SequenceNumberFlag", "N", 'N',
                                             'Y');
  const char seqflag = KRQ_Global.SequenceNumberFlag;  // for every later lookup

  LoadFileName("LogFile", kDefaultLogFile, KRQ_Global.LogFile);
  SetSwitchField(KRQ_Global.PerformLogging,
                 LoadSwitch("PerformLogging", "N ", 'N', seqflag));
  LogBanner();
  ReportConfigFileProblem();
  ReportLongConfigLines(seqflag);

  KRQ_Global.TimeOut = LoadInt("TimeOut", 10);
  KRQ_Global.GetBufferSize = LoadInt("GetBufferSize", 65536);
  SetSwitchField(KRQ_Global.DestructiveGet,
                 LoadSwitch("DestructiveGet", "Y", 'Y', seqflag));
  SetSwitchField(KRQ_Global.GetWithConvert,
                 LoadSwitch("GetWithConvert", "Y", 'Y', seqflag));
  SetSwitchField(KRQ_Global.UseArchive,
                 LoadSwitch("UseArchive", "N", 'N', seqflag));
  LoadFileName("ArchiveFile", kDefaultArchiveFile, KRQ_Global.ArchiveFile);
  SetSwitchField(KRQ_Global.OpenInputQShared,
                 LoadSwitch("OpenInputQShared", "Y", 'N', seqflag));
  KRQ_Global.OutputQCount = LoadInt("OutputQCount", 0);
  LoadName("QMgrName", KRQ_Global.QMgrName, sizeof KRQ_Global.QMgrName);
  LoadName("InputQName", KRQ_Global.InputQName,
           sizeof KRQ_Global.InputQName);

  if (KRQ_Global.OutputQCount != 0) result = BuildOutputTable();
  LoadOptionalKeys();

  Print_KRQ_Global();
  return result;
}
