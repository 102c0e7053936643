// error_log.cpp -- see error_log.h.
#include "error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "data_dir.h"

namespace mqi {

namespace {

// "2026-12-18T20:31:07.123Z" for now.
std::string UtcStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  struct tm parts;
  ::gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// Gives the open log `fd` exactly owner and group read-write, as every file
// of the store has, whatever the umask of the process that made it, and
// fills *info.  False when its mode cannot be read or set: the entry then
// stays out of a file that may be open to others.
bool MakePrivate(int fd, struct stat* info) {
  if (::fstat(fd, info) != 0) return false;
  return (info->st_mode & 07777) == 0660 || ::fchmod(fd, 0660) == 0;
}

}  // namespace

std::string ErrorLogPath(const std::string& qmgr) { return PathsFor(qmgr).folder + "/errors.log"; }

void RecordError(const std::string& qmgr, const std::string& text) {
  std::string path = ErrorLogPath(qmgr);
  std::string line = UtcStamp() + " pid " + std::to_string(::getpid()) + " " + qmgr + ": ";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return;
  struct stat info;
  if (!MakePrivate(fd, &info)) {
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(info.st_size) >= kErrorLogLimit) {
    // Two processes may rotate at once; the loser renames a nearly empty
    // file over the full one, which costs old entries, never new ones.
    (void)::rename(path.c_str(), (path + ".1").c_str());
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return;
    if (!MakePrivate(fd, &info)) {
      ::close(fd);
      return;
    }
  }
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace mqi
