// crash_fixture.h -- the fixture of the crash tests: a fresh data
// directory with queue manager RELQM, the input queue REL.IN and three
// output queues, krq.ini for destructive copying to all three, and a
// random source whose seed is printed (KRQ_CRASH_SEED replays it).
//
// Short form (the default, as CI runs it): 20 kills per crash test.  Long
// form: KRQ_CRASH_KILLS=500 (any number).
#ifndef KRQ_TESTS_RELIABILITY_CRASH_FIXTURE_H
#define KRQ_TESTS_RELIABILITY_CRASH_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <random>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace reliability {

extern const char kQMgr[];
extern const char kInput[];
extern const std::vector<std::string> kOutputs;
// Liveness only: a run that hangs.  A whole run of 5,000 persistent
// messages on the database server, under the sanitizers and beside other
// tests, takes close to a minute, so the bound leaves it three.
constexpr int kRunTimeoutMs = 180000;

// A count from the environment, or fallback when unset or not positive.
int EnvCount(const char* name, int fallback);

// Chooses when to kill, so that the kills spread over the whole job
// whatever their number: a random delay in [0, window] ms, the window
// widened while the kills come too early to let the work progress and
// narrowed while they let too much happen between two kills.  Small
// delays land during start-up, connect and open; the others during the
// transfer.
class KillTimer {
 public:
  // total_work units (messages) to be spread over `kills` kills.
  KillTimer(int total_work, int kills);
  int NextDelayMs(std::mt19937* random);
  // Records how much work the last kill let through.
  void Record(int progressed);
  int mid_work_kills() const { return mid_work_kills_; }

 private:
  double target_per_kill_;
  double window_ms_ = 100;
  long total_progress_ = 0;
  int kills_ = 0;
  int mid_work_kills_ = 0;  // kills after some work of that run was done
};

using IniSettings = std::vector<std::pair<std::string, std::string>>;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The krq.ini settings SetUp writes, with extra ones appended.
  IniSettings KrqSettings(const IniSettings& extra = {}) const;

  // The number of kills to make: KRQ_CRASH_KILLS, default 20.
  int Kills() const { return EnvCount("KRQ_CRASH_KILLS", 20); }
  // A random delay in [0, max_ms] milliseconds.
  int RandomMs(int max_ms);
  std::mt19937* random() { return &random_; }
  // Starts krq -i krq.ini in the scratch folder.
  pid_t StartKrq();
  // Runs krq until it ends by itself (empty queue for its TimeOut) and
  // asserts exit status 0.
  void RunKrqToEnd();
  // Committed depth plus messages in open units of work of queue.
  int64_t Held(const std::string& queue);
  // Asserts that queue holds exactly expected, in order.
  void ExpectQueueHolds(const std::string& queue, const std::vector<Message>& expected);
  // Asserts that every output queue holds originals 0..total-1 in order
  // and the input queue nothing.
  void ExpectAllCopied(int total);

  ScratchDir scratch_;
  std::mt19937 random_;
};

}  // namespace reliability

#endif  // KRQ_TESTS_RELIABILITY_CRASH_FIXTURE_H
