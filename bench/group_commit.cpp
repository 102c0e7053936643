// group_commit.cpp -- several copying processes sharing one input queue
// while several producers feed it: how far concurrent committers share
// their disk syncs.  Each copier runs the MQI loop krq runs per message
// (MQGET under syncpoint, one MQPUT per output, MQCMIT); each producer puts
// one message per unit of work.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "mqi_loop.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

// A copier: moves messages until the input stays empty; writes "moved
// last_commit" to `out`.  Returns the exit status.
int Copier(const std::string& qmgr, int outputs, int size, int out) {
  Session session;
  MQHOBJ input = MQHO_NONE;
  std::vector<MQHOBJ> handles(static_cast<size_t>(outputs), MQHO_NONE);
  bool ok = session.Connect(qmgr) &&
            session.Open(InputQueueName(), MQOO_INPUT_SHARED | MQOO_SAVE_ALL_CONTEXT, &input);
  for (int k = 0; ok && k < outputs; ++k)
    ok = session.Open(OutputQueueName(k + 1), MQOO_OUTPUT | MQOO_PASS_ALL_CONTEXT,
                      &handles[static_cast<size_t>(k)]);
  if (!ok) return 1;
  std::vector<char> buffer(static_cast<size_t>(size < 65536 ? 65536 : size));
  int64_t moved = 0;
  double last_commit = NowSeconds();
  if (!CopyAll(&session, input, handles, MQGMO_WAIT, &buffer, &moved, &last_commit)) return 1;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %.6f\n", static_cast<long long>(moved),
                        last_commit);
  return ::write(out, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

// A producer: `count` messages (persistent when `persistent`), one unit of
// work each.
int Producer(const std::string& qmgr, int64_t count, int size, bool persistent) {
  Session session;
  MQHOBJ output = MQHO_NONE;
  if (!session.Connect(qmgr) || !session.Open(InputQueueName(), MQOO_OUTPUT, &output)) return 1;
  std::vector<char> body(static_cast<size_t>(size), 'p');
  for (int64_t i = 0; i < count; ++i)
    if (!session.Put(output, body.data(), size, persistent, true) || !session.Commit()) return 1;
  return 0;
}

}  // namespace

// --qmgr NAME --count N --size BYTES --outputs K --copiers C --producers P
// [--non-persistent].  Preloads N messages (persistent unless
// --non-persistent), then runs C copiers and P producers (N messages
// between them, none without producers) at once; reports the messages the
// copiers moved per second and the units of work committed per second by
// all.
int RunGroupCommit(const Options& options) {
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  int copiers = static_cast<int>(options.Number("copiers", 4));
  int producers = static_cast<int>(options.Number("producers", 4));
  bool persistent = !options.Flag("non-persistent");
  if (copiers < 1 || producers < 0) {
    std::fprintf(stderr, "group: needs --copiers >= 1 and --producers >= 0\n");
    return 1;
  }
  if (!FreshQueueManager(qmgr, outputs) ||
      !Preload(qmgr, InputQueueName(), count, size, persistent, false))
    return 1;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  double start = NowSeconds();
  std::vector<pid_t> children;
  for (int i = 0; i < copiers + producers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int status = i < copiers ? Copier(qmgr, outputs, size, fds[1])
                               : Producer(qmgr, count / producers, size, persistent);
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  FILE* in = ::fdopen(fds[0], "r");
  long long moved = 0, each = 0;
  double last = start, at = 0;
  while (in != nullptr && std::fscanf(in, "%lld %lf", &each, &at) == 2) {
    moved += each;
    if (at > last) last = at;
  }
  if (in != nullptr) std::fclose(in);
  if (!ok || moved == 0 || last <= start) {
    std::fprintf(stderr, "group: a process failed or nothing moved\n");
    return 1;
  }
  double elapsed = last - start;
  int64_t produced = producers > 0 ? count / producers * producers : 0;
  Report("group", {{"copiers", std::to_string(copiers)},
                   {"producers", std::to_string(producers)},
                   {"persistent", persistent ? "1" : "0"},
                   {"size", std::to_string(size)},
                   {"outputs", std::to_string(outputs)},
                   {"moved", std::to_string(moved)},
                   {"msgs_per_s", Fixed(static_cast<double>(moved) / elapsed, 0)},
                   {"commits_per_s", Fixed(static_cast<double>(moved + produced) / elapsed, 0)}});
  return 0;
}

}  // namespace bench
