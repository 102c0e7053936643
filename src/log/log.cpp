// log.cpp -- the time-stamped, levelled log.
//
// Each record stands alone: the log file is opened for appending, written,
// flushed and closed within the call, so the log is complete on disk after
// every record and each record lands at the file's current end.  The
// destination is decided afresh per record: standard output while LogFile
// is empty, which is the case until the configuration names the file.  A
// log file created here is owner and group only (OpenAppendFile).
#include <cstdio>
#include <ctime>

#include "krq/krq.h"
#include "log/log.h"

namespace {

// Returns the seven-character label of a level; every level the program
// does not define is written as "ERROR+ ".
const char* LevelLabel(int32_t level) {
  switch (level) {
    case LOG_INFO:
      return "INFO   ";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR  ";
    default:
      return "ERROR+ ";
  }
}

// Writes one record to the log; see LogIt.  When the log file cannot be
// opened, "Failed to open the log file." goes to standard output, followed
// by the record itself only when showAnyway is set.
void WriteRecord(int32_t level, int32_t line, const char* text,
                 bool showAnyway) {
  FILE* destination = stdout;
  if (KRQ_Global.LogFile[0] != '\0') {
    destination = OpenAppendFile(KRQ_Global.LogFile, "a");
    if (destination == nullptr) {
      std::fputs("Failed to open the log file.\n", stdout);
      std::fflush(stdout);
      if (!showAnyway) return;
      destination = stdout;
    }
  }

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  // "%.5d" writes the same bytes as "%0.5d" (the precision already pads
  // with zeros and the 0 flag is ignored with a precision); the compiler's
  // format check rejects the 0 flag combined with a precision.
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%d/%02d/%02d %02d:%02d:%02d %s #%.5d: ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, LevelLabel(level),
                line);

  std::fputs(prefix, destination);
  std::fputs(text, destination);
  std::fputc('\n', destination);
  std::fflush(destination);
  if (destination != stdout) std::fclose(destination);
}

}  // namespace

// Appends one record to the log: the local date and time of one clock
// reading, the level's label, the line number with at least five digits,
// the text byte for byte (never used as a format) and a line feed.  When
// the log file cannot be opened, "Failed to open the log file." goes to
// standard output instead and the record is lost; the caller is not told.
void LogIt(int32_t level, int32_t line, const char* text) {
  WriteRecord(level, line, text, false);
}

// LogIt for a record the operator must see: when the log file cannot be
// opened, the record follows "Failed to open the log file." on standard
// output instead of being lost.
void LogItOrStdout(int32_t level, int32_t line, const char* text) {
  WriteRecord(level, line, text, true);
}
