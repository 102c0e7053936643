// multi_host_test.cpp -- several hosts sharing one queue manager on
// PostgreSQL: each host is a data directory of its own that has attached
// the queue manager, and every process reaches the server only over
// loopback TCP.  Four producers put numbered persistent messages in
// batches; three krq instances copy the one input queue to three output
// queues.  Producers and krq instances are killed with SIGKILL at random
// moments and started again, and the server is restarted once ("fast")
// in the middle.  Afterwards every committed message is on each output
// queue exactly once by MsgId, body intact, and the input queue is empty.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pg_hosts.h"

namespace {

using namespace pghosts;

constexpr int kProducers = 4;
constexpr int kKrqs = 3;

class MultiHostTest : public SharedQMgrTest {
 protected:
  void SetUp() override {
    if (!server_.Start()) GTEST_SKIP() << "no PostgreSQL server: " << server_.error();
    CreateQueueManager(server_.uri());
  }
};

TEST_F(MultiHostTest, KillsAndAServerRestartLoseAndDoubleNothing) {
  std::vector<Host*> producers, krqs;
  for (int i = 0; i < kProducers; ++i) producers.push_back(AddHost("producer" + std::to_string(i)));
  for (int i = 0; i < kKrqs; ++i) krqs.push_back(AddKrqHost("krq" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* given = std::getenv("KRQ_CRASH_SEED"))
    seed = static_cast<unsigned>(std::atoi(given));
  std::printf("KRQ_CRASH_SEED=%u\n", seed);
  std::mt19937 random(seed);

  // Each producer host makes three runs; krq hosts keep an instance going.
  constexpr int kRunsPerProducer = 3;
  std::map<Host*, int> runs_started;
  for (Host* host : producers) {
    StartProducer(host);
    runs_started[host] = 1;
  }
  for (Host* host : krqs) StartKrq(host);
  int kills = 0;
  bool restarted = false;
  int rounds = 0;
  while (true) {
    reliability::SleepMs(std::uniform_int_distribution<int>(150, 400)(random));
    ++rounds;
    // Reap what ended; start the next run.
    bool producing = false;
    for (Host* host : producers) {
      if (host->pid > 0) {
        int status = 0;
        if (::waitpid(host->pid, &status, WNOHANG) == host->pid) {
          Ended(host, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
          reliability::KillAndReap(host->pid);
          host->pid = -1;
          ++kills;
        }
      }
      if (host->pid <= 0 && runs_started[host] < kRunsPerProducer) {
        StartProducer(host);
        ++runs_started[host];
      }
      producing = producing || host->pid > 0;
    }
    for (Host* host : krqs) {
      if (host->pid > 0 && std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        reliability::KillAndReap(host->pid);
        host->pid = -1;
        ++kills;
      }
      if (host->pid <= 0) StartKrq(host);
    }
    if (!restarted && rounds == 6) {
      ASSERT_TRUE(server_.Restart("fast")) << server_.error();
      restarted = true;
    }
    if (!producing) break;
  }
  // No more kills: every krq runs until the input stays empty.
  DrainWith(krqs);
  std::printf("kills: %d, producer runs: %zu\n", kills, runs_.size());
  CheckExactlyOnce();
}

}  // namespace
