// process_runner.h -- running a program as a child process in a test.
#ifndef QMCTL_TESTS_PROCESS_RUNNER_H
#define QMCTL_TESTS_PROCESS_RUNNER_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qmctl_test {

struct ProcessResult {
  int exit_code = -1;  // the exit status, -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;

  // Standard error split into lines, without the newlines.
  std::vector<std::string> ErrLines() const;
};

// A started child with pipes on its standard streams.
class Process {
 public:
  // Starts argv[0] (a path) with `env` (NAME=VALUE entries) added to or
  // replacing the test's own environment; `input` is fed to its standard
  // input, which is then closed -- unless `hold_input_open`, when more can
  // be written with WriteInput until Finish closes it.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::string input, bool hold_input_open = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `text` to the child's standard input (held open), waiting until
  // the pipe took all of it.  Returns false if the child no longer reads.
  bool WriteInput(const std::string& text);
  void Signal(int signal_number);

  // Feeds the input, collects both outputs until the child closes them and
  // waits for it.  A child still running after `timeout` is killed and
  // the result marked timed_out.
  ProcessResult Finish(std::chrono::seconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string input_;
  bool finished_ = false;
  bool hold_input_open_ = false;
};

// Start and Finish in one.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input, std::chrono::seconds timeout);

}  // namespace qmctl_test

#endif  // QMCTL_TESTS_PROCESS_RUNNER_H
