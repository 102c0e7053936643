// show_depth.cpp -- what `qmctl show` costs on a deep queue, paired with the
// same on an empty one.
//
// One queue manager holds `count` committed messages on one queue, another
// holds none.  Slices alternate between the two, so that a slow moment of
// the disk or of a neighbour hits both alike: the admin call ShowQueues in
// this process, and, given --qmctl, the whole `qmctl show` process (start,
// connect, show, exit).  Medians in milliseconds and the deep / empty ratio.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "mqi_admin.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {
namespace {

const char* const kDeep = "BENCH.SHOW.DEEP";
const char* const kEmpty = "BENCH.SHOW.EMPTY";

// Milliseconds of one ShowQueues over every queue; < 0 on failure.
double TimeShowCall(const std::string& qmgr) {
  std::vector<mqadmin::QueueInfo> queues;
  double start = NowSeconds();
  mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, "", &queues);
  double ms = (NowSeconds() - start) * 1000.0;
  if (!status.ok()) {
    std::fprintf(stderr, "show %s: %d %s\n", qmgr.c_str(), status.reason, status.detail.c_str());
    return -1;
  }
  return ms;
}

// Milliseconds of one `qmctl show QMGR` run, output discarded; < 0 when it
// failed.
double TimeShowProcess(const std::string& qmctl, const std::string& qmgr) {
  double start = NowSeconds();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execl(qmctl.c_str(), qmctl.c_str(), "show", qmgr.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  double ms = (NowSeconds() - start) * 1000.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int RunShowDepth(const Options& options) {
  int64_t count = options.Number("count", 200000);
  int64_t slices = options.Number("slices", 21);
  std::string qmctl = options.Text("qmctl", "");
  if (!FreshQueueManager(kDeep, 0) || !FreshQueueManager(kEmpty, 0)) return 1;
  if (!Preload(kDeep, InputQueueName(), count, 100, false, false)) return 1;
  std::vector<double> deep_call, empty_call, deep_process, empty_process;
  for (int64_t i = 0; i < slices; ++i) {
    double deep = TimeShowCall(kDeep);
    double empty = TimeShowCall(kEmpty);
    if (deep < 0 || empty < 0) return 1;
    deep_call.push_back(deep);
    empty_call.push_back(empty);
    if (qmctl.empty()) continue;
    deep = TimeShowProcess(qmctl, kDeep);
    empty = TimeShowProcess(qmctl, kEmpty);
    if (deep < 0 || empty < 0) {
      std::fprintf(stderr, "qmctl show failed\n");
      return 1;
    }
    deep_process.push_back(deep);
    empty_process.push_back(empty);
  }
  Fields fields{{"count", std::to_string(count)},
                {"slices", std::to_string(slices)},
                {"call_deep_ms", Fixed(Median(deep_call), 3)},
                {"call_empty_ms", Fixed(Median(empty_call), 3)}};
  if (!qmctl.empty()) {
    fields.push_back({"qmctl_deep_ms", Fixed(Median(deep_process), 3)});
    fields.push_back({"qmctl_empty_ms", Fixed(Median(empty_process), 3)});
  }
  Report("show", fields);
  mqadmin::DeleteQueueManager(kDeep);
  mqadmin::DeleteQueueManager(kEmpty);
  return 0;
}

}  // namespace bench
