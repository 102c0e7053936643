// pg_failover.cpp -- how long the loss of the PostgreSQL primary stops a
// committing client.  One connection puts a persistent message and commits,
// again and again, on a queue manager whose URI names the primary and its
// synchronous standby (scripts/pg-test-server.sh start --standby).  After a
// warm-up a second thread kills the primary (pg-test-server.sh halt DIR
// immediate) and promotes the standby (pg-test-server.sh promote DIR); the
// client, on its first failed call, disconnects and connects again until a
// connection takes writes, then commits on.  The figure is the time from
// the kill to the first commit on the new primary, with its parts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "mqi.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

// Copies `text` into the name field `field` of `size` bytes, NUL-padded.
void SetName(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Runs `bash script verb dir [more]` and waits; true on exit status 0.
// The arguments are passed as they are, never through a shell.
bool RunScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execvp("bash", raw.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection with the input queue open for output; closed on destruction.
struct Client {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  bool connected = false;
  MQLONG cc = 0, rc = 0;

  ~Client() { Disconnect(); }
  // Connects to qmgr and opens queue; false (codes in cc, rc) on failure.
  bool Connect(const std::string& qmgr, const std::string& queue) {
    MQCHAR48 name = {};
    SetName(name, sizeof name, qmgr);
    MQCONN(name, &hconn, &cc, &rc);
    if (cc == MQCC_FAILED) return false;
    connected = true;
    MQOD od = MQOD_DEFAULT;
    SetName(od.ObjectName, sizeof od.ObjectName, queue);
    MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
    return cc != MQCC_FAILED;
  }
  // One unit of work: a persistent put and the commit.
  bool PutAndCommit(std::string* body) {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_NEW_MSG_ID;
    MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body->size()), body->data(), &cc, &rc);
    if (cc == MQCC_FAILED) return false;
    MQCMIT(hconn, &cc, &rc);
    return cc != MQCC_FAILED;
  }
  void Disconnect() {
    MQLONG cc2 = 0, rc2 = 0;
    if (connected) MQDISC(&hconn, &cc2, &rc2);
    connected = false;
  }
};

}  // namespace

// --qmgr NAME --script PATH --dir DIR --warmup-ms N --after N --size BYTES.
// The queue manager is made afresh in the store MQI_STORE names (the URI
// of both servers).
int RunPgFailover(const Options& options) {
  std::string qmgr = options.Text("qmgr", "BENCHFAIL");
  std::string script = options.Text("script", "scripts/pg-test-server.sh");
  std::string dir = options.Text("dir", "");
  int64_t warmup_ms = options.Number("warmup-ms", 2000);
  int64_t after = options.Number("after", 200);
  std::string body(static_cast<size_t>(options.Number("size", 1024)), 'f');
  std::string queue = InputQueueName();

  if (!FreshQueueManager(qmgr, 0)) return 1;
  Client client;
  if (!client.Connect(qmgr, queue)) {
    PrintFailure("failover: first connect", client.cc, client.rc);
    return 1;
  }
  std::atomic<int64_t> killed_ns{0}, halted_ns{0}, promoted_ns{0};
  std::atomic<bool> server_ok{true};
  int64_t start_ns = NowNanos();
  std::thread killer([&] {
    ::usleep(static_cast<useconds_t>(warmup_ms * 1000));
    killed_ns = NowNanos();
    if (!RunScript(script, {"halt", dir, "immediate"})) server_ok = false;
    halted_ns = NowNanos();
    if (!RunScript(script, {"promote", dir})) server_ok = false;
    promoted_ns = NowNanos();
  });
  int64_t commits_before = 0, commits_after = 0, attempts = 0;
  int64_t failed_ns = 0, recovered_ns = 0, last_before_ns = 0;
  MQLONG failure_rc = 0;
  bool ok = true;
  for (;;) {
    if (client.connected && client.PutAndCommit(&body)) {
      if (failed_ns == 0) {
        ++commits_before;
        last_before_ns = NowNanos();
      } else {
        if (recovered_ns == 0) recovered_ns = NowNanos();
        if (++commits_after >= after) break;
      }
      continue;
    }
    if (failed_ns == 0) {
      failed_ns = NowNanos();
      failure_rc = client.rc;
    }
    // A broken connection, or no server taking writes yet: connect again,
    // briefly pausing so as not to spin while the standby is promoted.
    client.Disconnect();
    ++attempts;
    if (NowNanos() - failed_ns > 120LL * 1000 * 1000 * 1000) {
      std::fprintf(stderr, "failover: no commit within 120 s of the loss (last RC=%d)\n",
                   static_cast<int>(client.rc));
      ok = false;
      break;
    }
    if (!client.Connect(qmgr, queue)) ::usleep(2000);
  }
  killer.join();
  if (!ok || !server_ok || failed_ns == 0 || failed_ns < killed_ns) {
    std::fprintf(stderr, "failover: the loss was not seen as it should be\n");
    return 1;
  }
  auto ms = [](int64_t ns) {
    return Fixed(static_cast<double>(ns) / 1e6, 1);
  };
  double warm_s = static_cast<double>(last_before_ns - start_ns) / 1e9;
  Report("pgfailover", {{"failover_ms", ms(recovered_ns - killed_ns)},
                        {"kill_ms", ms(halted_ns - killed_ns)},
                        {"promote_ms", ms(promoted_ns - halted_ns)},
                        {"after_promote_ms", ms(recovered_ns - promoted_ns)},
                        {"seen_after_ms", ms(failed_ns - killed_ns)},
                        {"reason", std::to_string(failure_rc)},
                        {"reconnects", std::to_string(attempts)},
                        {"commits_before", std::to_string(commits_before)},
                        {"commits_per_s_before",
                         Fixed(warm_s > 0 ? static_cast<double>(commits_before) / warm_s : 0, 0)}});
  return 0;
}

}  // namespace bench
