// trigger_fixture.h -- a queue manager with a triggered input queue, the
// real trigger monitor (qmctl trigger-monitor) and the real krq it starts,
// all inside one temporary folder per test.
#ifndef TESTS_TRIGGER_TRIGGER_FIXTURE_H
#define TESTS_TRIGGER_TRIGGER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/files.h"

namespace trigger_test {

inline constexpr const char* kQMgr = "TRIG.QM";
inline constexpr const char* kInputQ = "APP.IN";
inline constexpr const char* kInitQ = "APP.INITQ";
inline constexpr const char* kProcess = "KRQ.PROCESS";
inline const std::vector<std::string> kOutputQs = {"APP.COPY.A", "APP.COPY.B", "APP.COPY.C"};

// How long any awaited condition may take before the test gives up.  Far
// longer than it ever needs: it only bounds a test that would hang.
inline constexpr std::chrono::milliseconds kGenerousWait(20000);

// Polls `condition` every 50 ms until it holds (true) or `limit` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = kGenerousWait);

// The whole content of a file, empty when it cannot be read.
using testsupport::ReadFile;
// How often `needle` occurs in `text`.
int CountOf(const std::string& text, const std::string& needle);
// How many lines of `text` hold both `first` and, after it, `second`.
int LinesWith(const std::string& text, const std::string& first, const std::string& second);

// What one KRQ configuration file says.
struct KrqConfig {
  std::string log_file;  // absolute
  int timeout_seconds = 1;
};

class TriggeredKrqTest : public ::testing::Test {
 protected:
  // Makes the folder, points MQI_DATA into it, creates the queue manager,
  // the output queues, the initiation queue and the process whose appl id
  // is the built krq.
  void SetUp() override;
  // Kills and reaps the monitor and every krq it started, then removes the
  // folder.
  void TearDown() override;

  const std::string& dir() const { return dir_; }

  // Runs qmctl with `args` to its end and expects exit status 0.
  void Qmctl(const std::vector<std::string>& args);
  // Defines the input queue triggered with `type` ("first" or "every").
  void DefineTriggeredInput(const std::string& type, const std::string& trigger_data);
  // Writes a configuration at `path` that copies the input queue to the
  // three output queues.
  void WriteConfig(const std::string& path, const KrqConfig& config);
  // Puts each of `bodies` to the input queue in one qmctl run.
  void PutToInput(const std::vector<std::string>& bodies);

  // Starts `qmctl trigger-monitor QMGR INITQ` in `working_dir` and waits
  // until it has the initiation queue open.
  void StartMonitor(const std::string& working_dir);
  // Sends SIGTERM to the monitor and waits for it; returns its wait status
  // (-1 when it did not end in time).
  int StopMonitor();
  // Everything the monitor (and what it started) wrote so far.
  std::string MonitorOutput() const;
  // Programs the monitor started, and those it saw end with status 0.
  int RunsStarted() const;
  int RunsEnded() const;
  // The pid of the most recent program the monitor started, else -1.
  pid_t LastStartedPid() const;

  // Queue state through the admin interface.
  int64_t Depth(const std::string& queue) const;
  int32_t OpenForInput(const std::string& queue) const;
  // The bodies on `queue`, in order, read by browsing through the MQI.
  std::vector<std::string> Bodies(const std::string& queue) const;

 private:
  std::string dir_;
  std::string monitor_output_;
  std::unique_ptr<ChildProcess> monitor_;
};

}  // namespace trigger_test

#endif  // TESTS_TRIGGER_TRIGGER_FIXTURE_H
