// journal_stall_test.cpp -- a process stopped (SIGSTOP, a debugger) at the
// wrong moment never stalls the others for ever.
//
// The stopped processes are real: journal_stall_helper takes the journal
// index's mutex, or claims to be the process syncing for everyone, through
// the library's own index mapping, and then stops itself.  The calls of
// the other processes must end: with 2102 after the (shortened) lock wait
// and an error log line naming the holder, or by syncing without the
// stopped syncer; a qmctl blocked on a stopped process ends on SIGTERM.
// Once the stopped process goes on and ends, everything works again and no
// message was lost.  Before the waits were bounded, each of these hung.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process with pipes on its standard input and output.  Killed
// (also when stopped) and reaped when it goes out of scope.
class Child {
 public:
  // Starts `argv` (argv[0] a path) with `env` (NAME=VALUE) added to this
  // process's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its output without the newline; "" when none came
  // within `seconds` or the output ended.
  std::string ReadLine(int seconds) {
    Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
      size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return "";
      struct pollfd ready = {output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffered_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Writes one line to its standard input.
  void Say(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  void Signal(int signal_number) { ::kill(pid_, signal_number); }

  // Whether it stopped (a SIGSTOP) within `seconds`.
  bool WaitStopped(int seconds) {
    Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (got == pid_ && WIFSTOPPED(status)) return true;
      if (got == pid_) {
        ended_ = true;
        return false;
      }
      if (Clock::now() >= until) return false;
      ::usleep(10000);
    }
  }

  // Its wait status once it ended within `seconds`; -1 when it had not
  // (it is then left running, to be killed when this goes).
  int WaitExit(int seconds) {
    Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return status;
      }
      if (Clock::now() >= until) return -1;
      ::usleep(10000);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  std::string buffered_;
};

// What a stall costs its waiters; the one knob the tests shorten.
constexpr const char* kShortLockWait = "MQI_JOURNAL_LOCK_TIMEOUT_MS=1000";
// A generous bound on a call that waited out the short lock wait: far
// below the default 30 s wait, far above any machine's slowness.
constexpr int kCallBoundSeconds = 20;

class StallTest : public MqiTest {
 protected:
  void SetUp() override {
    ::unsetenv("MQI_JOURNAL_LOCK_TIMEOUT_MS");
    ::unsetenv("MQI_SQLITE_BUSY_TIMEOUT_MS");
    store_ = testsupport::StoreKind();
    MqiTest::SetUp();
  }

  std::string Folder() const { return data_dir() + "/QM1"; }

  // Starts the stall helper holding the index in `mode` ("hold-lock",
  // "hold-sync") and returns it once it has stopped.
  std::unique_ptr<Child> StartStoppedHolder(const std::string& mode, const std::string& said) {
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{STALL_HELPER, mode, Folder() + "/index"},
        std::vector<std::string>{});
    EXPECT_EQ(holder->ReadLine(10), said);
    EXPECT_TRUE(holder->WaitStopped(10));
    return holder;
  }

  // Starts the stall helper doing call `kind` on Q1 of QM1, with `env`, and
  // returns it once it is ready to.
  std::unique_ptr<Child> StartCaller(const std::string& kind, const std::vector<std::string>& env) {
    auto caller = std::make_unique<Child>(
        std::vector<std::string>{STALL_HELPER, "call", kind, "QM1", "Q1"}, env);
    EXPECT_EQ(caller->ReadLine(10), "ready") << kind;
    return caller;
  }

  // Continues a stopped holder and waits for its end.
  void Continue(Child* holder) {
    holder->Signal(SIGCONT);
    int status = holder->WaitExit(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The bodies on Q1 in delivery order, browsed through the fixture's
  // connection.
  std::vector<std::string> BrowseQ1() {
    std::vector<std::string> found;
    MQHOBJ hobj = OpenOk(hconn_, "Q1", MQOO_BROWSE);
    MQLONG options = MQGMO_BROWSE_FIRST;
    while (true) {
      std::string body;
      MQLONG rc = Get(hconn_, hobj, options | MQGMO_NO_SYNCPOINT, &body);
      if (rc != MQRC_NONE) {
        EXPECT_EQ(rc, MQRC_NO_MSG_AVAILABLE);
        break;
      }
      found.push_back(body);
      options = MQGMO_BROWSE_NEXT;
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &rc);
    return found;
  }
  // The tags (first two characters) of the bodies that end in " PID", in
  // the order given: what one caller put, as it reached the queue.
  static std::vector<std::string> TagsOf(const std::vector<std::string>& bodies, pid_t pid) {
    // Appended, not " " + std::to_string(...): GCC 12 at -O3 warns falsely
    // (-Wrestrict) inside the insert that form compiles to.
    std::string suffix = " ";
    suffix += std::to_string(pid);
    std::vector<std::string> tags;
    for (const std::string& body : bodies)
      if (body.size() > suffix.size() &&
          body.compare(body.size() - suffix.size(), suffix.size(), suffix) == 0)
        tags.push_back(body.substr(0, 2));
    return tags;
  }
  // Takes every message off Q1, for the next case.
  void EmptyQ1() {
    MQHOBJ q1 = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
    std::string body;
    while (Get(hconn_, q1, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) {
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &q1, MQCO_NONE, &cc, &rc);
  }

  // Puts persistent `bodies` on Q1 through the fixture's connection.
  void PutQ1(const std::vector<std::string>& bodies) {
    MQHOBJ hobj = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
    for (const std::string& body : bodies) {
      MQMD md = MQMD_DEFAULT;
      md.Persistence = MQPER_PERSISTENT;
      EXPECT_EQ(Put(hconn_, hobj, body, MQPMO_NO_SYNCPOINT, &md), MQRC_NONE) << body;
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &rc);
  }

  std::string store_;
};

class JournalStallTest : public StallTest {
 protected:
  void SetUp() override {
    StallTest::SetUp();
    if (store_ != "journal") GTEST_SKIP() << "stops a process inside the journal store";
  }
};

// Connecting, putting and showing each wait for the index's mutex in
// another place (opening the store, the put itself, the admin session): a
// stopped holder makes each fail with 2102 after the lock wait, logged
// with the holder's pid.  Once the holder goes on, nothing was lost.
TEST_F(JournalStallTest, CallsFailWith2102WhileTheIndexHolderIsStopped) {
  PutQ1({"m0", "m1", "m2"});
  for (const char* kind : {"connect", "put", "show"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<Child> caller = StartCaller(kind, {kShortLockWait});
    std::unique_ptr<Child> holder = StartStoppedHolder("hold-lock", "locked");
    caller->Say("go");
    EXPECT_EQ(caller->ReadLine(kCallBoundSeconds), "reason 2102");
    std::string log = ErrorLog();
    std::string named = "journal index held by pid " + std::to_string(holder->pid());
    EXPECT_NE(log.find(named + " for over 1 s (the process is stopped)"), std::string::npos) << log;
    Continue(holder.get());
    EXPECT_TRUE(WIFEXITED(caller->WaitExit(10)));
  }
  // Everything works again: the messages from before are all there, the
  // put that failed is not, and a new put goes through.
  PutQ1({"m3"});
  EXPECT_EQ(BrowseQ1(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
}

// A process stopped or killed while it syncs for everyone (between
// claiming the sync and publishing it, in every sync slot there is) does
// not hold the persistent puts of the others: they sync without it.  Each
// process's messages arrive whole and in order.
TEST_F(JournalStallTest, StoppedOrDeadSyncerDoesNotHoldCommitters) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    std::vector<std::unique_ptr<Child>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(StartCaller("persist", {}));
    std::unique_ptr<Child> holder = StartStoppedHolder("hold-sync", "syncing");
    if (killed) {
      holder->Signal(SIGKILL);
      int status = holder->WaitExit(10);
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    }
    for (auto& caller : callers) caller->Say("go");
    for (auto& caller : callers)
      EXPECT_EQ(caller->ReadLine(kCallBoundSeconds), "reason 0") << "caller " << caller->pid();
    if (!killed) Continue(holder.get());
    std::vector<std::string> bodies = BrowseQ1();
    EXPECT_EQ(bodies.size(), 15u);
    for (auto& caller : callers)
      EXPECT_EQ(TagsOf(bodies, caller->pid()),
                (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}))
          << "caller " << caller->pid();
    for (auto& caller : callers) EXPECT_TRUE(WIFEXITED(caller->WaitExit(10)));
    EmptyQ1();
  }
}

// A connection stopped or killed with its unit of work open does not hold
// the durable commits of the others: a committer gives the others about to
// commit only a bounded time to join its sync.  Each committer's messages
// arrive whole and in order, and the open unit of work never does.
TEST_F(JournalStallTest, OpenWorkOfAStoppedConnectionDoesNotHoldCommitters) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    std::unique_ptr<Child> holder = StartCaller("work", {});
    holder->Say("go");
    EXPECT_EQ(holder->ReadLine(kCallBoundSeconds), "reason 0");
    EXPECT_TRUE(holder->WaitStopped(10));
    if (killed) {
      holder->Signal(SIGKILL);
      int status = holder->WaitExit(10);
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    }
    std::vector<std::unique_ptr<Child>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(StartCaller("commit", {}));
    for (auto& caller : callers) caller->Say("go");
    for (auto& caller : callers)
      EXPECT_EQ(caller->ReadLine(kCallBoundSeconds), "reason 0") << "caller " << caller->pid();
    for (auto& caller : callers) EXPECT_TRUE(WIFEXITED(caller->WaitExit(10)));
    if (!killed) Continue(holder.get());
    std::vector<std::string> bodies = BrowseQ1();
    EXPECT_EQ(bodies.size(), 15u);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "open"), 0);
    for (auto& caller : callers)
      EXPECT_EQ(TagsOf(bodies, caller->pid()),
                (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}))
          << "caller " << caller->pid();
    EmptyQ1();
  }
}

