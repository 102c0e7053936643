// qmgr_stop_test.cpp -- the queue manager stopped while krq copies.
//
// `qmctl stop` while krq moves persistent messages to three outputs: krq
// must log the broken connection and end with status 0; after `qmctl
// start` every message is either still on the input queue or on every
// output queue, exactly once, in order; a new krq run then finishes the
// job.
#include <cstdio>

#include "mqi_admin.h"

#include "crash_fixture.h"

namespace reliability {
namespace {

// Enough that the stop lands mid-run even on the fastest store while the
// machine is busy with other tests.
constexpr int kMessages = 5000;

TEST_F(CrashTest, QueueManagerStoppedUnderLoadLosesAndDoublesNothing) {
  // Messages of earlier attempts, all copied: on a busy machine the stop
  // (a write, which waits for the store's lock as any writer does) can
  // land only after krq has finished; the job is then done, and another
  // batch gives the stop another chance.
  int earlier = 0;
  std::vector<Message> copied;
  pid_t pid = 0;
  for (int attempt = 0;; ++attempt) {
    ASSERT_EQ(PutInBatches(kQMgr, kInput, NumberedRange(earlier, kMessages), 100), "");
    pid = StartKrq();
    ASSERT_GT(pid, 0);
    // Stop once krq is visibly copying, at a random point of a unit of work.
    // The stop is made from here rather than by starting qmctl, whose
    // start-up under the sanitizers can outlast a whole run on a fast store.
    for (int waited = 0; waited < kRunTimeoutMs && Held(kOutputs[0]) < earlier + 20; waited += 1)
      SleepMs(1);
    SleepMs(RandomMs(100));
    mqadmin::AdminStatus stopped = mqadmin::SetQueueManagerState(kQMgr,
                                                                 mqadmin::QMgrState::kStopped);
    ASSERT_TRUE(stopped.ok()) << stopped.detail;
    ASSERT_EQ(WaitFor(pid, kRunTimeoutMs), 0) << "krq did not end with status 0";
    pid_t start = Spawn({QMCTL_EXECUTABLE, "start", kQMgr}, scratch_.path(), "qmctl.out");
    ASSERT_EQ(WaitFor(start, kRunTimeoutMs), 0) << ReadFile(scratch_.path() + "/qmctl.out");
    std::string error;
    copied = BrowseAll(kQMgr, kOutputs[0], &error);
    ASSERT_EQ(error, "");
    if (copied.size() < static_cast<size_t>(earlier + kMessages)) break;
    ASSERT_LT(attempt, 2) << "the stop came too late to test, three times";
    earlier += kMessages;
  }
  std::string log = ReadFile(scratch_.path() + "/krq.log");
  EXPECT_NE(log.find("RC=2009"), std::string::npos) << "no broken-connection record:\n" << log;
  EXPECT_NE(log.find("KRQ is now stopping."), std::string::npos);
  int total = earlier + kMessages;
  int k = static_cast<int>(copied.size());
  std::printf("stopped after %d of %d messages\n", k, total);
  for (const std::string& output : kOutputs) ExpectQueueHolds(output, NumberedRange(0, k));
  ExpectQueueHolds(kInput, NumberedRange(k, total - k));

  RunKrqToEnd();
  ExpectAllCopied(total);
}

}  // namespace
}  // namespace reliability
