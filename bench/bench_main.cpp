// bench_main.cpp -- krqbench SUBCOMMAND [--option value ...].
//
// Benchmarks print figures; they never judge them.  scripts/bench.sh runs
// the whole set and compares the figures with the targets.
#include <cstdio>
#include <cstring>

#include "benchmarks.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(const bench::Options&);
};

constexpr Subcommand kSubcommands[] = {
    {"disk", bench::RunDiskSync},
    {"store", bench::RunStoreCeiling},
    {"mqi", bench::RunMqiLoop},
    {"krq", bench::RunKrqEndToEnd},
    {"idle", bench::RunKrqIdle},
    {"wake", bench::RunWakeLatency},
    {"wake-waiter", bench::RunWakeWaiter},
    {"wake-krq", bench::RunWakeKrq},
    {"prepare", bench::RunPrepare},
    {"checksum", bench::RunChecksumCost},
    {"show", bench::RunShowDepth},
    {"batch", bench::RunBatchCommit},
    {"group", bench::RunGroupCommit},
    {"pgloop", bench::RunPgLoop},
    {"krqmulti", bench::RunKrqMulti},
    {"pgfailover", bench::RunPgFailover},
};

}  // namespace

// Dispatches to the subcommand named by argv[1]; status 2 for an unknown
// one.
int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Subcommand& sub : kSubcommands)
      if (std::strcmp(argv[1], sub.name) == 0) return sub.run(bench::Options(argc, argv, 2));
  }
  std::fprintf(stderr,
               "usage: krqbench "
               "{disk|store|mqi|krq|idle|wake|wake-krq|prepare|checksum|show|batch|pgloop|krqmulti|"
               "pgfailover}"
               " [--opt value]\n");
  return 2;
}
