// error_log.cpp -- see error_log.h.
#include "core/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "core/data_dir.h"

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

// The error logs this process keeps open, by path.
struct OpenLogs {
  std::mutex mutex;
  std::map<std::string, int> fds;  // guarded by mutex
};

// At most this many logs are kept open; a process rarely uses more queue
// managers at once.
constexpr size_t kMaxOpenLogs = 16;

// The process's open logs.  Never destroyed: entries may still be made
// while static objects are destroyed at exit.
OpenLogs& Logs() {
  static OpenLogs* logs = new OpenLogs;
  return *logs;
}

// Opens (creating) the log at `path` for appending, with exactly owner and
// group read-write as every file of the store, whatever the umask of the
// process that made it.  Returns the descriptor, or -1 (also when its mode
// cannot be set).
int OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  // A log whose mode cannot be made private gets no entries: they would
  // go into a file others may read.
  struct stat info;
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0660 && ::fchmod(fd, 0660) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `path` still names the file open as `fd` (not renamed by a
// rotation, not removed, not replaced).
bool StillNamed(int fd, const std::string& path) {
  struct stat open, named;
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// With logs.mutex held: the descriptor of the log at `path`, opened when
// it is not open yet or the path names another file now.  Returns -1 when
// it cannot be opened.
int LogFd(OpenLogs& logs, const std::string& path) {
  auto found = logs.fds.find(path);
  if (found != logs.fds.end()) {
    if (StillNamed(found->second, path)) return found->second;
    // Closed before the new open: in a process out of descriptors, the one
    // it frees is the one that open needs.
    ::close(found->second);
    logs.fds.erase(found);
  } else {
    // Logs whose files went (a deleted queue manager, a test's folder)
    // are let go, and the oldest when too many are open.
    for (auto it = logs.fds.begin(); it != logs.fds.end();) {
      if (StillNamed(it->second, it->first)) {
        ++it;
        continue;
      }
      ::close(it->second);
      it = logs.fds.erase(it);
    }
    if (logs.fds.size() >= kMaxOpenLogs) {
      ::close(logs.fds.begin()->second);
      logs.fds.erase(logs.fds.begin());
    }
  }
  int fd = OpenLogFile(path);
  if (fd >= 0) logs.fds.emplace(path, fd);
  return fd;
}

}  // namespace

std::string ErrorLogPath(const std::string& qmgr) { return PathsFor(qmgr).folder + "/errors.log"; }

void RecordError(const std::string& qmgr, const std::string& text) {
  int saved_errno = errno;  // the caller may still look at its own
  std::string path = ErrorLogPath(qmgr);
  std::string line = UtcStamp() + " pid " + std::to_string(::getpid()) + " " + qmgr + ": ";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  OpenLogs& logs = Logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  int fd = LogFd(logs, path);
  struct stat info;
  if (fd >= 0 && ::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= kErrorLogLimit) {
    // Two processes may rotate at once; the loser renames a nearly empty
    // file over the full one, which costs old entries, never new ones.
    (void)::rename(path.c_str(), (path + ".1").c_str());
    fd = LogFd(logs, path);
  }
  if (fd >= 0) (void)!::write(fd, line.data(), line.size());
  errno = saved_errno;
}

void KeepErrorLogOpen(const std::string& qmgr) {
  int saved_errno = errno;
  std::string path = ErrorLogPath(qmgr);
  OpenLogs& logs = Logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  LogFd(logs, path);
  errno = saved_errno;
}

}  // namespace mqi
