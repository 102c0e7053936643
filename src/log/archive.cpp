// archive.cpp -- appending message bodies to the archive file.
//
// An entry is the body exactly as got, then one line feed.  The body is
// binary: it is written by count, never as a string, so NUL and line feed
// bytes pass through unchanged.  The file is opened and closed for every
// entry, so the archive is complete on disk after each message.  An
// archive created here is owner and group only (OpenAppendFile): it holds
// message bodies.
#include <cstdio>

#include "krq/krq.h"
#include "log/log.h"

// Appends the first length bytes of buffer and one line feed to
// ArchiveFile (standard output while ArchiveFile is empty).  A length of 0
// or less writes only the line feed.  When the file cannot be opened the
// body is not archived and a line says so on standard output; the caller
// is not told.
void Myfwrite(const void* buffer, int32_t length) {
  FILE* destination = stdout;
  if (KRQ_Global.ArchiveFile[0] != '\0') {
    destination = OpenAppendFile(KRQ_Global.ArchiveFile, "ab");
    if (destination == nullptr) {
      std::fputs("Failed to open the archive file.\n", stdout);
      return;
    }
  }
  if (length > 0) {
    std::fwrite(buffer, 1, static_cast<size_t>(length), destination);
  }
  std::fputc('\n', destination);
  std::fflush(destination);
  if (destination != stdout) std::fclose(destination);
}
