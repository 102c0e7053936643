// file_check.cpp -- telling the operator that the configuration file is
// there but cannot serve as one.
//
// A missing configuration file is no error: every key takes its default.
// A path that exists but is no readable regular file (a FIFO, a directory,
// a device, a file without read permission) gives the same defaults, since
// the profile reader reads only regular files; it is said once, so that a
// run that took every default by mistake shows why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"

namespace {

// What kind of file mode is, for the message ("a FIFO", ...).
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

// Formats into text (size characters) why fileName cannot serve as the
// configuration file and returns 1, when it exists but is not a readable
// regular file; returns 0 when it is one, or when it does not exist (no
// such file, or a missing folder on its path).  Never waits: the file is
// opened without blocking and closed again before the return.
int32_t ConfigFileProblem(const char* fileName, char* text, size_t size) {
  int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    std::snprintf(text, size,
                  "Configuration file %s cannot be read (%s); every key "
                  "takes its default.",
                  fileName, std::strerror(errno));
    return 1;
  }
  struct stat info;
  const int statResult = fstat(fd, &info);
  const int statError = errno;
  close(fd);
  if (statResult != 0) {
    std::snprintf(text, size,
                  "Configuration file %s cannot be read (%s); every key "
                  "takes its default.",
                  fileName, std::strerror(statError));
    return 1;
  }
  if (S_ISREG(info.st_mode)) return 0;
  std::snprintf(text, size,
                "Configuration file %s is %s, not a regular file; every key "
                "takes its default.",
                fileName, FileKind(info.st_mode));
  return 1;
}
