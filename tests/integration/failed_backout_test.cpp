// failed_backout_test.cpp -- a run whose back-out fails never commits the
// half-done unit of work, whenever the fault clears.
//
// The fault is real: another process holds the queue manager's database
// write lock, so every write of krq waits out the store's busy timeout
// (shortened for the test) and fails with 2102.  The lock is taken while
// krq holds a message got under syncpoint: the archive is a FIFO with a
// small pipe buffer and the body is larger, so krq waits in the archive
// write, between its get and its puts, until the test drains the FIFO.
// The puts and the back-out then fail; the test releases the lock at a
// chosen record of the log.  Afterwards the message must be back on the
// input queue, since no put ever worked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "krq_fixture.h"
#include "support/store_kind.h"

namespace krqtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPipeBytes = 4096;
constexpr size_t kBodyBytes = 3 * kPipeBytes;

class FailedBackOut : public KrqTest {
 protected:
  void SetUp() override {
    ::setenv("MQI_SQLITE_BUSY_TIMEOUT_MS", "300", 1);
    KrqTest::SetUp();
    SKIP_UNLESS_STORE("sqlite",
                      "the fault is a lock on the SQLite store's database");
  }
  void TearDown() override {
    if (archive_ >= 0) ::close(archive_);
    ReleaseWriteLock();
    if (krq_.pid > 0) WaitKrq(krq_);  // ends within its deadline
    KrqTest::TearDown();
    ::unsetenv("MQI_SQLITE_BUSY_TIMEOUT_MS");
  }

  // Starts krq on one big message and returns once krq has got it and
  // waits in the archive write with the database's write lock taken.
  void StartWithTheLockTakenAfterTheGet() {
    Message message;
    message.body.assign(kBodyBytes, 'x');
    message.msgId = "BIG";
    PutMessages("IN", {message});
    const std::string fifo = workDir_ + "/archive.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    krq_ = StartKrq({{"UseArchive", "Y"}, {"ArchiveFile", "archive.fifo"}});
    archive_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(archive_, 0);
    ASSERT_GE(::fcntl(archive_, F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    // Bytes in the FIFO: krq got the message and is writing its body,
    // which cannot fit, so it waits until the FIFO is drained.
    int waiting = 0;
    for (int tries = 0; waiting == 0 && tries < 3000; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(::ioctl(archive_, FIONREAD, &waiting), 0);
    }
    ASSERT_GT(waiting, 0) << "krq never wrote the archive";
    HoldWriteLock();
    ASSERT_EQ(::fcntl(archive_, F_SETFL, 0), 0);
    std::string drained;
    char chunk[kPipeBytes];
    for (ssize_t n; (n = ::read(archive_, chunk, sizeof chunk)) > 0;) {
      drained.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(drained.size(), kBodyBytes + 1);
  }

  // Waits until a log record contains text; false after 30 s.
  bool WaitForRecord(const std::string& text) {
    for (int tries = 0; tries < 3000; tries++) {
      for (const std::string& line : CurrentLog()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The message is on the input queue, backed out once, and on no output.
  void ExpectBackOnTheInputOnly() {
    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      EXPECT_EQ(Browse(queue).size(), 0u) << queue;
    }
    const std::vector<Found> left = Browse("IN");
    ASSERT_EQ(left.size(), 1u) << "the message left the input queue";
    EXPECT_EQ(left[0].body.size(), kBodyBytes);
    EXPECT_EQ(left[0].md.BackoutCount, 1);
  }

  int archive_ = -1;
  KrqChild krq_;
};

// The lock goes away just after the back-out failed: the retry backs the
// message out and the run ends normally.  (Without the retry the disconnect
// committed the get, and the message was lost.)
TEST_F(FailedBackOut, RetriedBackOutWorksOnceTheLockIsGone) {
  StartWithTheLockTakenAfterTheGet();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitForRecord("MQBack CC=2 RC=2102"));
  ReleaseWriteLock();
  KrqRun run = WaitKrq(krq_);
  krq_ = KrqChild{};

  ExpectBackOnTheInputOnly();
  EXPECT_THAT(run.log, Contains("ERROR   MQPut  CC=2 RC=2102 for OUT1"));
  EXPECT_THAT(run.log, Contains("ERROR   MQBack CC=2 RC=2102"));
  EXPECT_THAT(run.log,
              Contains("WARNING Retrying the back-out for up to 5 seconds."));
  EXPECT_THAT(run.log,
              Contains(HasSubstr("INFO    MQBack CC=0 RC=0 on retry ")));
  EXPECT_THAT(run.log,
              Contains("INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1"));
  EXPECT_EQ(run.status, 0);
}

// The lock outlasts the retries and goes away at the first close: krq ends
// without the disconnect, which would have committed the get now that the
// lock is gone, and the queue manager backs the message out.
TEST_F(FailedBackOut, BackOutThatNeverWorksEndsWithoutDisconnect) {
  StartWithTheLockTakenAfterTheGet();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitForRecord("MQClose"));
  ReleaseWriteLock();
  KrqRun run = WaitKrq(krq_);
  krq_ = KrqChild{};

  ExpectBackOnTheInputOnly();
  EXPECT_THAT(run.log,
              Contains(HasSubstr("ERROR   Back-out failed (last MQBack "
                                 "CC=2 RC=2102 after ")));
  EXPECT_THAT(run.log, Contains(HasSubstr("ERROR   MQDisc skipped on QM1: ")));
  EXPECT_THAT(run.log, Not(Contains(HasSubstr("MQDisc  CC="))));
  EXPECT_EQ(run.log.back(), "INFO    KRQ is now stopping.");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace krqtest
