// pg_time.cpp -- SCRATCH; see pg_time.h.
#include "stores/postgres/pg_time.h"
#include <cstdio>
#include <cstdlib>
namespace mqi::pgtime {
namespace {
// Totals for one call kind, times in nanoseconds. The wait arrays are indexed by connection tag,
// then wait kind.
struct Acc { int64_t n = 0, wall = 0, cpu = 0; int64_t wait[2][kWaits] = {}; int64_t waitn[2][kWaits] = {}; };
struct All {
  Acc call[kCalls];
  int64_t gwait[2][kWaits] = {}, gwaitn[2][kWaits] = {};
  // Runs when the static object all is destroyed at exit. The file is opened for append, so
  // successive runs add to it.
  ~All() {
    const char* path = std::getenv("KRQ_PGTIME");
    if (path == nullptr) return;
    FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    const char* cn[] = {"get", "put1", "put2", "put3", "commit", "other"};
    const char* wn[] = {"run", "pipe", "collect", "exec"};
    for (int c = 0; c < kCalls; ++c) {
      const Acc& a = call[c];
      // Averages per call in microseconds: 3,000,000 ns over 2 calls prints 1500.0.
      std::fprintf(f, "CALL %s n=%lld wall_us=%.1f cpu_us=%.1f", cn[c], (long long)a.n,
                   a.n ? a.wall / 1e3 / a.n : 0.0, a.n ? a.cpu / 1e3 / a.n : 0.0);
      for (int t = 0; t < 2; ++t)
        for (int w = 0; w < kWaits; ++w)
          if (a.waitn[t][w])
            std::fprintf(f, " %s.%s=%.1fus/%.2f", t ? "side" : "main", wn[w],
                         a.wait[t][w] / 1e3 / a.n, (double)a.waitn[t][w] / a.n);
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  }
};
All all;
int current = -1;
int puts = 0;
}  // namespace
void AddWait(int tag, int kind, int64_t ns) {
  all.gwait[tag][kind] += ns; all.gwaitn[tag][kind]++;
  // Outside a CallScope current is -1, and the wait goes into the overall totals alone.
  if (current >= 0) { all.call[current].wait[tag][kind] += ns; all.call[current].waitn[tag][kind]++; }
}
CallScope::CallScope(int c) : call(c), w0(WallNs()), c0(CpuNs()) { current = c; }
CallScope::~CallScope() {
  // Scopes must not nest: the end sets current to -1, not back to an outer call.
  all.call[call].n++; all.call[call].wall += WallNs() - w0; all.call[call].cpu += CpuNs() - c0; current = -1;
}
// After ResetUnit the results are kPut1, kPut2, kPut3, then kOther.
int PutIndex() { int i = puts < 3 ? kPut1 + puts : kOther; ++puts; return i; }
void ResetUnit() { puts = 0; }
}  // namespace mqi::pgtime
