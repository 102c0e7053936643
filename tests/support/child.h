// child.h -- a program the test starts as a child process, with its
// standard output on a pipe or thrown away.  Killed (SIGKILL) and reaped
// when the object goes, so no test leaves a process behind.
#ifndef TESTS_SUPPORT_CHILD_H
#define TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // NAME=VALUE entries added to the child's environment.
  std::vector<std::string> env;
  // Its standard output on a pipe the test reads (ReadLine, ReadAll);
  // else /dev/null.
  bool capture_output = true;
  // SIGALRM after this many seconds (0: none), so that a child waiting
  // for something that never comes fails the test instead of hanging it.
  unsigned alarm_s = 0;
  // Called in the child between fork and exec, with only async-signal-
  // safe calls in it; a non-zero result is the child's exit code and the
  // program is not run.
  int (*before_exec)(void* context) = nullptr;
  void* context = nullptr;
};

class Child {
 public:
  // Starts `argv` (argv[0] a path).  started() is false when it could not.
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line it printed, without the newline; "" at end of output.
  std::string ReadLine();
  // Everything it prints until it closes its standard output.
  std::string ReadAll();
  // Waits for it to end; its wait status (see waitpid), -1 when there is
  // no child.
  int Wait();
  // SIGKILL, then Wait.
  int Kill();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Runs `command` through /bin/sh and returns what it printed on its
// standard output and error together; *status is its wait status (see
// pclose), -1 when no shell could be started.
std::string Shell(const std::string& command, int* status);

// Exit code of a wait status, -1 when the child did not exit by itself.
int ExitCodeOf(int wait_status);
// Whether a wait status says the child died of `signal`.
bool KilledBy(int wait_status, int signal);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_CHILD_H
