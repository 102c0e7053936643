// append_file.cpp -- opening the log or the archive for appending.
//
// Both files can hold what other local users must not read (message
// bodies, queue names) or write (forged log records), so a file created
// here gets the queue manager's rule for its own files: read and write for
// owner and group, nothing for others, exactly, whatever the umask.  An
// existing file is appended to as it is: its mode is the operator's choice
// and is never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log.h"

namespace {

// Mode of a new file: read and write for owner and group.
constexpr mode_t kNewFileMode = 0660;

// Opens name for appending, creating it with exactly kNewFileMode when it
// does not exist.  Returns the descriptor, or -1 with errno set.
int OpenOrCreate(const char* name) {
  int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                kNewFileMode);
  if (fd >= 0) {
    // The umask may have taken bits away; set the mode exactly.  A file
    // whose mode cannot be set is removed again: the group would be locked
    // out of it, and the failure is better said now than found later.
    struct stat info;
    bool exact = fstat(fd, &info) == 0 &&
                 ((info.st_mode & 07777) == kNewFileMode ||
                  fchmod(fd, kNewFileMode) == 0);
    if (!exact) {
      int error = errno;
      close(fd);
      unlink(name);
      errno = error;
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
}

}  // namespace

// Opens name for appending as a stream (mode "a" or "ab"), creating it
// owner and group only when it does not exist; an existing file keeps its
// mode and contents.  Returns null when the file cannot be opened.
FILE* OpenAppendFile(const char* name, const char* mode) {
  int fd = OpenOrCreate(name);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) close(fd);
  return stream;
}
