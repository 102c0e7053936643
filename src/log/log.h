// log.h -- the time-stamped log and the message archive.
#ifndef KRQ_LOG_H
#define KRQ_LOG_H

#include <cstdint>

constexpr int32_t LOG_INFO = 0;
constexpr int32_t LOG_WARNING = 1;
constexpr int32_t LOG_ERROR = 2;

// Appends one record to LogFile (standard output while LogFile is empty).
// Every call site passes its own __LINE__.
void LogIt(int32_t level, int32_t line, const char* text);

// Appends length bytes of buffer and one line feed to ArchiveFile.
void Myfwrite(const void* buffer, int32_t length);

#endif  // KRQ_LOG_H
