// qmctl_fixture.h -- a fresh data directory per test and qmctl runs in it.
#ifndef QMCTL_TESTS_QMCTL_FIXTURE_H
#define QMCTL_TESTS_QMCTL_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_runner.h"

namespace qmctl_test {

// Generous bound for one qmctl run; only a hung run ever reaches it.
constexpr std::chrono::seconds kRunTimeout{60};

class QmctlTest : public ::testing::Test {
 protected:
  // Creates the temporary directory that holds the queue managers.
  void SetUp() override;
  // Removes it with everything in it.
  void TearDown() override;

  // Runs qmctl with `args` and `input` on standard input.
  ProcessResult Qmctl(const std::vector<std::string>& args, const std::string& input = "");
  // Runs qmctl and fails the test unless it exits 0 with nothing on
  // standard error; returns its standard output.
  std::string MustRun(const std::vector<std::string>& args, const std::string& input = "");
  // Starts qmctl in the background.
  std::unique_ptr<Process> StartQmctl(const std::vector<std::string>& args,
                                      const std::string& input = "", bool hold_input_open = false);

  // Waits (generously: 30 s) until `condition` holds; false if it never did.
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // `show QMGR QUEUE --json`, the queue's object.
  nlohmann::json ShowQueue(const std::string& qmgr, const std::string& queue);
  // The depth `show` reports for the queue.
  int64_t Depth(const std::string& qmgr, const std::string& queue);
  // Each line of a `get/browse --json` output parsed.
  static std::vector<nlohmann::json> JsonLines(const std::string& out);

  // The data directory (also usable as a scratch folder).
  const std::string& dir() const { return dir_; }
  std::vector<std::string> Env() const { return {"MQI_DATA=" + dir_}; }

 private:
  std::string dir_;
};

// Decodes standard base64 (with padding); written apart from qmctl's
// encoder so the two cannot share a mistake.
std::string DecodeBase64(const std::string& text);

// "a b" -> '"a b"' style quoting of a command line for failure messages.
std::string Describe(const std::vector<std::string>& args);

}  // namespace qmctl_test

#endif  // QMCTL_TESTS_QMCTL_FIXTURE_H
