// wake_latency.cpp -- how soon a waiting get returns after another process
// commits a message.
//
// Two forms.  "wake": a waiter process (this program, subcommand
// wake-waiter) sits in MQGET with MQGMO_WAIT; this process puts a message
// under syncpoint, takes a stamp and calls MQCMIT, and sends the stamp
// through a pipe; the waiter subtracts it from the moment its MQGET
// returned.  "wake-krq": krq waits on the input queue; the delay runs from
// the stamp before MQCMIT of a put to the input queue until this process's
// own waiting MQGET on the first output queue returns the copy, so it
// holds krq's wake-up, its unit of work and a second wake-up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "krq_process.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

constexpr MQLONG kWaitMs = 30000;

// Sleeps ms milliseconds, so that the waiting side is inside its MQGET
// before the next message is committed.
void Pause(int ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Reads exactly size bytes from fd; false at end of file or on error.
bool ReadAll(int fd, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t done = read(fd, at, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Writes exactly size bytes to fd; false on error.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = write(fd, at, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// One waiting MQGET of up to kWaitMs on hobj, outside syncpoint.
bool WaitingGet(Session* session, MQHOBJ hobj) {
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
  gmo.WaitInterval = kWaitMs;
  char buffer[64];
  MQLONG length = 0, cc = 0, rc = 0;
  MQGET(session->hconn(), hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  if (cc == MQCC_FAILED) PrintFailure("MQGET wait", cc, rc);
  return cc != MQCC_FAILED;
}

// Puts one small non-persistent message under syncpoint and commits it;
// *stamp is taken right before MQCMIT.  on_stamp (may be null) runs before
// the commit, so that the stamp reaches the waiter before it can wake.
template <typename OnStamp>
bool PutCommitted(Session* session, MQHOBJ hobj, int64_t* stamp, OnStamp on_stamp) {
  if (!session->Put(hobj, "wake", 4, false, true)) return false;
  *stamp = NowNanos();
  if (!on_stamp(*stamp)) return false;
  return session->Commit();
}

// Median and 99th percentile of the delays, in milliseconds.
void ReportDelays(const char* kind, std::vector<int64_t> delays) {
  std::sort(delays.begin(), delays.end());
  size_t n = delays.size();
  size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
  Report(kind, {{"count", std::to_string(n)},
                {"median_ms", Fixed(static_cast<double>(delays[n / 2]) / 1e6, 3)},
                {"p99_ms", Fixed(static_cast<double>(delays[p99]) / 1e6, 3)},
                {"max_ms", Fixed(static_cast<double>(delays.back()) / 1e6, 3)}});
}

}  // namespace

// The waiter: reads stamps from standard input, one per message got, and
// writes each delay (int64 nanoseconds) to standard output.  A byte 'R' on
// standard output first says it is connected and open.
int RunWakeWaiter(const Options& options) {
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 200);
  Session session;
  MQHOBJ input = MQHO_NONE;
  if (!session.Connect(qmgr) || !session.Open(InputQueueName(), MQOO_INPUT_SHARED, &input))
    return 1;
  if (!WriteAll(STDOUT_FILENO, "R", 1)) return 1;
  for (int64_t i = 0; i < count; ++i) {
    if (!WaitingGet(&session, input)) return 1;
    int64_t returned = NowNanos();
    int64_t stamp = 0;
    if (!ReadAll(STDIN_FILENO, &stamp, sizeof stamp)) return 1;
    int64_t delay = returned - stamp;
    if (!WriteAll(STDOUT_FILENO, &delay, sizeof delay)) return 1;
  }
  return 0;
}

// --self PATH (this program) --qmgr NAME --count N.  Starts the waiter,
// commits N messages one at a time, and reports the delays.
int RunWakeLatency(const Options& options) {
  std::string self = options.Text("self", "/proc/self/exe");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 200);
  if (!FreshQueueManager(qmgr, 1)) return 1;
  int to_waiter[2], from_waiter[2];
  if (pipe(to_waiter) != 0 || pipe(from_waiter) != 0) return 1;
  std::string count_text = std::to_string(count);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_waiter[0], STDIN_FILENO);
    dup2(from_waiter[1], STDOUT_FILENO);
    close(to_waiter[1]);
    close(from_waiter[0]);
    execl(self.c_str(), self.c_str(), "wake-waiter", "--qmgr", qmgr.c_str(), "--count",
          count_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_waiter[0]);
  close(from_waiter[1]);
  Session session;
  MQHOBJ output = MQHO_NONE;
  char ready = 0;
  bool ok = pid > 0 && ReadAll(from_waiter[0], &ready, 1) && session.Connect(qmgr) &&
            session.Open(InputQueueName(), MQOO_OUTPUT, &output);
  std::vector<int64_t> delays;
  for (int64_t i = 0; ok && i < count; ++i) {
    Pause(5);
    int64_t stamp = 0;
    ok = PutCommitted(&session, output, &stamp,
                      [&](int64_t s) { return WriteAll(to_waiter[1], &s, sizeof s); });
    int64_t delay = 0;
    ok = ok && ReadAll(from_waiter[0], &delay, sizeof delay);
    if (ok) delays.push_back(delay);
  }
  close(to_waiter[1]);
  close(from_waiter[0]);
  if (pid > 0) {
    if (!ok) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!ok || delays.empty()) {
    std::fprintf(stderr, "wake: failed after %zu messages\n", delays.size());
    return 1;
  }
  ReportDelays("wake", delays);
  return 0;
}

// --krq PATH --work DIR --qmgr NAME --count N.  krq copies each committed
// message to one output queue, on which this process waits.
int RunWakeKrq(const Options& options) {
  std::string krq = options.Text("krq", "krq");
  std::string work = options.Text("work", "krq-work");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 200);
  if (!FreshQueueManager(qmgr, 1) || !WriteKrqIni(work, StandardSettings(qmgr, 1, false, 30)))
    return 1;
  double start = NowSeconds();
  pid_t pid = StartKrq(krq, work);
  Session session;
  MQHOBJ input = MQHO_NONE, copies = MQHO_NONE;
  bool ok = pid > 0 && session.Connect(qmgr) &&
            session.Open(InputQueueName(), MQOO_OUTPUT, &input) &&
            session.Open(OutputQueueName(1), MQOO_INPUT_SHARED, &copies);
  Pause(200);  // krq connected and waiting
  std::vector<int64_t> delays;
  for (int64_t i = 0; ok && i < count; ++i) {
    Pause(5);
    int64_t stamp = 0;
    ok = PutCommitted(&session, input, &stamp, [](int64_t) { return true; }) &&
         WaitingGet(&session, copies);
    if (ok) delays.push_back(NowNanos() - stamp);
  }
  bool quit = session.Put(input, "", 0, false, false, MQFB_QUIT);
  if (!quit && pid > 0) kill(pid, SIGKILL);
  WaitKrq(pid, start);
  if (!ok || delays.empty()) {
    std::fprintf(stderr, "wake-krq: failed after %zu messages\n", delays.size());
    return 1;
  }
  ReportDelays("wake_krq", delays);
  return 0;
}

}  // namespace bench
