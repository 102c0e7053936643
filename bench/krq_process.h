// krq_process.h -- runs the krq program as a child and measures it.
#ifndef KRQ_BENCH_KRQ_PROCESS_H
#define KRQ_BENCH_KRQ_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace bench {

using Settings = std::vector<std::pair<std::string, std::string>>;

// What one krq run cost.
struct KrqCost {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user + system of the child
  long max_rss_kib = 0;    // peak resident set of the child
  // Peak of the child's private resident memory (RssAnon), sampled every
  // few milliseconds: its own heap and stacks, without the pages of the
  // queue manager's shared files it maps, which max_rss_kib counts too.
  long max_private_kib = 0;
  int status = -1;  // exit status, -1 when it did not exit normally
};

// Writes `settings` as krq.ini into work_dir (created when missing).  False
// when the file cannot be written.
bool WriteKrqIni(const std::string& work_dir, const Settings& settings);

// The standard settings of a benchmark run: qmgr, the bench input queue,
// `outputs` bench output queues, destructive get, the given logging and
// wait, the log in work_dir.
Settings StandardSettings(const std::string& qmgr, int outputs, bool logging, int timeout);

// Starts `krq -i krq.ini` in work_dir, standard output to work_dir/krq.out.
// Returns the child's pid, or -1.
pid_t StartKrq(const std::string& krq, const std::string& work_dir);

// Waits for the child started at start_seconds (NowSeconds()) and returns
// its cost.
KrqCost WaitKrq(pid_t pid, double start_seconds);

// StartKrq then WaitKrq.
KrqCost RunKrq(const std::string& krq, const std::string& work_dir);

}  // namespace bench

#endif  // KRQ_BENCH_KRQ_PROCESS_H
