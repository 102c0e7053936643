// errors_command.cpp -- qmctl errors QMGR [--follow]: the queue manager's
// error log, the rotated older part first, then the current one; with
// --follow, new entries as they are written, across rotations, until
// Ctrl-C or SIGTERM.  Reads only files: it works when the store itself
// cannot be opened, which is when the log matters most.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "report.h"

namespace qmctl {

namespace {

// How often a follower looks for new entries.
constexpr long kFollowIntervalNs = 200L * 1000 * 1000;

// Copies what `fd` holds from its current offset to standard output.
// False, with the reason reported, when it cannot be read or written.
bool Drain(int fd, const std::string& path) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportError("cannot read " + Printable(path) + ": " + std::strerror(errno));
      return false;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
      ReportError(std::string("cannot write to standard output: ") + std::strerror(errno));
      return false;
    }
  }
  if (std::fflush(stdout) != 0) {
    ReportError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return false;
  }
  return true;
}

// Opens `path` for reading; -1 when it does not exist (yet), -2 (with the
// reason reported) when it exists but cannot be opened.
int OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno == ENOENT) return fd;
  ReportError("cannot open " + Printable(path) + ": " + std::strerror(errno));
  return -2;
}

// True when `path` is now another file than the open `fd` (the log was
// rotated: renamed away and started anew), or appeared while fd is -1.
bool Replaced(int fd, const std::string& path) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) return false;
  if (fd < 0) return true;
  struct stat open_file;
  if (::fstat(fd, &open_file) != 0) return true;
  return now.st_ino != open_file.st_ino || now.st_dev != open_file.st_dev;
}

}  // namespace

int ErrorsCommand(const std::string& qmgr, bool follow) {
  std::string path;
  mqadmin::AdminStatus status = mqadmin::ErrorLogPath(qmgr, &path);
  if (!status.ok()) {
    ReportAdminFailure(
        "read the error log of " + (qmgr.empty() ? std::string("the default queue manager")
                                                 : "queue manager " + Printable(qmgr)),
        status);
    return kExitFailure;
  }
  if (follow) InstallInterruptHandlers();
  int older = OpenLog(path + ".1");
  if (older == -2) return kExitFailure;
  if (older >= 0) {
    bool ok = Drain(older, path + ".1");
    ::close(older);
    if (!ok) return kExitFailure;
  }
  int fd = OpenLog(path);
  if (fd == -2) return kExitFailure;
  if (fd >= 0 && !Drain(fd, path)) {
    ::close(fd);
    return kExitFailure;
  }
  bool ok = true;
  // A stop request ends the loop after one last look, so that every entry
  // written before it is shown.
  for (bool last = !follow; ok;) {
    if (Replaced(fd, path)) {
      // The rest of the rotated file first, then the new one.
      if (fd >= 0) {
        ok = Drain(fd, path);
        ::close(fd);
      }
      fd = OpenLog(path);
      if (fd == -2) return kExitFailure;
    }
    if (ok && fd >= 0) ok = Drain(fd, path);
    if (last) break;
    struct timespec pause = {0, kFollowIntervalNs};
    ::nanosleep(&pause, nullptr);
    last = Interrupted();
  }
  if (fd >= 0) ::close(fd);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace qmctl
