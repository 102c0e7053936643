// trigger_condition_test.cpp -- when a triggered queue starts krq, seen
// from the processes: `first` not while krq has the queue open, `every`
// once per committed message, nothing for work that is not committed.
#include "mqi_session.h"
#include "trigger_fixture.h"

namespace trigger_test {
namespace {

class TriggerConditionTest : public TriggeredKrqTest {
 protected:
  void SetUp() override {
    TriggeredKrqTest::SetUp();
    if (HasFatalFailure()) return;
    ini_ = dir() + "/krq.ini";
    log_ = dir() + "/krq-run.log";
  }

  std::string ini_;
  std::string log_;
};

TEST_F(TriggerConditionTest, FirstDoesNotFireWhileKrqHasTheQueueOpen) {
  DefineTriggeredInput("first", ini_);
  // Long enough that the second batch surely arrives while krq waits.
  WriteConfig(ini_, {log_, 3});
  StartMonitor(dir());
  PutToInput({"a1", "a2"});
  ASSERT_TRUE(WaitFor([&] { return OpenForInput(kInputQ) == 1 && Depth(kOutputQs.back()) == 2; }))
      << MonitorOutput();

  PutToInput({"b1", "b2"});
  // The monitor is busy waiting for krq, so a trigger message would still
  // be on the initiation queue.
  EXPECT_EQ(Depth(kInitQ), 0);
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 1; })) << MonitorOutput();
  for (const std::string& queue : kOutputQs) {
    EXPECT_EQ(Bodies(queue), (std::vector<std::string>{"a1", "a2", "b1", "b2"})) << queue;
  }
  EXPECT_EQ(Depth(kInitQ), 0);
  EXPECT_EQ(RunsStarted(), 1);
  EXPECT_EQ(CountOf(ReadFile(log_), "KRQ is now starting."), 1);
}

TEST_F(TriggerConditionTest, EveryStartsOneRunPerCommittedMessage) {
  DefineTriggeredInput("every", ini_);
  WriteConfig(ini_, {log_, 1});
  // One qmctl put, one commit, three messages: three trigger messages.
  PutToInput({"m1", "m2", "m3"});
  EXPECT_EQ(Depth(kInitQ), 3);

  StartMonitor(dir());
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 3; })) << MonitorOutput();
  // The first run copies all three; the others find the queue empty.
  std::string log = ReadFile(log_);
  EXPECT_EQ(CountOf(log, "KRQ is now starting."), 3) << log;
  EXPECT_EQ(CountOf(log, "Messages Read     : 3"), 1) << log;
  EXPECT_EQ(CountOf(log, "Messages Read     : 0"), 2) << log;
  for (const std::string& queue : kOutputQs) {
    EXPECT_EQ(Bodies(queue), (std::vector<std::string>{"m1", "m2", "m3"})) << queue;
  }
  EXPECT_EQ(Depth(kInitQ), 0);
}

// A message that has expired is no longer on the queue for anyone: the
// queue is empty again, and the next message must start krq.
TEST_F(TriggerConditionTest, FirstFiresWhenTheQueueHoldsOnlyExpiredMessages) {
  DefineTriggeredInput("first", ini_);
  WriteConfig(ini_, {log_, 1});
  // Left while triggering was off, as during maintenance; 0.1 s to live.
  Qmctl({"alter", kQMgr, kInputQ, "--notrigger"});
  Qmctl({"put", kQMgr, kInputQ, "--text", "stale", "--expiry", "1"});
  ASSERT_TRUE(WaitFor([&] { return Depth(kInputQ) == 0; }));
  Qmctl({"alter", kQMgr, kInputQ, "--trigger"});

  PutToInput({"fresh"});
  ASSERT_EQ(Depth(kInitQ), 1) << "no trigger message: 'fresh' would wait for a manual run";
  StartMonitor(dir());
  ASSERT_TRUE(WaitFor([&] { return RunsEnded() == 1; })) << MonitorOutput();
  for (const std::string& queue : kOutputQs) {
    EXPECT_EQ(Bodies(queue), std::vector<std::string>{"fresh"}) << queue;
  }
}

// How the test's own unit of work ends, and whether that may start krq.
struct UnitOfWorkEnd {
  const char* name;
  MQLONG (MqiSession::*end)();
  bool starts_krq;
};

// The trigger type under test.
class UnitOfWorkTest : public TriggerConditionTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(UnitOfWorkTest, OnlyCommittedPutsStartKrq) {
  const std::string type = GetParam();
  // Two messages per unit of work: `every` fires twice, `first` once.
  const int runs_per_commit = type == "every" ? 2 : 1;
  const std::vector<UnitOfWorkEnd> ends = {
      {"MQBACK", &MqiSession::Backout, false},
      {"MQCMIT", &MqiSession::Commit, true},
      {"MQDISC, which commits", &MqiSession::Disconnect, true},
  };
  DefineTriggeredInput(type, ini_);
  WriteConfig(ini_, {log_, 1});
  StartMonitor(dir());
  int runs = 0;
  std::vector<std::string> copied;
  for (const UnitOfWorkEnd& end : ends) {
    SCOPED_TRACE(end.name);
    MqiSession session;
    MQHOBJ input = MQHO_UNUSABLE_HOBJ;
    ASSERT_EQ(session.Connect(kQMgr), MQRC_NONE);
    ASSERT_EQ(session.Open(kInputQ, MQOO_OUTPUT, &input), MQRC_NONE);
    std::string body = type + " " + end.name;
    ASSERT_EQ(session.Put(input, body, true), MQRC_NONE);
    ASSERT_EQ(session.Put(input, body, true), MQRC_NONE);
    // Uncommitted: invisible, so nothing has fired.
    EXPECT_EQ(Depth(kInputQ), 0);
    EXPECT_EQ(Depth(kInitQ), 0);
    EXPECT_EQ(RunsStarted(), runs);

    ASSERT_EQ((session.*end.end)(), MQRC_NONE);
    if (end.starts_krq) {
      runs += runs_per_commit;
      ASSERT_TRUE(WaitFor([&] { return RunsEnded() == runs; })) << MonitorOutput();
      copied.insert(copied.end(), {body, body});
    } else {
      EXPECT_EQ(Depth(kInitQ), 0);
      EXPECT_EQ(Depth(kInputQ), 0);
    }
    EXPECT_EQ(RunsStarted(), runs);
    for (const std::string& queue : kOutputQs) EXPECT_EQ(Bodies(queue), copied) << queue;
  }
  EXPECT_EQ(StopMonitor(), 0);
}

INSTANTIATE_TEST_SUITE_P(TriggerTypes, UnitOfWorkTest, ::testing::Values("first", "every"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace trigger_test
