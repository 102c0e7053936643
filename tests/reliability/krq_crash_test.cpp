// krq_crash_test.cpp -- krq killed with SIGKILL at random moments.
//
// 2,000 persistent messages with distinct identifiers and bodies; krq in
// destructive mode copies them to three output queues and is killed at a
// random moment (during start-up, connect, open and transfer alike), then
// restarted, again and again until the input is empty or the kills are
// used up, and finally run to the end.  Every output queue must then hold
// each original exactly once, in the original order, body intact, and the
// input queue nothing.  KRQ_CRASH_KILLS sets the number of kills (20; the
// long form is 500).  The loop runs once with one message per unit of work
// and once with batches of 50 (MessagesPerCommit), where a kill backs out
// up to 50 messages at a time.
#include <cstdio>
#include <string>

#include "crash_fixture.h"

namespace reliability {
namespace {

constexpr int kMessages = 2000;

// The parameter is the MessagesPerCommit value, "" for none.
class KrqCrashTest : public CrashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KrqCrashTest, KrqKilledAtRandomMomentsLosesAndDoublesNothing) {
  if (GetParam()[0] != '\0') {
    ASSERT_TRUE(WriteIni(scratch_.path(), KrqSettings({{"MessagesPerCommit", GetParam()}})));
  }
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

INSTANTIATE_TEST_SUITE_P(MessagesPerCommit, KrqCrashTest, ::testing::Values("", "50"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? std::string("one")
                                                        : std::string(info.param);
                         });

}  // namespace
}  // namespace reliability
