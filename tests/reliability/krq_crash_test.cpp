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
#include <cstdio>

#include "crash_fixture.h"

namespace reliability {
namespace {

constexpr int kMessages = 2000;

TEST_F(CrashTest, KrqKilledAtRandomMomentsLosesAndDoublesNothing) {
  ASSERT_EQ(PutInBatches(kQMgr, kInput, NumberedRange(0, kMessages), 100), "");
  int kills = Kills();
  KillTimer timer(kMessages, kills);
  int done = 0;
  int64_t left = Held(kInput);
  while (done < kills && left > 0) {
    pid_t pid = StartKrq();
    ASSERT_GT(pid, 0);
    SleepMs(timer.NextDelayMs(random()));
    KillAndReap(pid);
    ++done;
    int64_t now_left = Held(kInput);
    timer.Record(static_cast<int>(left - now_left));
    left = now_left;
  }
  std::printf("%d kills, %d of them mid-transfer, %lld messages left for the last run\n", done,
              timer.mid_work_kills(), static_cast<long long>(left));
  EXPECT_GT(timer.mid_work_kills(), 0) << "no kill landed during the transfer";
  RunKrqToEnd();
  ExpectAllCopied(kMessages);
}

}  // namespace
}  // namespace reliability
