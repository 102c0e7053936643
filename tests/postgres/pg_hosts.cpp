// pg_hosts.cpp -- see pg_hosts.h.
#include "pg_hosts.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "mqi_admin.h"

namespace pghosts {

using reliability::Message;

namespace {

// The messages the producer whose log is `log` saw committed: its last
// "committed=N", or -1 when it wrote none (it was killed, or completed).
int Acknowledged(const std::string& log) {
  std::string text = reliability::ReadFile(log);
  // Searching from the end picks the newest count when the log holds several; the 10 added below
  // is the length of "committed=", and atoi stops at the first character after the digits.
  size_t at = text.rfind("committed=");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 10);
}

}  // namespace

void SharedQMgrTest::TearDown() {
  // Clients are killed before their server is stopped. This also runs after a skipped SetUp, when
  // there are no hosts and Stop has no folder to act on.
  for (Host& host : hosts_)
    if (host.pid > 0) reliability::KillAndReap(host.pid);
  server_.Stop();
}

void SharedQMgrTest::CreateQueueManager(const std::string& uri) {
  UseCreator();
  auto made = mqadmin::CreateQueueManager(kQMgr, 1208, true, uri);
  ASSERT_TRUE(made.ok()) << made.detail;
  // Far deeper than the test needs, so that no put is refused for a full queue: twelve producer
  // runs of 200 make 2400 messages.
  mqadmin::QueueAttributes deep;
  deep.max_depth = 1000000;
  std::vector<std::string> queues = kOutputs;
  queues.insert(queues.begin(), kInput);
  for (const std::string& queue : queues)
    ASSERT_TRUE(mqadmin::DefineQueue(kQMgr, queue, deep).ok());
  mqadmin::QMgrInfo info;
  ASSERT_TRUE(mqadmin::GetQueueManager(kQMgr, &info).ok());
  // The store reads as a kind, a space and then the location; what follows the first space is what
  // AddHost attaches to.
  location_ = info.store.substr(info.store.find(' ') + 1);
}

Host* SharedQMgrTest::AddHost(const std::string& name) {
  Host host;
  host.dir = scratch_.path() + "/" + name;
  std::string mkdir = "mkdir -p '" + host.dir + "'";
  EXPECT_EQ(std::system(mkdir.c_str()), 0);
  // The attach below runs in the test process itself, so MQI_DATA has to name this host's
  // directory first.
  Use(host);
  auto status = mqadmin::AttachQueueManager(kQMgr, location_, true);
  EXPECT_TRUE(status.ok()) << status.detail;
  hosts_.push_back(host);
  return &hosts_.back();
}

Host* SharedQMgrTest::AddKrqHost(const std::string& name) {
  Host* host = AddHost(name);
  // DestructiveGet is what empties the input, as CheckExactlyOnce demands. OutputQCount has to
  // match the number of OutputQName entries, and those the size of kOutputs.
  EXPECT_TRUE(reliability::WriteIni(host->dir, {{"QMgrName", kQMgr},
                                                {"InputQName", kInput},
                                                {"DestructiveGet", "Y"},
                                                {"PerformLogging", "N"},
                                                {"TimeOut", "2"},
                                                {"OutputQCount", "3"},
                                                {"OutputQName01", kOutputs[0]},
                                                {"OutputQName02", kOutputs[1]},
                                                {"OutputQName03", kOutputs[2]}}));
  return host;
}

// The variable belongs to the whole test process: the last call of Use or UseCreator holds until
// the next one.
void SharedQMgrTest::Use(const Host& host) const {
  ::setenv("MQI_DATA", (host.dir + "/mqi").c_str(), 1);
}

void SharedQMgrTest::UseCreator() const {
  ::setenv("MQI_DATA", (scratch_.path() + "/mqi").c_str(), 1);
}

