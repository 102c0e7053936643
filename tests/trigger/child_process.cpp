// child_process.cpp -- a program started by a test, with everything it
// starts in turn killed and reaped when the test is done with it.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace trigger_test {

namespace {

constexpr std::chrono::milliseconds kWaitPoll(20);

}  // namespace

// A subreaper gets the orphans of its descendants instead of init.
bool AdoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

// posix_spawn sets up the group, the streams and the folder before the
// program runs, and reports a failed exec as its own result.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_path,
                           const std::string& working_dir) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  start_error_ = posix_spawn_file_actions_init(&actions);
  if (start_error_ != 0) return;
  start_error_ = posix_spawnattr_init(&attributes);
  if (start_error_ != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (error == 0) {
    error = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  }
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (error == 0) {
    error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  start_error_ = error;
  if (error == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() { KillAll(); }

// kill(2) on the pid alone: a signal an operator sends to one process.
void ChildProcess::Signal(int signal_number) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
}

// Polls with WNOHANG so that a hung program cannot hang the test.
bool ChildProcess::Wait(std::chrono::milliseconds limit, int* status) {
  if (pid_ <= 0 || reaped_) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t ended = waitpid(pid_, status, WNOHANG);
    if (ended == pid_) {
      reaped_ = true;
      return true;
    }
    if (ended < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitPoll);
  }
}

// The group id is the program's pid (POSIX_SPAWN_SETPGROUP with 0), and it
// stays valid for the group's members after the program itself is reaped.
// SIGKILL cannot be caught, so every blocking wait below ends.
// Once the program is reaped, the group is signalled only while a child
// of this process is still in it, so that a recycled group id is never hit.
void ChildProcess::KillAll() {
  if (pid_ <= 0) return;
  int status = 0;
  if (reaped_ && waitpid(-pid_, &status, WNOHANG) < 0 && errno == ECHILD) return;
  kill(-pid_, SIGKILL);
  for (;;) {
    pid_t ended = waitpid(-pid_, &status, 0);
    if (ended == pid_) reaped_ = true;
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;  // ECHILD: nobody of the group is left
  }
  reaped_ = true;
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& output_path,
             const std::string& working_dir, std::chrono::milliseconds limit) {
  ChildProcess child(argv, output_path, working_dir);
  int status = 0;
  if (!child.started() || !child.Wait(limit, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trigger_test
