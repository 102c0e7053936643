// triggered_run_test.cpp -- whole triggered runs: a put wakes the monitor,
// the monitor starts krq with the trigger message, krq reads the
// configuration the trigger data names, copies and ends on its TimeOut.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "trigger_fixture.h"

namespace trigger_test {
namespace {

// The log record of the normal end: nothing arrived within TimeOut.
int NoMessageWarnings(const std::string& log) {
  return LinesWith(log, "WARNING", "MQGet  CC=2 RC=2033 for APP.IN");
}

class TriggeredRunTest : public TriggeredKrqTest {
 protected:
  void SetUp() override {
    TriggeredKrqTest::SetUp();
    if (HasFatalFailure()) return;
    config_dir_ = dir() + "/config";
    monitor_dir_ = dir() + "/monitor";
    std::filesystem::create_directory(config_dir_);
    std::filesystem::create_directory(monitor_dir_);
    ini_ = config_dir_ + "/krq.ini";
    log_ = config_dir_ + "/triggered.log";
    DefineTriggeredInput("first", ini_);
  }

  // Every output queue holds exactly `bodies`, in order.
  void ExpectCopies(const std::vector<std::string>& bodies) {
    for (const std::string& queue : kOutputQs) {
      EXPECT_EQ(Bodies(queue), bodies) << queue;
    }
  }

  std::string config_dir_;
  std::string monitor_dir_;
  std::string ini_;
  std::string log_;
};

TEST_F(TriggeredRunTest, EachBatchOnAnEmptyQueueStartsOneRunThatCopiesIt) {
  WriteConfig(ini_, {log_, 1});
  StartMonitor(monitor_dir_);

  PutToInput({"one", "two", "three"});
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 1; })) << MonitorOutput();
  ExpectCopies({"one", "two", "three"});
  EXPECT_EQ(Depth(kInputQ), 0);
  std::string log = ReadFile(log_);
  EXPECT_EQ(CountOf(log, "KRQ is now starting."), 1) << log;
  EXPECT_EQ(NoMessageWarnings(log), 1) << log;
  EXPECT_EQ(CountOf(log, "Messages Read     : 3"), 1) << log;
  EXPECT_EQ(CountOf(log, "Messages Written  : 9"), 1) << log;

  // The first run has closed the queue: the next batch fires again.
  PutToInput({"four", "five"});
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 2; })) << MonitorOutput();
  ExpectCopies({"one", "two", "three", "four", "five"});
  EXPECT_EQ(Depth(kInputQ), 0);
  EXPECT_EQ(Depth(kInitQ), 0);
  log = ReadFile(log_);
  EXPECT_EQ(CountOf(log, "KRQ is now starting."), 2) << log;
  EXPECT_EQ(CountOf(log, "KRQ is now stopping."), 2) << log;
  EXPECT_EQ(NoMessageWarnings(log), 2) << log;
  EXPECT_EQ(CountOf(log, "Current Log file is " + log_), 2) << log;
  EXPECT_EQ(CountOf(log, "Messages Read     : 2"), 1) << log;
  // The working folder is the monitor's; nothing fell back to krq.log there.
  EXPECT_FALSE(std::filesystem::exists(monitor_dir_ + "/krq.log"));

  int status = StopMonitor();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(RunsStarted(), 2);
  EXPECT_EQ(CountOf(MonitorOutput(), "stopped by signal"), 1) << MonitorOutput();
}

TEST_F(TriggeredRunTest, SigtermLetsTheRunningKrqFinishBeforeTheMonitorEnds) {
  WriteConfig(ini_, {log_, 2});
  StartMonitor(monitor_dir_);
  PutToInput({"in flight"});
  ASSERT_TRUE(WaitFor([&] { return OpenForInput(kInputQ) == 1; })) << MonitorOutput();

  int status = StopMonitor();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // By the time the monitor has ended, its krq has ended normally.
  EXPECT_EQ(RunsEnded(), 1) << MonitorOutput();
  std::string log = ReadFile(log_);
  EXPECT_EQ(NoMessageWarnings(log), 1) << log;
  EXPECT_EQ(CountOf(log, "KRQ is now stopping."), 1) << log;
  ExpectCopies({"in flight"});
  EXPECT_EQ(OpenForInput(kInputQ), 0);
}

TEST_F(TriggeredRunTest, AKilledKrqDoesNotKeepTheQueueFromTriggeringAgain) {
  WriteConfig(ini_, {log_, 20});
  StartMonitor(monitor_dir_);
  PutToInput({"before the kill"});
  ASSERT_TRUE(WaitFor([&] { return OpenForInput(kInputQ) == 1 && Depth(kOutputQs.back()) == 1; }))
      << MonitorOutput();
  pid_t krq = LastStartedPid();
  ASSERT_GT(krq, 0) << MonitorOutput();
  kill(krq, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return CountOf(MonitorOutput(), "was killed by signal 9") == 1; }))
      << MonitorOutput();

  WriteConfig(ini_, {log_, 1});
  PutToInput({"after the kill"});
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 1; })) << MonitorOutput();
  EXPECT_EQ(RunsStarted(), 2);
  ExpectCopies({"before the kill", "after the kill"});
  EXPECT_EQ(Depth(kInputQ), 0);
}

}  // namespace
}  // namespace trigger_test
