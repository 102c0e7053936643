// profile_reader.cpp -- key lookups in the flat configuration file.
//
// The file is text, read line by line, each read taking at most 255
// characters.  A longer physical line is never split into lines of its own
// (its tail could otherwise pass for a key line, a comment turning into
// "InputQName=..."): the rest of it is skipped, and the line is passed over
// by every search, as a comment is, unless the sequence-number flag cuts
// it at column 71 anyway.  Configuration loading warns about each such line
// (LongConfigLineAfter).  A UTF-8 byte-order mark at the very start of the
// file is skipped, so that the first key is found as an editor shows it.
// A line ends at its first carriage return, else at its line feed.  A
// search runs from the first line and stops, not found, at the end of the
// file, at an empty line or at a line beginning with "["; it stops, found,
// at the first line that begins in column 1 with the key's exact text (the
// key is compared as a prefix, case-sensitive).  The value is the text
// after the last "=" of that line with leading and trailing blanks
// removed.  A key line without any "=" is taken as a line with an empty
// value.
//
// The reader keeps no state and uses no heap: every lookup opens the file,
// searches it and closes it on every path, so each lookup sees the file as
// it is at that moment, and a file that cannot be opened simply yields the
// caller's default.  Only a regular file is read: a FIFO, a directory or a
// device yields the defaults too, and the open never waits (a FIFO without
// a writer would hold every lookup forever).  Configuration loading says
// once when the file is such a thing (ReportConfigFileProblem).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/config.h"

namespace {

// One read: 255 characters and the terminator.
constexpr int kLineSize = 256;
// Column after which a line is cut when the sequence-number flag is on.
constexpr size_t kSequenceColumn = 71;

// Opens fileName for reading as a stream when it is a regular file,
// positioned after a UTF-8 byte-order mark if the file starts with one;
// null when it cannot be opened or is anything else.  The open does not
// wait, whatever the file is.
FILE* OpenProfileFile(const char* fileName) {
  int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  unsigned char head[3];
  const size_t got = std::fread(head, 1, sizeof head, stream);
  if (got != sizeof head || head[0] != 0xEF || head[1] != 0xBB ||
      head[2] != 0xBF) {
    // Also clears the end-of-file indicator a short file left set.
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
      std::fclose(stream);
      return nullptr;
    }
  }
  return stream;
}

// Reads the next line of stream into buffer (kLineSize characters): at
// most 255 characters, stopping after a line feed; the text is cut at its
// first carriage return, else at its line feed, and, when seqflag is "Y"
// or "y", after column 71.  When the physical line goes on past the 255
// characters, the rest of it, up to and including its line feed, is read
// and dropped, and *overLong is set unless a carriage return had already
// ended the text.  Returns 1 when a line was read, 0 at end of file or on
// a read error.
int32_t ReadConfigLine(FILE* stream, char* buffer, char seqflag,
                       bool* overLong) {
  *overLong = false;
  if (std::feof(stream)) return 0;
  size_t count = 0;
  bool lineFeed = false;
  while (count < kLineSize - 1) {
    const int c = std::getc(stream);
    if (c == EOF) break;
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') {
      lineFeed = true;
      break;
    }
  }
  buffer[count] = '\0';
  if (count == 0) return 0;

  if (!lineFeed && count == kLineSize - 1) {
    int c = std::getc(stream);
    if (c != '\n' && c != EOF) {
      *overLong = std::memchr(buffer, '\r', count) == nullptr;
      while (c != '\n' && c != EOF) c = std::getc(stream);
    }
  }

  char* end = std::strchr(buffer, '\r');
  if (end == nullptr) end = std::strchr(buffer, '\n');
  if (end != nullptr) *end = '\0';

  if ((seqflag == 'Y' || seqflag == 'y') &&
      std::strlen(buffer) > kSequenceColumn) {
    buffer[kSequenceColumn] = '\0';
  }
  return 1;
}

// True when a line read with seqflag is passed over by every search
// because it was longer than one read (overLong) and no column cut makes
// its length irrelevant.
bool IgnoredLongLine(bool overLong, char seqflag) {
  return overLong && seqflag != 'Y' && seqflag != 'y';
}

// Opens fileName and searches it for key, reading into line (kLineSize
// characters, cleared first) with seqflag handed to every read.  Returns
// the open stream positioned after the key's line, with line holding it,
// when found; null when the file cannot be opened or the key is not found,
// in which case the file has already been closed.
FILE* FindKeyLine(const char* key, char* line, const char* fileName,
                  char seqflag) {
  size_t keyLength = std::strlen(key);
  std::memset(line, 0, kLineSize);
  FILE* stream = OpenProfileFile(fileName);
  if (stream == nullptr) return nullptr;

  bool overLong = false;
  while (ReadConfigLine(stream, line, seqflag, &overLong) == 1) {
    if (IgnoredLongLine(overLong, seqflag)) continue;
    if (line[0] == '\0' || line[0] == '[') break;
    if (std::strncmp(line, key, keyLength) == 0) return stream;
  }
  std::fclose(stream);
  return nullptr;
}

