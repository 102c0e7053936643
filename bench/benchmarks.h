// benchmarks.h -- the measurements krqbench can run, one per subcommand.
// Each prints its RESULT line (report.h) and returns the exit status: 0 when
// it measured, non-zero when it could not.
#ifndef KRQ_BENCH_BENCHMARKS_H
#define KRQ_BENCH_BENCHMARKS_H

#include "options.h"

namespace bench {

int RunDiskSync(const Options& options);      // disk
int RunStoreCeiling(const Options& options);  // store
int RunMqiLoop(const Options& options);       // mqi
int RunKrqEndToEnd(const Options& options);   // krq
int RunPrepare(const Options& options);       // prepare (setup only)
int RunKrqIdle(const Options& options);       // idle
int RunWakeLatency(const Options& options);   // wake
int RunWakeWaiter(const Options& options);    // wake-waiter (started by wake)
int RunWakeKrq(const Options& options);       // wake-krq
int RunChecksumCost(const Options& options);  // checksum
int RunShowDepth(const Options& options);     // show
int RunBatchCommit(const Options& options);   // batch
int RunGroupCommit(const Options& options);   // group
int RunPgLoop(const Options& options);        // pgloop
int RunKrqMulti(const Options& options);      // krqmulti
int RunPgFailover(const Options& options);    // pgfailover

}  // namespace bench

#endif  // KRQ_BENCH_BENCHMARKS_H
