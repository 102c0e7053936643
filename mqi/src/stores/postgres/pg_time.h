// pg_time.h -- SCRATCH timing of the PostgreSQL store's calls and libpq
// waits, written to $KRQ_PGTIME at exit.  Not for main.
#ifndef MQI_SRC_POSTGRES_PG_TIME_H
#define MQI_SRC_POSTGRES_PG_TIME_H
#include <time.h>
#include <cstdint>
namespace mqi::pgtime {
inline int64_t WallNs() { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1000000000LL + t.tv_nsec; }
inline int64_t CpuNs() { timespec t; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); return t.tv_sec * 1000000000LL + t.tv_nsec; }
// call kinds
enum { kGet, kPut1, kPut2, kPut3, kCommit, kOther, kCalls };
// wait kinds per connection tag (0 main, 1 side)
enum { kWRun, kWPipe, kWCollect, kWExec, kWaits };
void AddWait(int tag, int kind, int64_t ns);
struct CallScope {
  explicit CallScope(int call);
  ~CallScope();
  int call; int64_t w0, c0;
};
int PutIndex();  // which put of the unit of work this is (kPut1..)
void ResetUnit();
}  // namespace mqi::pgtime
#endif