// Returns the value text of a key line: what follows its last "=", or the
// empty text at the line's end when the line holds no "=".
char* ValueText(char* line) {
  char* equals = std::strrchr(line, '=');
  if (equals == nullptr) return line + std::strlen(line);
  return equals + 1;
}

// Copies at most size - 1 characters of text into value and fills the rest
// of value, up to size characters, with NULs.  Nothing is written when
// size is below 1.
void CopyBounded(char* value, const char* text, int32_t size) {
  if (size < 1) return;
  std::strncpy(value, text, static_cast<size_t>(size) - 1);
  value[size - 1] = '\0';
}

// Returns the decimal value of the leading digit run of text, saturated at
// INT32_MAX; a text that begins with anything but a digit (a sign
// included) gives 0.
int32_t LeadingDigitValue(const char* text) {
  int64_t value = 0;
  for (const char* digit = text; *digit >= '0' && *digit <= '9'; digit++) {
    value = value * 10 + (*digit - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// Reads the next line of stream into buffer (at least 256 characters):
// at most 255 characters, stopping after a line feed; the text is cut at
// its first carriage return, else at its line feed, and, when seqflag is
// "Y" or "y", after column 71.  The rest of a physical line longer than
// that is dropped, never read as a line of its own.  Returns 1 when a line
// was read, 0 at end of file or on a read error.
int32_t ReadLine(FILE* stream, char* buffer, char seqflag) {
  bool overLong = false;
  return ReadConfigLine(stream, buffer, seqflag, &overLong);
}

// Returns the number (from 1) of the first line after line number after
// that every search of fileName passes over for being longer than 255
// characters, among the lines a search can reach (above the first empty
// or "[" line); 0 when there is none or the file cannot be read.
int32_t LongConfigLineAfter(const char* fileName, char seqflag,
                            int32_t after) {
  char line[kLineSize];
  std::memset(line, 0, kLineSize);
  FILE* stream = OpenProfileFile(fileName);
  if (stream == nullptr) return 0;
  int32_t number = 0;
  int32_t found = 0;
  bool overLong = false;
  while (found == 0 && ReadConfigLine(stream, line, seqflag, &overLong) == 1) {
    number++;
    if (IgnoredLongLine(overLong, seqflag)) {
      if (number > after) found = number;
      continue;
    }
    if (line[0] == '\0' || line[0] == '[') break;
  }
  std::fclose(stream);
  return found;
}

// Looks key up in fileName and leaves its value, trimmed, in value (size
// characters: at most size - 1 of text, NUL-filled to size).  The copy is
// bounded before trimming, so leading blanks count toward the limit.  When
// the file cannot be opened or the key is not found, value receives
// defaultValue untrimmed.  Returns the length of the text left in value.
int32_t GetProfileString(const char* key, const char* defaultValue,
                         char* value, int32_t size, const char* fileName,
                         char seqflag) {
  char line[kLineSize];
  FILE* stream = FindKeyLine(key, line, fileName, seqflag);
  if (stream == nullptr) {
    CopyBounded(value, defaultValue, size);
    return size < 1 ? 0 : static_cast<int32_t>(std::strlen(value));
  }
  CopyBounded(value, ValueText(line), size);
  std::fclose(stream);
  if (size < 1) return 0;

  RemovePrefixBlanks(value);
  RemoveTrailingBlanks(value);
  return static_cast<int32_t>(std::strlen(value));
}

// Looks key up in fileName and returns the value of the leading digits of
// its trimmed value, saturated at INT32_MAX: 0 for a value of blanks only
// or one that begins with a non-digit (there is no sign).  Returns
// defaultValue when the file cannot be opened, the key is not found, or
// nothing follows the key line's last "=".
int32_t GetProfileInt(const char* key, int32_t defaultValue,
                      const char* fileName, char seqflag) {
  char line[kLineSize];
  FILE* stream = FindKeyLine(key, line, fileName, seqflag);
  if (stream == nullptr) return defaultValue;
  std::fclose(stream);

  char* text = ValueText(line);
  if (text[0] == '\0') return defaultValue;
  RemovePrefixBlanks(text);
  RemoveTrailingBlanks(text);
  return LeadingDigitValue(text);
}
