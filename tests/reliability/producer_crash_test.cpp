// producer_crash_test.cpp -- the producer killed with SIGKILL mid-batch.
//
// A producer process puts 2,000 persistent messages in units of work of 50
// and is killed at random moments, then restarted from what was
// committed.  After every kill the input queue must hold whole batches
// only, the first ones, in order, bodies intact: what was committed is
// complete and nothing half-done is visible.  KRQ_CRASH_KILLS sets the
// number of kills (20; the long form is 500).
#include <cstdio>

#include "crash_fixture.h"

namespace reliability {
namespace {

constexpr int kMessages = 2000;
constexpr int kBatch = 50;

TEST_F(CrashTest, ProducerKilledMidBatchLeavesWholeBatchesOnly) {
  int kills = Kills();
  KillTimer timer(kMessages, kills);
  int committed = 0;
  int done = 0;
  while (committed < kMessages) {
    pid_t pid = Spawn({PRODUCER_EXECUTABLE, kQMgr, kInput, std::to_string(committed),
                       std::to_string(kMessages - committed), std::to_string(kBatch)},
                      scratch_.path(), "producer.out");
    ASSERT_GT(pid, 0);
    bool killed = done < kills;
    if (killed) {
      SleepMs(timer.NextDelayMs(random()));
      KillAndReap(pid);
      ++done;
    } else {
      ASSERT_EQ(WaitFor(pid, kRunTimeoutMs), 0) << ReadFile(scratch_.path() + "/producer.out");
    }
    std::string error;
    std::vector<Message> found = BrowseAll(kQMgr, kInput, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(found.size() % kBatch, 0u) << "half a unit of work is visible";
    ASSERT_GE(found.size(), static_cast<size_t>(committed)) << "committed messages vanished";
    if (killed) timer.Record(static_cast<int>(found.size()) - committed);
    committed = static_cast<int>(found.size());
    ExpectQueueHolds(kInput, NumberedRange(0, committed));
  }
  std::printf("%d kills, %d of them after a batch of that run was committed\n", done,
              timer.mid_work_kills());
}

}  // namespace
}  // namespace reliability
