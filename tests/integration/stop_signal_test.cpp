// stop_signal_test.cpp -- SIGTERM and SIGINT end a krq run cleanly: the
// unit of work in hand is finished, the stop and the statistics are logged,
// and the run's result says why it ended.
//
// The signal lands at a known point: krq has got a message and waits in
// its archive write (the archive is a FIFO whose buffer the body does not
// fit), between the get and the puts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "krq_fixture.h"

namespace krqtest {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;

constexpr int kPipeBytes = 4096;
constexpr size_t kBodyBytes = 3 * kPipeBytes;

class StopSignal : public KrqTest {
 protected:
  void TearDown() override {
    if (archive_ >= 0) ::close(archive_);
    archive_ = -1;
    KrqTest::TearDown();
  }

  // Starts krq with settings on three big messages and returns once it has
  // got the first and waits in the archive write.
  KrqChild StartHeldAfterTheFirstGet(Settings settings) {
    std::vector<Message> messages;
    for (int n = 1; n <= 3; n++) {
      Message message = Numbered(n);
      message.body.assign(kBodyBytes, static_cast<char>('a' + n));
      messages.push_back(message);
    }
    PutMessages("IN", messages);
    const std::string fifo = workDir_ + "/archive.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    settings.emplace_back("UseArchive", "Y");
    settings.emplace_back("ArchiveFile", "archive.fifo");
    settings.emplace_back("TimeOut", "30");
    KrqChild child = StartKrq(settings);
    archive_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(archive_, 0);
    EXPECT_GE(::fcntl(archive_, F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    int waiting = 0;
    for (int tries = 0; waiting == 0 && tries < 3000; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(::ioctl(archive_, FIONREAD, &waiting), 0);
    }
    EXPECT_GT(waiting, 0) << "krq never wrote the archive";
    return child;
  }

  // Reads the FIFO until krq closes it.
  void Drain() {
    ASSERT_EQ(::fcntl(archive_, F_SETFL, 0), 0);
    char chunk[kPipeBytes];
    while (::read(archive_, chunk, sizeof chunk) > 0) {
    }
  }

  int archive_ = -1;
};

// The message in hand is copied and committed, the rest stay on the input
// queue, and the run ends with its own record, the statistics and the stop
// record, exit status 0.  A batch in hand is committed first.
TEST_F(StopSignal, FinishesTheUnitOfWorkThenLogsTheStop) {
  struct Case {
    const char* what;
    int signal;
    Settings settings;
    Lines records;  // in this order, up to the statistics
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, {}, {"INFO    SIGTERM received - time to go."}},
      {"SIGINT", SIGINT, {}, {"INFO    SIGINT received - time to go."}},
      {"SIGTERM in a batch",
       SIGTERM,
       {{"MessagesPerCommit", "10"}},
       {"INFO    SIGTERM received - time to go.",
        "INFO    Batch of 1 message committed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    KrqChild child = StartHeldAfterTheFirstGet(c.settings);
    if (HasFailure()) return;
    ASSERT_EQ(::kill(child.pid, c.signal), 0);
    Drain();
    KrqRun run = WaitKrq(child);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Depth("IN"), 2);
    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      const std::vector<Found> copies = Browse(queue);
      ASSERT_EQ(copies.size(), 1u) << queue;
      EXPECT_EQ(copies[0].body, std::string(kBodyBytes, 'b'));
    }
    const Lines log = FromConnect(run.log);
    Lines tail;
    bool from = false;
    for (const std::string& line : log) {
      if (line.find("received - time to go.") != std::string::npos) from = true;
      if (line.find("MQClose") != std::string::npos) from = false;
      if (from) tail.push_back(line);
    }
    EXPECT_EQ(tail, c.records);
    EXPECT_THAT(run.log, IsSupersetOf(Statistics(1, 3)));
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "INFO    KRQ is now stopping.");
  }
}

// While krq waits for messages, the signal ends the wait: with progress
// records the wait is cut in slices, so even a TimeOut of 0 (no limit)
// ends at the next slice.  Nothing was read.
TEST_F(StopSignal, EndsAWaitCutInSlices) {
  KrqChild child = StartKrq({{"TimeOut", "0"}, {"StatisticsInterval", "1"}});
  bool waiting = false;
  for (int tries = 0; !waiting && tries < 3000; tries++) {
    for (const std::string& line : CurrentLog()) {
      if (line.find("MQOpen CC=0 RC=0 for OUT3") != std::string::npos) {
        waiting = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  KrqRun run = WaitKrq(child);

  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.log, Contains("INFO    SIGTERM received - time to go."));
  EXPECT_THAT(run.log, IsSupersetOf(Statistics(0, 0)));
  EXPECT_EQ(run.log.back(), "INFO    KRQ is now stopping.");
}

}  // namespace
}  // namespace krqtest
