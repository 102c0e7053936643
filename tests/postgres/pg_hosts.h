// pg_hosts.h -- several hosts sharing one queue manager on a private
// PostgreSQL server, for the tests that put it through faults: each host
// is a data directory of its own that has attached the queue manager, and
// every process reaches the server only over loopback TCP.  Producers put
// numbered persistent messages in batches to one input queue; krq
// instances copy it to three output queues; the check afterwards finds
// every committed message on each output exactly once.
#ifndef TESTS_POSTGRES_PG_HOSTS_H
#define TESTS_POSTGRES_PG_HOSTS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "pg_server.h"
#include "reliability_support.h"

namespace pghosts {

constexpr char kQMgr[] = "MHQM";
constexpr char kInput[] = "MH.IN";
inline const std::vector<std::string> kOutputs = {"MH.OUT1", "MH.OUT2", "MH.OUT3"};
constexpr int kRangeSize = 200;  // messages per producer run
constexpr int kBatch = 10;

// One simulated host: a folder with its own data directory.
struct Host {
  std::string dir;
  pid_t pid = -1;
  // The range the running (or last) producer run puts.
  int first = 0;
};

// One producer run: where its range starts, its log, and whether it ended
// with every batch committed.
struct ProducerRun {
  int first;
  std::string log;
  bool complete;
};

class SharedQMgrTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Creates the queue manager in the server at `uri` with its queues, in
  // the scratch folder's own data directory.  Fails the test when it cannot.
  void CreateQueueManager(const std::string& uri);
  // A new host that has attached the queue manager.
  Host* AddHost(const std::string& name);
  // A new host with a krq.ini that copies the input to every output,
  // destructively, ending after two idle seconds.
  Host* AddKrqHost(const std::string& name);
  // Makes the processes started from now on belong to `host`.
  void Use(const Host& host) const;
  // Makes the test's own MQI calls use the creating host's data directory.
  void UseCreator() const;

  // Starts a producer run of the next range on `host`.
  void StartProducer(Host* host);
  // Starts krq on `host`.
  void StartKrq(Host* host);
  // Records that the producer run of `host` ended, with every batch
  // committed or not.
  void Ended(Host* host, bool completed);
  // Starts krq on every host in `krqs` (killing any still running) and
  // waits for each to end normally with the input drained.
  void DrainWith(const std::vector<Host*>& krqs);
  // The check: the input is empty; every output holds the same messages,
  // each once and intact; a complete run is there entirely, any other as
  // whole batches from its start; of a run whose producer failed, every
  // batch it saw committed ("committed=N" in its log) and at most one more.
  void CheckExactlyOnce();

  PgServer server_;
  reliability::ScratchDir scratch_;
  std::string location_;
  std::deque<Host> hosts_;  // a deque: a Host* stays valid as hosts are added
  std::vector<ProducerRun> runs_;
  int next_first_ = 0;
};

}  // namespace pghosts

#endif  // TESTS_POSTGRES_PG_HOSTS_H