void SharedQMgrTest::StartProducer(Host* host) {
  // Every run gets fresh numbers, even after a killed one: 0 to 199, then 200 to 399. A message
  // number therefore identifies its run, and the log named after it is not shared with another
  // run.
  host->first = next_first_;
  next_first_ += kRangeSize;
  Use(*host);
  std::string log = "producer-" + std::to_string(host->first) + ".out";
  host->pid = reliability::Spawn({PRODUCER_EXECUTABLE, kQMgr, kInput, std::to_string(host->first),
                                  std::to_string(kRangeSize), std::to_string(kBatch)},
                                 host->dir, log);
  // The run counts as incomplete until Ended says otherwise, so a killed producer needs no further
  // record.
  runs_.push_back({host->first, host->dir + "/" + log, false});
}

void SharedQMgrTest::StartKrq(Host* host) {
  Use(*host);
  host->pid = reliability::Spawn({KRQ_EXECUTABLE, "-i", "krq.ini"}, host->dir, "krq.out");
}

// Finds the run by the host's current range, so call it before StartProducer gives the host a new
// one.
void SharedQMgrTest::Ended(Host* host, bool completed) {
  if (completed)
    for (ProducerRun& run : runs_)
      if (run.first == host->first) run.complete = true;
  host->pid = -1;
}

void SharedQMgrTest::DrainWith(const std::vector<Host*>& krqs) {
  // All instances are started before any is waited for, so they drain the shared input together.
  for (Host* host : krqs) {
    if (host->pid > 0) reliability::KillAndReap(host->pid);
    StartKrq(host);
  }
  for (Host* host : krqs) {
    EXPECT_EQ(reliability::WaitFor(host->pid, 120000), 0)
        << "krq did not end normally: " << reliability::ReadFile(host->dir + "/krq.out");
    host->pid = -1;
  }
}

void SharedQMgrTest::CheckExactlyOnce() {
  UseCreator();
  std::string error;
  // An empty list proves an empty queue only together with the empty error checked next.
  EXPECT_TRUE(reliability::BrowseAll(kQMgr, kInput, &error).empty());
  EXPECT_EQ(error, "");
  std::set<int> first_output;
  for (size_t q = 0; q < kOutputs.size(); ++q) {
    std::vector<Message> found = reliability::BrowseAll(kQMgr, kOutputs[q], &error);
    ASSERT_EQ(error, "");
    std::set<int> numbers;
    for (const Message& message : found) {
      // The number starts at the fifth character of the MsgId; the whole message is then compared
      // with the one expected for that number.
      int n = std::atoi(message.msg_id.c_str() + 4);
      ASSERT_EQ(message, reliability::Numbered(n)) << "damaged message " << n;
      EXPECT_TRUE(numbers.insert(n).second) << "message " << n << " twice on " << kOutputs[q];
    }
    // The first output becomes the reference for the others, and for the checks of the runs below.
    if (q == 0) first_output = numbers;
    EXPECT_EQ(numbers, first_output) << kOutputs[q] << " differs from " << kOutputs[0];
  }
  // The producer commits its batches in order, so what is there of a run
  // is whole batches from its start: every one acknowledged, and perhaps
  // the one whose MQCMIT never came back.
  for (const ProducerRun& run : runs_) {
    // Counts the run's messages, then requires that many from its start. With 30 present in the
    // run from 200, 200 to 229 must be there; a stray 235 in place of 229 shows as a gap.
    int present = 0;
    for (int n = run.first; n < run.first + kRangeSize; ++n) present += first_output.count(n);
    for (int n = run.first; n < run.first + present; ++n)
      EXPECT_EQ(first_output.count(n), 1u) << "gap before message " << n;
    if (run.complete) {
      EXPECT_EQ(present, kRangeSize) << "run from " << run.first;
    } else {
      EXPECT_EQ(present % kBatch, 0) << "part of a batch of the run from " << run.first;
      // A producer that failed knows what it saw committed: all of that
      // is there, and at most the one batch whose answer it never got.
      int acknowledged = Acknowledged(run.log);
      // With 50 acknowledged, 50 or 60 may be present: a commit can take effect although its
      // answer is lost. Without a count in the log, only whole batches are required.
      if (acknowledged >= 0) {
        EXPECT_GE(present, acknowledged)
            << "acknowledged messages lost from the run from " << run.first;
        EXPECT_LE(present, acknowledged + kBatch)
            << "a batch never committed is there, from the run from " << run.first;
      }
    }
  }
}

}  // namespace pghosts
