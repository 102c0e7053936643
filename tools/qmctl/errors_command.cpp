// errors_command.cpp -- qmctl errors QMGR [--follow] [--tail N] [--since
// TIME] [--json]: the queue manager's error log, the rotated older part
// first, then the current one; with --follow, new entries as they are
// written, across rotations, until Ctrl-C or SIGTERM.  Reads only files: it works when the store
// itself cannot be opened, which is when the log matters most.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "report.h"

namespace qmctl {

namespace {

// How often a follower looks for new entries.
constexpr long kFollowIntervalNs = 200L * 1000 * 1000;

// Where the entries go: each whole line is filtered by --since, kept for
// --tail until the logs read so far are done, and written as it is or as
// one JSON object.  A line still being written waits for its end.
class EntrySink {
 public:
  explicit EntrySink(const ErrorsOptions& options) : options_(options) {}

  // Takes `n` bytes read from a log; false when standard output fails.
  bool Add(const char* bytes, size_t n) {
    partial_.append(bytes, n);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!Entry(partial_.substr(start, end - start))) return false;
    }
    partial_.erase(0, start);
    return true;
  }

  // Ends the reading of what the logs held: the kept --tail entries are
  // written, and entries from now on go out at once.
  bool EndOfBacklog() {
    backlog_ = false;
    for (const std::string& line : kept_)
      if (!Write(line)) return false;
    kept_.clear();
    return Flush();
  }

  // Flushes standard output; false (reported) when it fails.
  bool Flush() {
    if (std::fflush(stdout) == 0) return true;
    ReportError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return false;
  }

 private:
  // One entry: "2026-12-18T10:00:00.123Z pid 42 QM1: text".
  bool Entry(const std::string& line) {
    if (options_.since && line.compare(0, options_.since->size(), *options_.since) < 0)
      return true;  // the stamps sort as text: older than --since
    if (backlog_ && options_.tail) {
      if (*options_.tail == 0) return true;
      kept_.push_back(line);
      if (static_cast<int64_t>(kept_.size()) > *options_.tail) kept_.pop_front();
      return true;
    }
    return Write(line);
  }

  bool Write(const std::string& line) {
    std::string out = line;
    if (options_.json) {
      nlohmann::ordered_json entry;
      size_t pid_at = line.find(" pid ");
      size_t name_at = pid_at == std::string::npos ? pid_at : line.find(' ', pid_at + 5);
      size_t text_at = name_at == std::string::npos ? name_at : line.find(": ", name_at + 1);
      if (text_at != std::string::npos) {
        entry["time"] = line.substr(0, pid_at);
        entry["pid"] = std::atoll(line.c_str() + pid_at + 5);
        entry["queue_manager"] = line.substr(name_at + 1, text_at - name_at - 1);
        entry["text"] = line.substr(text_at + 2);
      } else {
        entry["time"] = nullptr;
        entry["text"] = line;
      }
      out = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out += '\n';
    if (std::fwrite(out.data(), 1, out.size(), stdout) == out.size()) return true;
    ReportError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return false;
  }

  const ErrorsOptions& options_;
  std::string partial_;
  std::deque<std::string> kept_;
  bool backlog_ = true;
};

// Passes what `fd` holds from its current offset to `sink`.  False, with
// the reason reported, when it cannot be read or written.
bool Drain(int fd, const std::string& path, EntrySink* sink) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportError("cannot read " + Printable(path) + ": " + std::strerror(errno));
      return false;
    }
    if (!sink->Add(buffer, static_cast<size_t>(n))) return false;
  }
  return sink->Flush();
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

// Relative ages count back from now; absolute times are checked digit by
// digit and kept as the prefix of the log's own stamps they are.
bool SinceStamp(const std::string& text, std::string* stamp) {
  if (text.empty()) return false;
  char unit = text.back();
  if (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') {
    std::string digits = text.substr(0, text.size() - 1);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    long long n = std::atoll(digits.c_str());
    long long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
    std::time_t then = std::time(nullptr) - static_cast<std::time_t>(n * scale);
    struct tm parts;
    if (::gmtime_r(&then, &parts) == nullptr) return false;
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &parts);
    *stamp = out;
    return true;
  }
  // 2026-12-19, 2026-12-19T06:30, 2026-12-19 06:30:15, a trailing Z.
  std::string t = text;
  if (t.back() == 'Z') t.pop_back();
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  static const std::string kShape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() != 10 && t.size() != 16 && t.size() != 19) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  *stamp = t;
  return true;
}

int ErrorsCommand(const ErrorsOptions& options) {
  const std::string& qmgr = options.qmgr;
  const bool follow = options.follow;
  EntrySink sink(options);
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
    bool ok = Drain(older, path + ".1", &sink);
    ::close(older);
    if (!ok) return kExitFailure;
  }
  int fd = OpenLog(path);
  if (fd == -2) return kExitFailure;
  if ((fd >= 0 && !Drain(fd, path, &sink)) || !sink.EndOfBacklog()) {
    if (fd >= 0) ::close(fd);
    return kExitFailure;
  }
  bool ok = true;
  // A stop request ends the loop after one last look, so that every entry
  // written before it is shown.
  for (bool last = !follow; ok;) {
    if (Replaced(fd, path)) {
      // The rest of the rotated file first, then the new one.
      if (fd >= 0) {
        ok = Drain(fd, path, &sink);
        ::close(fd);
      }
      fd = OpenLog(path);
      if (fd == -2) return kExitFailure;
    }
    if (ok && fd >= 0) ok = Drain(fd, path, &sink);
    if (last) break;
    struct timespec pause = {0, kFollowIntervalNs};
    ::nanosleep(&pause, nullptr);
    last = Interrupted();
  }
  if (fd >= 0) ::close(fd);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace qmctl
