// process_runner.cpp -- running a program as a child process in a test.
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qmctl_test {
namespace {

// The test's environment with `extra` entries replacing same-named ones.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item(*entry);
    std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& e : extra) {
      if (e.substr(0, e.find('=')) == name) replaced = true;
    }
    if (!replaced) merged.push_back(item);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// NULL-terminated pointers into `strings`, for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Closes a descriptor once and marks it closed.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

// Splits on newlines; a last line without one still counts.
std::vector<std::string> ProcessResult::ErrLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Pipes for the three streams, the child's ends mapped onto 0, 1 and 2.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::string input, bool hold_input_open)
    : input_(std::move(input)), hold_input_open_(hold_input_open) {
  // A child that exits before reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = MergedEnvironment(env);
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(environment);
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                       env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (rc != 0) {
    CloseFd(&stdin_fd_);
    CloseFd(&stdout_fd_);
    CloseFd(&stderr_fd_);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
  if (input_.empty() && !hold_input_open_) CloseFd(&stdin_fd_);
}

// Polls the non-blocking pipe until all of `text` is in it.
bool Process::WriteInput(const std::string& text) {
  std::size_t written = 0;
  while (stdin_fd_ >= 0 && written < text.size()) {
    ssize_t put = write(stdin_fd_, text.data() + written, text.size() - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      struct pollfd pfd = {stdin_fd_, POLLOUT, 0};
      poll(&pfd, 1, 1000);
    }
  }
  return written == text.size();
}

// A child never outlives its test.
Process::~Process() {
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
}

// Signals the child unless it was already waited for (its pid may be
// reused by then).
void Process::Signal(int signal_number) {
  if (!finished_) kill(pid_, signal_number);
}

// One poll loop writes the input and reads both outputs, so a child that
// fills one pipe while the test writes the other cannot deadlock.
ProcessResult Process::Finish(std::chrono::seconds timeout) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  bool killed = false;
  if (input_.empty()) CloseFd(&stdin_fd_);  // held open until now
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (killed) break;  // a grandchild keeps the pipes open
      kill(pid_, SIGKILL);
      killed = true;
      result.timed_out = true;
      deadline = now + std::chrono::seconds(5);
    }
    struct pollfd fds[3];
    int n = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (stdout_fd_ >= 0) {
      fds[n] = {stdout_fd_, POLLIN, 0};
      out_index = n++;
    }
    if (stderr_fd_ >= 0) {
      fds[n] = {stderr_fd_, POLLIN, 0};
      err_index = n++;
    }
    if (stdin_fd_ >= 0) {
      fds[n] = {stdin_fd_, POLLOUT, 0};
      in_index = n++;
    }
    int wait_ms =
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
        1;
    int ready = poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[65536];
    auto drain = [&](int index, int* fd, std::string* to) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t got = read(*fd, chunk, sizeof chunk);
      if (got > 0) {
        to->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(fd);
      }
    };
    drain(out_index, &stdout_fd_, &result.out);
    drain(err_index, &stderr_fd_, &result.err);
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t put = write(stdin_fd_, input_.data() + written, input_.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size()) {
        CloseFd(&stdin_fd_);
      }
    }
  }
  CloseFd(&stdin_fd_);
  // The outputs are closed; the child may still be ending (or, having
  // closed them early, still running until the deadline).
  int status = 0;
  for (;;) {
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
    usleep(5000);
  }
  finished_ = true;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Runs to the end (or the timeout).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input, std::chrono::seconds timeout) {
  Process process(argv, env, input);
  return process.Finish(timeout);
}

}  // namespace qmctl_test
