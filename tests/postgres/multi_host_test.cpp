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
#include <set>
#include <string>
#include <vector>

#include "mqi_admin.h"
#include "pg_server.h"
#include "reliability_support.h"

namespace {

using reliability::Message;

constexpr char kQMgr[] = "MHQM";
constexpr char kInput[] = "MH.IN";
const std::vector<std::string> kOutputs = {"MH.OUT1", "MH.OUT2", "MH.OUT3"};
constexpr int kProducers = 4;
constexpr int kKrqs = 3;
constexpr int kRangeSize = 200;  // messages per producer run
constexpr int kBatch = 10;

// One simulated host: a folder with its own data directory.
struct Host {
  std::string dir;
  pid_t pid = -1;
  // The range the running (or last) producer run puts.
  int first = 0;
};

class MultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Start()) GTEST_SKIP() << "no PostgreSQL server: " << server_.error();
    ::setenv("MQI_DATA", (scratch_.path() + "/mqi").c_str(), 1);
    ASSERT_TRUE(mqadmin::CreateQueueManager(kQMgr, 1208, true, server_.uri()).ok());
    mqadmin::QueueAttributes deep;
    deep.max_depth = 1000000;
    for (const std::string& queue : Queues())
      ASSERT_TRUE(mqadmin::DefineQueue(kQMgr, queue, deep).ok());
    mqadmin::QMgrInfo info;
    ASSERT_TRUE(mqadmin::GetQueueManager(kQMgr, &info).ok());
    location_ = info.store.substr(info.store.find(' ') + 1);
  }
  void TearDown() override {
    for (Host& host : hosts_)
      if (host.pid > 0) reliability::KillAndReap(host.pid);
    server_.Stop();
  }

  std::vector<std::string> Queues() const {
    std::vector<std::string> queues = kOutputs;
    queues.insert(queues.begin(), kInput);
    return queues;
  }
  // A new host that has attached the queue manager.
  Host* AddHost(const std::string& name) {
    Host host;
    host.dir = scratch_.path() + "/" + name;
    std::string mkdir = "mkdir -p '" + host.dir + "'";
    EXPECT_EQ(std::system(mkdir.c_str()), 0);
    Use(host);
    auto status = mqadmin::AttachQueueManager(kQMgr, location_, true);
    EXPECT_TRUE(status.ok()) << status.detail;
    hosts_.push_back(host);
    return &hosts_.back();
  }
  // Makes the processes started from now on belong to `host`.
  void Use(const Host& host) { ::setenv("MQI_DATA", (host.dir + "/mqi").c_str(), 1); }

  void StartProducer(Host* host) {
    host->first = next_first_;
    next_first_ += kRangeSize;
    Use(*host);
    host->pid = reliability::Spawn({PRODUCER_EXECUTABLE, kQMgr, kInput, std::to_string(host->first),
                                    std::to_string(kRangeSize), std::to_string(kBatch)},
                                   host->dir, "producer.out");
    runs_.push_back({host->first, false});
  }
  void StartKrq(Host* host) {
    Use(*host);
    host->pid = reliability::Spawn({KRQ_EXECUTABLE, "-i", "krq.ini"}, host->dir, "krq.out");
  }
  // Marks the run of `host` that started at its `first` as complete.
  void Completed(const Host& host) {
    for (auto& run : runs_)
      if (run.first == host.first) run.complete = true;
  }

  struct Run {
    int first;
    bool complete;
  };

  PgServer server_;
  reliability::ScratchDir scratch_;
  std::string location_;
  std::vector<Host> hosts_;
  std::vector<Run> runs_;
  int next_first_ = 0;
};

TEST_F(MultiHostTest, KillsAndAServerRestartLoseAndDoubleNothing) {
  hosts_.reserve(kProducers + kKrqs);
  std::vector<Host*> producers, krqs;
  for (int i = 0; i < kProducers; ++i) producers.push_back(AddHost("producer" + std::to_string(i)));
  for (int i = 0; i < kKrqs; ++i) {
    Host* host = AddHost("krq" + std::to_string(i));
    krqs.push_back(host);
    ASSERT_TRUE(reliability::WriteIni(host->dir, {{"QMgrName", kQMgr},
                                                  {"InputQName", kInput},
                                                  {"DestructiveGet", "Y"},
                                                  {"PerformLogging", "N"},
                                                  {"TimeOut", "2"},
                                                  {"OutputQCount", "3"},
                                                  {"OutputQName01", kOutputs[0]},
                                                  {"OutputQName02", kOutputs[1]},
                                                  {"OutputQName03", kOutputs[2]}}));
  }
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
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) Completed(*host);
          host->pid = -1;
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
  for (Host* host : krqs) {
    if (host->pid > 0) reliability::KillAndReap(host->pid);
    StartKrq(host);
  }
  for (Host* host : krqs) {
    EXPECT_EQ(reliability::WaitFor(host->pid, 120000), 0) << "krq did not end normally";
    host->pid = -1;
  }
  std::printf("kills: %d, producer runs: %zu\n", kills, runs_.size());

  ::setenv("MQI_DATA", (scratch_.path() + "/mqi").c_str(), 1);
  std::string error;
  EXPECT_TRUE(reliability::BrowseAll(kQMgr, kInput, &error).empty());
  EXPECT_EQ(error, "");
  std::set<int> first_output;
  for (size_t q = 0; q < kOutputs.size(); ++q) {
    std::vector<Message> found = reliability::BrowseAll(kQMgr, kOutputs[q], &error);
    ASSERT_EQ(error, "");
    std::set<int> numbers;
    for (const Message& message : found) {
      int n = std::atoi(message.msg_id.c_str() + 4);
      ASSERT_EQ(message, reliability::Numbered(n)) << "damaged message " << n;
      EXPECT_TRUE(numbers.insert(n).second) << "message " << n << " twice on " << kOutputs[q];
    }
    if (q == 0) first_output = numbers;
    EXPECT_EQ(numbers, first_output) << kOutputs[q] << " differs from " << kOutputs[0];
  }
  // A complete run is there entirely; a killed one as whole batches from
  // its start (the producer commits them in order).
  for (const Run& run : runs_) {
    int present = 0;
    for (int n = run.first; n < run.first + kRangeSize; ++n) present += first_output.count(n);
    for (int n = run.first; n < run.first + present; ++n)
      EXPECT_EQ(first_output.count(n), 1u) << "gap before message " << n;
    if (run.complete) {
      EXPECT_EQ(present, kRangeSize) << "run from " << run.first;
    } else {
      EXPECT_EQ(present % kBatch, 0) << "part of a batch of the run from " << run.first;
    }
  }
}

}  // namespace
