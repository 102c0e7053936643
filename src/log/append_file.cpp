// append_file.cpp -- opening the log or the archive for appending.
//
// Both files can hold what other local users must not read (message
// bodies, queue names) or write (forged log records), so a file created
// here gets the queue manager's rule for its own files: owner and group
// only, never other, whatever the umask allows.  An existing file is
// appended to as it is: its mode is the operator's choice and is never
// changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log.h"

namespace {

// Mode of a new file before the umask: read and write for owner and group.
constexpr mode_t kNewFileMode = 0660;

// Opens name for appending, creating it with kNewFileMode when it does not
// exist.  Returns the descriptor, or -1 with errno set.
int OpenOrCreate(const char* name) {
  int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                kNewFileMode);
  if (fd >= 0) {
    // The umask can only take bits away from kNewFileMode; a file system
    // that adds any (set-id, other) gets them taken off again.
    struct stat info;
    if (fstat(fd, &info) == 0 && (info.st_mode & 07007) != 0) {
      (void)fchmod(fd, info.st_mode & kNewFileMode);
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
