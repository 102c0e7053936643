// child_process.h -- a program started by a test, with everything it starts
// in turn killed and reaped when the test is done with it.
#ifndef TESTS_TRIGGER_CHILD_PROCESS_H
#define TESTS_TRIGGER_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace trigger_test {

// Makes this process the reaper of its orphaned descendants, so that a
// program started by a killed trigger monitor can still be waited for.
// Returns false when the kernel refuses.
bool AdoptOrphans();

// One started program.  It runs in a process group of its own, so that
// KillAll reaches the programs it starts as well; its standard input is
// /dev/null and both output streams are appended to one file.
class ChildProcess {
 public:
  // Starts argv[0] (a path, no PATH search, no shell) in `working_dir`.
  // started() tells whether it could be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_path,
               const std::string& working_dir);
  // Kills and reaps whatever of the group is still there.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The errno value of a failed start, else 0.
  int start_error() const { return start_error_; }

  // Sends `signal_number` to the program alone, not to its group.
  void Signal(int signal_number) const;

  // Waits up to `limit` for the program to end.  Returns true with its
  // wait status in *status once it has ended (and been reaped).
  bool Wait(std::chrono::milliseconds limit, int* status);

  // SIGKILLs the whole group and reaps the program and every descendant
  // adopted through AdoptOrphans.  Safe to call more than once.
  void KillAll();

 private:
  pid_t pid_ = -1;
  int start_error_ = 0;
  bool reaped_ = false;
};

// Runs a program to its end (killing it after `limit`).  Returns its exit
// status, or -1 when it was killed, timed out or could not be started.
int RunToEnd(const std::vector<std::string>& argv, const std::string& output_path,
             const std::string& working_dir, std::chrono::milliseconds limit);

}  // namespace trigger_test

#endif  // TESTS_TRIGGER_CHILD_PROCESS_H
