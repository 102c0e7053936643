// krq_end_to_end.cpp -- the krq program on the bench queue manager: a
// preloaded input queue that ends in a quit message, so the run never
// waits, timed from fork to exit; and krq waiting on an empty queue.
#include <cstdio>
#include <vector>

#include "benchmarks.h"
#include "krq_process.h"
#include "mqi_admin.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

// The committed depth of queue, or -1 when it cannot be read.
int64_t Depth(const std::string& qmgr, const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, queue, &info);
  return status.ok() && info.size() == 1 ? info[0].depth : -1;
}

// True when krq ended normally and copied every message: the input queue
// holds input_left messages and every output queue count.
bool MovedEverything(const std::string& qmgr, int outputs, int64_t count, int64_t input_left,
                     const KrqCost& cost) {
  bool ok = cost.status == 0 && Depth(qmgr, InputQueueName()) == input_left;
  for (int k = 1; ok && k <= outputs; ++k) ok = Depth(qmgr, OutputQueueName(k)) == count;
  if (!ok) std::fprintf(stderr, "krq: run incomplete (status %d); see its log\n", cost.status);
  return ok;
}

}  // namespace

// --krq PATH --work DIR --qmgr NAME --count N --size BYTES --outputs K
// --persistent --logging --browse --label TEXT.  --browse runs krq with
// DestructiveGet=N, so the input keeps every message (the quit message
// is taken off in both modes).  Returns 0, or 1
// when the setup fails or krq does not copy every message.
int RunKrqEndToEnd(const Options& options) {
  std::string krq = options.Text("krq", "krq");
  std::string work = options.Text("work", "krq-work");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool persistent = options.Flag("persistent");
  bool logging = options.Flag("logging");
  bool browse = options.Flag("browse");
  Settings settings = StandardSettings(qmgr, outputs, logging, 10);
  if (browse)
    for (auto& [key, value] : settings)
      if (key == "DestructiveGet") value = std::string(1, 'N');
  if (!FreshQueueManager(qmgr, outputs) ||
      !Preload(qmgr, InputQueueName(), count, size, persistent, true) ||
      !WriteKrqIni(work, settings))
    return 1;
  std::remove((work + "/krq.log").c_str());
  KrqCost cost = RunKrq(krq, work);
  if (!MovedEverything(qmgr, outputs, count, browse ? count : 0, cost)) return 1;
  double per_message_us = cost.wall_seconds * 1e6 / static_cast<double>(count);
  Report(options.Text("label", "krq"),
         {{"persistent", persistent ? "Y" : "N"},
          {"mode", browse ? "browse" : "destructive"},
          {"size", std::to_string(size)},
          {"outputs", std::to_string(outputs)},
          {"logging", logging ? "Y" : "N"},
          {"count", std::to_string(count)},
          {"msgs_per_s", Fixed(static_cast<double>(count) / cost.wall_seconds, 0)},
          {"us_per_msg", Fixed(per_message_us, 1)},
          {"max_rss_kib", std::to_string(cost.max_rss_kib)},
          {"max_private_kib", std::to_string(cost.max_private_kib)}});
  return 0;
}

// --work DIR --qmgr NAME --count N --size BYTES --outputs K --persistent
// --logging.  The setup of RunKrqEndToEnd without the run, so that krq can
// be run by hand under a profiler.
int RunPrepare(const Options& options) {
  std::string work = options.Text("work", "krq-work");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool ok = FreshQueueManager(qmgr, outputs) &&
            Preload(qmgr, InputQueueName(), options.Number("count", 2000),
                    static_cast<int>(options.Number("size", 1024)), options.Flag("persistent"),
                    true) &&
            WriteKrqIni(work, StandardSettings(qmgr, outputs, options.Flag("logging"), 10));
  return ok ? 0 : 1;
}

// --krq PATH --work DIR --qmgr NAME --seconds S.  krq with TimeOut S on an
// empty queue: the share of one core it uses while it waits.
int RunKrqIdle(const Options& options) {
  std::string krq = options.Text("krq", "krq");
  std::string work = options.Text("work", "krq-work");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int seconds = static_cast<int>(options.Number("seconds", 10));
  if (!FreshQueueManager(qmgr, 1) || !WriteKrqIni(work, StandardSettings(qmgr, 1, false, seconds)))
    return 1;
  KrqCost cost = RunKrq(krq, work);
  if (cost.status != 0) {
    std::fprintf(stderr, "idle: krq ended with status %d\n", cost.status);
    return 1;
  }
  Report("idle", {{"wait_s", Fixed(cost.wall_seconds, 2)},
                  {"cpu_s", Fixed(cost.cpu_seconds, 4)},
                  {"core_percent", Fixed(100.0 * cost.cpu_seconds / cost.wall_seconds, 3)}});
  return 0;
}

}  // namespace bench
