// terminal_test.cpp -- what qmctl does when its standard input and standard
// error are a terminal: the progress line and the hint for typed messages.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "qmctl_fixture.h"

namespace qmctl_test {
namespace {

// What a run on a terminal wrote: the terminal (standard error, and the
// echo of what was typed) and standard output (a pipe).
struct TerminalResult {
  int exit_code = -1;
  std::string terminal;
  std::string out;
};

class TerminalTest : public QmctlTest {
 protected:
  void SetUp() override {
    QmctlTest::SetUp();
    MustRun({"create", "QM1"});
    MustRun({"define", "QM1", "Q1", "--max-depth", "100000"});
  }

  // Runs qmctl with standard input and standard error on a new terminal
  // and standard output on a pipe; `typed` is typed on the terminal.
  // The progress line shows at once, whatever the speed of the store.
  // With `columns`, the terminal is that wide and standard output is on it
  // too (as for a screen a person watches).
  TerminalResult RunOnTerminal(const std::vector<std::string>& args, const std::string& typed,
                               unsigned short columns = 0) {
    TerminalResult result;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    int master = -1;
    std::vector<std::string> argv{QMCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::string data = "MQI_DATA=" + dir();
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_t pid = forkpty(&master, nullptr, nullptr, columns != 0 ? &size : nullptr);
    if (pid == 0) {
      if (columns == 0) dup2(out_pipe[1], STDOUT_FILENO);
      close(out_pipe[0]);
      close(out_pipe[1]);
      putenv(data.data());
      setenv("QMCTL_PROGRESS_DELAY_MS", "0", 1);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    close(out_pipe[1]);
    if (pid < 0) {
      close(out_pipe[0]);
      return result;
    }
    if (!typed.empty()) {
      ssize_t ignored = write(master, typed.data(), typed.size());
      (void)ignored;
    }
    // Both until the child is gone: the terminal gives EIO once it is.
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    bool terminal_open = true, out_open = true;
    while ((terminal_open || out_open) && std::chrono::steady_clock::now() < deadline) {
      struct pollfd fds[2] = {{terminal_open ? master : -1, POLLIN, 0},
                              {out_open ? out_pipe[0] : -1, POLLIN, 0}};
      if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
      char buffer[4096];
      if (terminal_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) result.terminal.append(buffer, static_cast<std::size_t>(got));
        else terminal_open = false;
      }
      if (out_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
        if (got > 0) result.out.append(buffer, static_cast<std::size_t>(got));
        else out_open = false;
      }
    }
    if (terminal_open || out_open) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    close(out_pipe[0]);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(TerminalTest, ALongPutShowsOneProgressLineEndingWithTheFinalCountOnce) {
  TerminalResult r = RunOnTerminal({"put", "QM1", "Q1", "--size", "10", "--count", "1500"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.terminal;
  EXPECT_EQ(r.out, "put 1500 messages on queue Q1\n");
  EXPECT_EQ(r.terminal.rfind("\rput ", 0), 0u) << r.terminal;
  EXPECT_NE(r.terminal.find("/1500 messages, "), std::string::npos) << r.terminal;
  EXPECT_EQ(Count(r.terminal, "put 1500/1500 messages"), 1) << r.terminal;
  EXPECT_EQ(Count(r.terminal, "\n"), 1) << r.terminal;  // the one line, ended once
  EXPECT_EQ(Depth("QM1", "Q1"), 1500);

  // --quiet: nothing on the terminal, nothing on standard output.
  r = RunOnTerminal({"put", "QM1", "Q1", "--size", "10", "--count", "500", "--quiet"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.terminal;
  EXPECT_EQ(r.terminal, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(TerminalTest, MessagesTypedOnATerminalGetAHint) {
  // Ctrl-D (\x04) at the start of a line ends the input.
  TerminalResult r = RunOnTerminal({"put", "QM1", "Q1"}, "one\ntwo\n\x04");
  ASSERT_EQ(r.exit_code, 0) << r.terminal;
  EXPECT_NE(r.terminal.find("qmctl: reading messages from standard input, one per line; "
                            "Ctrl-D ends"),
            std::string::npos)
      << r.terminal;
  EXPECT_EQ(r.out, "put 2 messages on queue Q1\n");
  std::vector<nlohmann::json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(DecodeBase64(got[1]["Data"]), "two");
}

// watch on a 40-column terminal: every line of the screen fits, so the
// redraw never wraps, and the state of the queue manager is in its title.
TEST_F(TerminalTest, WatchFitsANarrowTerminal) {
  const std::string name = "APP.A.QUEUE.WITH.A.RATHER.LONG.NAME";
  MustRun({"define", "QM1", name});
  MustRun({"stop", "QM1"});
  TerminalResult r = RunOnTerminal({"watch", "QM1", "--count", "2", "--interval", "0.1"}, "", 40);
  ASSERT_EQ(r.exit_code, 0) << r.terminal;
  EXPECT_NE(r.terminal.find("queue manager QM1 stopped at "), std::string::npos) << r.terminal;
  std::string screen = r.terminal;
  for (std::size_t at; (at = screen.find("\x1b[H\x1b[2J")) != std::string::npos;)
    screen.erase(at, 7);
  int lines = 0;
  for (std::size_t at = 0; at < screen.size();) {
    std::size_t end = screen.find("\r\n", at);
    if (end == std::string::npos) end = screen.size();
    EXPECT_LE(end - at, 40u) << screen.substr(at, end - at);
    ++lines;
    at = end + 2;
  }
  EXPECT_GE(lines, 8) << screen;  // two screens: title, blank, header, two queues
  EXPECT_NE(screen.find("APP.A.QUEUE"), std::string::npos) << screen;
  MustRun({"start", "QM1"});
}

}  // namespace
}  // namespace qmctl_test
