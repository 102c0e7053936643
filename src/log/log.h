// log.h -- the time-stamped log and the message archive.
#ifndef KRQ_LOG_H
#define KRQ_LOG_H

#include <cstdint>
#include <cstdio>

constexpr int32_t LOG_INFO = 0;
constexpr int32_t LOG_WARNING = 1;
constexpr int32_t LOG_ERROR = 2;

// Appends one record to LogFile (standard output while LogFile is empty).
// Every call site passes its own __LINE__.
void LogIt(int32_t level, int32_t line, const char* text);
// LogIt whose record goes to standard output when the log file cannot be
// opened, for what the operator must see at least once.
void LogItOrStdout(int32_t level, int32_t line, const char* text);

// Appends length bytes of buffer and one line feed to ArchiveFile.
void Myfwrite(const void* buffer, int32_t length);

// Opens name for appending (mode "a" or "ab"), creating it owner and group
// only; an existing file keeps its mode.  Null when it cannot be opened,
// or when a new one cannot be given its mode.
FILE* OpenAppendFile(const char* name, const char* mode);

#endif  // KRQ_LOG_H
