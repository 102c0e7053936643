// child.cpp -- see child.h.
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

// Forks and execs a program and hands the test its standard output through a pipe. The constructor
// leaves pid_ positive only when the fork worked; ReadLine and ReadAll then take output through
// the shared buffered_, and Wait or Kill reaps the child and resets pid_. Read large output before
// calling Wait, since a child blocked on a full pipe does not end.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return;
  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  // These pointers refer into the strings of args, which must stay unchanged until the exec.
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> env = options.env;
  int out[2] = {-1, -1};
  if (options.capture_output && ::pipe2(out, O_CLOEXEC) != 0) return;
  int null = options.capture_output ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    int target = options.capture_output ? out[1] : null;
    // The copy on descriptor 1 does not inherit close-on-exec, so it outlives the exec.
    if (target >= 0) ::dup2(target, 1);
    // Nothing of the test's own (database files, sockets) goes with it.
    ::close_range(3, ~0U, 0);
    for (std::string& entry : env) ::putenv(entry.data());
    // A pending alarm survives the exec and so limits the new program too.
    if (options.alarm_s > 0) ::alarm(options.alarm_s);
    if (options.before_exec != nullptr) {
      int code = options.before_exec(options.context);
      if (code != 0) ::_exit(code);
    }
    ::execv(arg_pointers[0], arg_pointers.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  // While the parent held the write end open, its reads would never see end of file.
  if (options.capture_output) {
    ::close(out[1]);
    if (pid_ > 0) output_ = out[0];
    else ::close(out[0]);
  }
}

Child::~Child() {
  Kill();
  if (output_ >= 0) ::close(output_);
}

std::string Child::ReadLine() {
  for (;;) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      // With "ab\ncd" buffered, "ab" is returned and "cd" stays for the next call.
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[256];
    ssize_t got = output_ >= 0 ? ::read(output_, chunk, sizeof chunk) : 0;
    if (got < 0 && errno == EINTR) continue;
    // An unterminated last line is handed out once; after that the result is empty.
    if (got <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

std::string Child::ReadAll() {
  std::string all;
  all.swap(buffered_);
  char chunk[512];
  for (;;) {
    ssize_t got = output_ >= 0 ? ::read(output_, chunk, sizeof chunk) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(chunk, static_cast<size_t>(got));
  }
  return all;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  // The pid may be reused once reaped, so forgetting it keeps a later Kill from signalling another
  // process.
  pid_ = -1;
  return status;
}

int Child::Kill() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  return Wait();
}

int ExitCodeOf(int wait_status) {
  // The sign test keeps Wait's -1 from being decoded as a real status.
  return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

bool KilledBy(int wait_status, int signal) {
  return wait_status >= 0 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  size_t n;
  while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  *status = pipe != nullptr ? ::pclose(pipe) : -1;
  return out;
}

}  // namespace testsupport
