// krq_crash_test.cpp -- krq killed with SIGKILL at random moments.
//
// 2,000 persistent messages with distinct identifiers and bodies; krq in
// destructive mode copies them to three output queues and is killed at a
// random moment (during start-up, connect, open and transfer alike), then
// restarted, again and again until the input is empty or the kills are
// used up, and finally run to the end.  Every output queue must then hold
// each original exactly once, in the original order, body intact, and the
// input queue nothing.  KRQ_CRASH_KILLS sets the number of kills (20; the
// long form is 500).
#include <algorithm>
#include <cstdio>

#include "crash_fixture.h"

namespace reliability {
namespace {

constexpr int kMessages = 2000;

TEST_F(CrashTest, KrqKilledAtRandomMomentsLosesAndDoublesNothing) {
  ASSERT_EQ(PutInBatches(kQMgr, kInput, NumberedRange(0, kMessages), 100), "");
  int kills = Kills();
  // The more kills, the earlier each comes, so that they spread over the
  // whole transfer instead of all landing after it.
  int max_delay_ms = std::clamp(10000 / kills, 20, 500);
  int done = 0;
  while (done < kills && Held(kInput) > 0) {
    pid_t pid = StartKrq();
    ASSERT_GT(pid, 0);
    SleepMs(RandomMs(max_delay_ms));
    KillAndReap(pid);
    ++done;
  }
  std::printf("%d kills, %lld messages left for the last run\n", done,
              static_cast<long long>(Held(kInput)));
  RunKrqToEnd();
  ExpectAllCopied(kMessages);
}

}  // namespace
}  // namespace reliability