// qmctl turns SIGTERM into a flag and finishes its work; blocked on a
// stopped process with the default (30 s) waits it still ends soon after
// SIGTERM, with a failure.  On the journal store the stall is a stopped
// holder of the index; on the SQLite store, a held write lock.
TEST_F(StallTest, QmctlPutEndsSoonAfterSigtermWhileBlocked) {
  std::unique_ptr<Child> stall;
  if (store_ == "journal") {
    stall = StartStoppedHolder("hold-lock", "locked");
  } else if (store_ == "sqlite") {
    stall = std::make_unique<Child>(
        std::vector<std::string>{HOLD_WRITE_LOCK_EXECUTABLE, Folder() + "/qm.db"},
        std::vector<std::string>{});
    ASSERT_EQ(stall->ReadLine(10), "ready");
  } else {
    GTEST_SKIP() << "no stall to make on this store";
  }
  Child put({QMCTL_PATH, "put", "QM1", "Q1", "--text", "held up"}, {});
  // Long enough to be inside the wait: past its start, far from its end.
  ::usleep(1000 * 1000);
  ASSERT_EQ(put.WaitExit(0), -1) << "qmctl put did not wait for the stalled store";
  put.Signal(SIGTERM);
  int status = put.WaitExit(10);
  ASSERT_NE(status, -1) << "qmctl put still waiting 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal, not by the flag: " << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  if (store_ == "journal") {
    EXPECT_NE(ErrorLog().find("interrupted while waiting for the journal index, held by pid " +
                              std::to_string(stall->pid())),
              std::string::npos)
        << ErrorLog();
    Continue(stall.get());
  } else {
    stall->CloseInput();
    EXPECT_EQ(stall->WaitExit(10), 0);
  }
  EXPECT_EQ(BrowseQ1(), std::vector<std::string>{});
}

}  // namespace
