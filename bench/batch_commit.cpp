// batch_commit.cpp -- what MessagesPerCommit buys: krq end to end with 1,
// 10 and 100 messages per unit of work, paired with the disk's fdatasync
// rate.
//
// A persistent commit costs at least one synchronous write, so one message
// per commit is bound by the disk and a batch spreads that cost over its
// messages.  The disk of this machine changes speed from minute to minute,
// so the measurement runs in slices: each slice times the disk's syncs,
// then one krq run per batch size (the order reversed every other slice),
// and every ratio is formed within its slice before the median is taken.
// The runs use the store kind of MQI_STORE, named in every result line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "disk_sync.h"
#include "krq_process.h"
#include "mqi_admin.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

constexpr int kBatchSizes[] = {1, 10, 100};
constexpr int kSizes = 3;

// The committed depth of queue, or -1 when it cannot be read.
int64_t Depth(const std::string& qmgr, const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, queue, &info);
  return status.ok() && info.size() == 1 ? info[0].depth : -1;
}

// One krq run on a fresh queue manager with count messages (and a quit
// message) preloaded, batch messages per commit.  Returns messages per
// second, or -1 when the setup fails or krq does not move everything.
double KrqRate(const std::string& krq, const std::string& work, const std::string& qmgr,
               int64_t count, int size, int outputs, bool persistent, int batch) {
  Settings settings = StandardSettings(qmgr, outputs, false, 10);
  settings.emplace_back("MessagesPerCommit", std::to_string(batch));
  if (!FreshQueueManager(qmgr, outputs) ||
      !Preload(qmgr, InputQueueName(), count, size, persistent, true) ||
      !WriteKrqIni(work, settings))
    return -1;
  std::remove((work + "/krq.log").c_str());
  KrqCost cost = RunKrq(krq, work);
  bool ok = cost.status == 0 && Depth(qmgr, InputQueueName()) == 0;
  for (int k = 1; ok && k <= outputs; ++k) ok = Depth(qmgr, OutputQueueName(k)) == count;
  if (!ok) {
    std::fprintf(stderr, "batch %d: krq run incomplete (status %d); see %s/krq.log\n", batch,
                 cost.status, work.c_str());
    return -1;
  }
  return static_cast<double>(count) / cost.wall_seconds;
}

// The median of values (not empty).
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// --krq PATH --work DIR --dir DATA --qmgr NAME --slices N --count M
// --size BYTES --outputs K --persistent --disk-seconds S.  Prints one
// RESULT line per slice and one with the medians.  Returns 0, or 1 when a
// measurement fails.
int RunBatchCommit(const Options& options) {
  std::string krq = options.Text("krq", "krq");
  std::string work = options.Text("work", "krq-work");
  std::string dir = options.Text("dir", ".");
  std::string qmgr = options.Text("qmgr", "BENCH");
  int slices = static_cast<int>(options.Number("slices", 5));
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool persistent = options.Flag("persistent");
  double disk_seconds = static_cast<double>(options.Number("disk-ms", 500)) / 1000;
  if (slices < 1 || count < 100 || outputs < 1 || size < 0) {
    std::fprintf(stderr, "batch: bad --slices, --count (at least 100), --outputs or --size\n");
    return 1;
  }
  // The store kind every queue manager made here gets (MQI_STORE).
  const char* kind = std::getenv("MQI_STORE");
  const std::string store = kind != nullptr && kind[0] != '\0' ? kind : "sqlite";
  std::string sync_path;
  int fd = OpenSyncFile(dir, &sync_path);
  if (fd < 0) return 1;

  std::vector<double> disk;
  std::vector<double> rates[kSizes];
  bool ok = true;
  for (int slice = 0; ok && slice < slices; ++slice) {
    double elapsed = 0;
    int64_t syncs = TimeSyncs(fd, disk_seconds, &elapsed);
    ok = syncs > 0;
    if (ok) disk.push_back(static_cast<double>(syncs) / elapsed);
    double slice_rate[kSizes] = {0, 0, 0};
    for (int step = 0; ok && step < kSizes; ++step) {
      int i = slice % 2 == 0 ? step : kSizes - 1 - step;
      slice_rate[i] = KrqRate(krq, work, qmgr, count, size, outputs, persistent, kBatchSizes[i]);
      ok = slice_rate[i] > 0;
      rates[i].push_back(slice_rate[i]);
    }
    if (!ok) break;
    Report("batch_slice", {{"store", store},
                           {"slice", std::to_string(slice + 1)},
                           {"disk_syncs_per_s", Fixed(disk.back(), 0)},
                           {"per_commit_1", Fixed(slice_rate[0], 0)},
                           {"per_commit_10", Fixed(slice_rate[1], 0)},
                           {"per_commit_100", Fixed(slice_rate[2], 0)}});
  }
  close(fd);
  unlink(sync_path.c_str());
  if (!ok) return 1;

  std::vector<double> one_over_disk, ten_over_one, hundred_over_one;
  for (size_t s = 0; s < disk.size(); ++s) {
    one_over_disk.push_back(rates[0][s] / disk[s]);
    ten_over_one.push_back(rates[1][s] / rates[0][s]);
    hundred_over_one.push_back(rates[2][s] / rates[0][s]);
  }
  Report("batch", {{"store", store},
                   {"persistent", persistent ? "Y" : "N"},
                   {"size", std::to_string(size)},
                   {"outputs", std::to_string(outputs)},
                   {"count", std::to_string(count)},
                   {"slices", std::to_string(disk.size())},
                   {"disk_syncs_per_s", Fixed(Median(disk), 0)},
                   {"per_commit_1", Fixed(Median(rates[0]), 0)},
                   {"per_commit_10", Fixed(Median(rates[1]), 0)},
                   {"per_commit_100", Fixed(Median(rates[2]), 0)},
                   {"one_over_disk", Fixed(Median(one_over_disk), 2)},
                   {"ten_over_one", Fixed(Median(ten_over_one), 2)},
                   {"hundred_over_one", Fixed(Median(hundred_over_one), 2)}});
  return 0;
}

}  // namespace bench
