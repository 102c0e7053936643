// trigger_fixture.cpp -- a triggered input queue, the real trigger monitor
// and the real krq, inside one temporary folder per test.
#include "trigger_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "mqi_admin.h"
#include "mqi_session.h"
#include "support/temp_dir.h"

namespace trigger_test {

namespace {

constexpr std::chrono::milliseconds kPoll(50);
// Bounds one qmctl command run to its end; the monitor, which keeps running, is a ChildProcess
// instead.
constexpr std::chrono::milliseconds kCommandLimit(30000);

// The queue's row from the admin interface; a default row (depth 0, not
// open) when the queue cannot be shown, after recording a failure.
mqadmin::QueueInfo ShowQueue(const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues(kQMgr, queue, &info);
  EXPECT_TRUE(status.ok()) << status.detail;
  if (!status.ok() || info.size() != 1) return mqadmin::QueueInfo();
  return info[0];
}

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a zero limit.
// The limit does not interrupt a condition that is itself slow.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  // Matches do not overlap: "aa" in "aaa" is found at 0, the search resumes at 2, and the count is
  // 1. `needle` must not be empty, because its length is what moves the search forward.
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

int LinesWith(const std::string& text, const std::string& first, const std::string& second) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(first);
    // The search for `second` starts where `first` ends, so they cannot share characters: "ab"
    // then "bc" does not match "abc". A line counts once however often the pair occurs.
    if (at != std::string::npos && line.find(second, at + first.size()) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

void TriggeredKrqTest::SetUp() {
  // A failed ASSERT leaves only this method, so derived fixtures check HasFatalFailure() before
  // they go on.
  ASSERT_TRUE(AdoptOrphans());
  dir_ = testsupport::MakeTempDir("krq-trigger-");
  ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
  monitor_output_ = dir_ + "/monitor.out";
  std::string data = dir_ + "/qmdata";
  // Set before the first qmctl command, because the queue manager must be created inside this
  // test's folder.
  ASSERT_EQ(setenv("MQI_DATA", data.c_str(), 1), 0);

  Qmctl({"create", kQMgr});
  for (const std::string& queue : kOutputQs) Qmctl({"define", kQMgr, queue});
  Qmctl({"define", kQMgr, kInitQ});
  Qmctl({"define-process", kQMgr, kProcess, "--appl-id", KRQ_EXECUTABLE});
}

void TriggeredKrqTest::TearDown() {
  // The processes go first, since they may still be using files in the folder; the output is then
  // read before the folder holding it is removed.
  if (monitor_) monitor_->KillAll();
  monitor_.reset();
  if (HasFailure()) std::cerr << "monitor output:\n" << MonitorOutput();
  unsetenv("MQI_DATA");
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void TriggeredKrqTest::Qmctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QMCTL_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output = dir_ + "/qmctl.out";
  // Keeps the failure message below from showing an earlier command's output.
  std::filesystem::remove(output);
  int status = RunToEnd(argv, output, dir_, kCommandLimit);
  std::string command;
  for (const std::string& arg : args) command += " " + arg;
  EXPECT_EQ(status, 0) << "qmctl" << command << "\n" << ReadFile(output);
}

void TriggeredKrqTest::DefineTriggeredInput(const std::string& type,
                                            const std::string& trigger_data) {
  // The initiation queue and process come from SetUp. The trigger data is only text here, so the
  // configuration file may be written later.
  Qmctl({"define", kQMgr, kInputQ, "--trigger", "--trigger-type", type, "--initq", kInitQ,
         "--process", kProcess, "--trigger-data", trigger_data});
}

void TriggeredKrqTest::WriteConfig(const std::string& path, const KrqConfig& config) {
  // Truncating lets a test rewrite the file between runs, for example with a shorter TimeOut.
  std::ofstream out(path, std::ios::trunc);
  out << "; written by the trigger tests\n"
      << "LogFile=" << config.log_file << "\n"
      << "TimeOut=" << config.timeout_seconds << "\n"
      << "DestructiveGet=Y\n"
      << "QMgrName=" << kQMgr << "\n"
      << "InputQName=" << kInputQ << "\n"
      << "OutputQCount=" << kOutputQs.size() << "\n";
  for (size_t i = 0; i < kOutputQs.size(); ++i) {
    // Keys count from 1: index 0 gives OutputQName01 and index 2 gives OutputQName03. The fixed 0
    // suits at most nine queues.
    out << "OutputQName0" << (i + 1) << "=" << kOutputQs[i] << "\n";
  }
  // Closing flushes, so the check below also catches a write error that appears only then.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

void TriggeredKrqTest::PutToInput(const std::vector<std::string>& bodies) {
  std::vector<std::string> args = {"put", kQMgr, kInputQ};
  for (const std::string& body : bodies) {
    args.push_back("--text");
    args.push_back(body);
  }
  Qmctl(args);
}

void TriggeredKrqTest::StartMonitor(const std::string& working_dir) {
  // StopMonitor leaves `monitor_` set, so a test cannot start a second one even after stopping the
  // first.
  ASSERT_FALSE(monitor_) << "one monitor per test";
  monitor_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{QMCTL_EXECUTABLE, "trigger-monitor", kQMgr, kInitQ}, monitor_output_,
      working_dir);
  ASSERT_TRUE(monitor_->started()) << std::strerror(monitor_->start_error());
  // A started process may not be listening yet; the open initiation queue shows that it is.
  ASSERT_TRUE(WaitFor([&] { return OpenForInput(kInitQ) == 1; }))
      << "the monitor never opened " << kInitQ;
}

int TriggeredKrqTest::StopMonitor() {
  if (!monitor_) return -1;
  monitor_->Signal(SIGTERM);
  int status = 0;
  // The limit must also cover a krq still running, which the monitor lets finish first. After a
  // timeout, TearDown kills what is left.
  if (!monitor_->Wait(kGenerousWait, &status)) return -1;
  return status;
}

std::string TriggeredKrqTest::MonitorOutput() const { return ReadFile(monitor_output_); }

int TriggeredKrqTest::RunsStarted() const {
  // This relies on the exact wording of qmctl's messages, and KRQ_EXECUTABLE must be a string
  // literal to join with its neighbours.
  return CountOf(MonitorOutput(), "qmctl: started " KRQ_EXECUTABLE " (pid ");
}

int TriggeredKrqTest::RunsEnded() const {
  // A run that was killed or ended with another status is not counted: after one killed and one
  // normal run, RunsStarted() is 2 and this is 1.
  return CountOf(MonitorOutput(), ") exited with status 0");
}

pid_t TriggeredKrqTest::LastStartedPid() const {
  std::string output = MonitorOutput();
  const std::string marker = "qmctl: started " KRQ_EXECUTABLE " (pid ";
  size_t at = output.rfind(marker);
  if (at == std::string::npos) return -1;
  // atoi stops at the first character after the digits, so the rest of the output does not matter.
  return static_cast<pid_t>(std::atoi(output.c_str() + at + marker.size()));
}

int64_t TriggeredKrqTest::Depth(const std::string& queue) const { return ShowQueue(queue).depth; }

int32_t TriggeredKrqTest::OpenForInput(const std::string& queue) const {
  return ShowQueue(queue).open_input;
}

std::vector<std::string> TriggeredKrqTest::Bodies(const std::string& queue) const {
  // Each call makes its own connection, which the destructor ends. Browsing leaves the messages in
  // place, so tests can check the same queue again as it grows.
  MqiSession session;
  std::vector<std::string> bodies;
  MQLONG reason = session.Connect(kQMgr);
  if (reason == MQRC_NONE) reason = session.BrowseAll(queue, &bodies);
  EXPECT_EQ(reason, MQRC_NONE) << "browsing " << queue;
  return bodies;
}

}  // namespace trigger_test
