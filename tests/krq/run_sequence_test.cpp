// run_sequence_test.cpp -- the order of a whole run and its shutdown, with
// the real krq executable against the real local queue manager.
//
// What each run opened and closed is read from its log, whose MQI records
// name the call and end with the object's name; what it moved is read from
// the queues themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "test_support.h"

namespace {

using krqtest::Lines;
using krqtest::MaskRecords;
using krqtest::ReadFile;
using krqtest::RunProgram;
using krqtest::RunResult;
using krqtest::TempDir;
using krqtest::WriteFile;

const char kQMgr[] = "KRQ.TEST.QM";

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MQI_DATA", data_.path().c_str(), 1);
    ASSERT_TRUE(mqadmin::CreateQueueManager(kQMgr, 1208, true).ok());
    for (const char* queue : {"IN.Q", "OUT.A", "OUT.B"}) {
      ASSERT_TRUE(mqadmin::DefineQueue(kQMgr, queue, {}).ok()) << queue;
    }
  }

  void TearDown() override { unsetenv("MQI_DATA"); }

  // Puts count messages to queue outside any unit of work.
  void Put(const char* queue, int count, MQLONG feedback = MQFB_NONE) {
    MQHCONN hcon = 0;
    MQLONG cc = 0, rc = 0;
    char qmgr[MQ_Q_MGR_NAME_LENGTH] = {};
    std::strncpy(qmgr, kQMgr, sizeof qmgr);
    MQCONN(qmgr, &hcon, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    MQOD od = MQOD_DEFAULT;
    std::strncpy(od.ObjectName, queue, sizeof od.ObjectName);
    MQHOBJ hobj = 0;
    MQOPEN(hcon, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    for (int i = 0; i < count; i++) {
      MQMD md = MQMD_DEFAULT;
      md.Feedback = feedback;
      MQPMO pmo = MQPMO_DEFAULT;
      pmo.Options = MQPMO_NO_SYNCPOINT;
      char body[] = "body";
      MQPUT(hcon, hobj, &md, &pmo, 4, body, &cc, &rc);
      ASSERT_EQ(rc, MQRC_NONE);
    }
    MQCLOSE(hcon, &hobj, 0, &cc, &rc);
    MQDISC(&hcon, &cc, &rc);
  }

  int64_t Depth(const char* queue) {
    std::vector<mqadmin::QueueInfo> info;
    EXPECT_TRUE(mqadmin::ShowQueues(kQMgr, queue, &info).ok());
    return info.size() == 1 ? info[0].depth : -1;
  }

  // Runs krq with a configuration naming the output queues (extra lines
  // first, so they win over the defaults below), and returns
  // the masked records of its log.
  std::vector<std::string> RunWith(const std::vector<std::string>& outputs,
                                   const std::string& qmgr = kQMgr,
                                   const std::string& extra = "") {
    std::string ini = extra + "LogFile=run.log\nTimeOut=1\nQMgrName=" + qmgr +
                      "\nInputQName=IN.Q\nOutputQCount=" +
                      std::to_string(outputs.size()) + "\n";
    for (size_t i = 0; i < outputs.size(); i++) {
      std::string number = std::to_string(i + 1);
      if (number.size() < 2) number = "0" + number;
      ini += "OutputQName" + number + "=" + outputs[i] + "\n";
    }
    WriteFile(work_.File("krq.ini"), ini);
    RunResult run = RunProgram(KRQ_EXECUTABLE, {"krq"}, work_.path(),
                               data_.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
    return Lines(MaskRecords(ReadFile(work_.File("run.log"))));
  }

  TempDir data_;
  TempDir work_;
};

// Returns the records that mention call and end with " name" (name empty:
// every record of the call).
std::vector<std::string> Records(const std::vector<std::string>& log,
                                 const std::string& call,
                                 const std::string& name = "") {
  std::vector<std::string> found;
  for (const std::string& line : log) {
    if (line.find(call) == std::string::npos) continue;
    if (!name.empty() && (line.size() < name.size() + 1 ||
                          line.compare(line.size() - name.size() - 1,
                                       std::string::npos, " " + name) != 0)) {
      continue;
    }
    found.push_back(line);
  }
  return found;
}

// The last four records of a run.
std::vector<std::string> Statistics(int read, int written) {
  const std::string p = "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: ";
  return {p + "Statistics of this executions:",
          p + "   Messages Read     : " + std::to_string(read),
          p + "   Messages Written  : " + std::to_string(written),
          p + "KRQ is now stopping."};
}

std::vector<std::string> Tail(const std::vector<std::string>& log) {
  if (log.size() < 4) return log;
  return std::vector<std::string>(log.end() - 4, log.end());
}

TEST_F(RunSequence, CopiesEveryMessageAndClosesAllItOpened) {
  Put("IN.Q", 3);
  std::vector<std::string> log = RunWith({"OUT.A", "OUT.B"});
  EXPECT_EQ(Depth("IN.Q"), 0);
  EXPECT_EQ(Depth("OUT.A"), 3);
  EXPECT_EQ(Depth("OUT.B"), 3);
  EXPECT_EQ(Tail(log), Statistics(3, 6));
  EXPECT_EQ(Records(log, "MQClose").size(), 3u);
  EXPECT_EQ(Records(log, "MQDisc").size(), 1u);
}

TEST_F(RunSequence, NoOutputQueueStillRunsTheTransferLoopInBrowseMode) {
  Put("IN.Q", 2);
  std::vector<std::string> log = RunWith({}, kQMgr, "DestructiveGet=N\n");
  EXPECT_EQ(Records(log, "MQOpen").size(), 1u);
  EXPECT_EQ(Records(log, "MQGet").size(), 1u);  // the 2033 at the end
  EXPECT_EQ(Depth("IN.Q"), 2);
  EXPECT_EQ(Tail(log), Statistics(2, 0));
}

TEST_F(RunSequence, NoOutputQueueInDestructiveModeReadsNothing) {
  // Committing gets without copies would empty the input queue for good.
  Put("IN.Q", 2);
  std::vector<std::string> log = RunWith({});
  EXPECT_EQ(Records(log, "No output queue to copy to").size(), 1u);
  EXPECT_EQ(Records(log, "MQGet").size(), 0u);
  EXPECT_EQ(Depth("IN.Q"), 2);
  EXPECT_EQ(Records(log, "MQClose", "IN.Q").size(), 1u);
  EXPECT_EQ(Tail(log), Statistics(0, 0));
}

TEST_F(RunSequence, FailedFirstOpenStillTransfersAndClosesOnlyTheOpenOne) {
  Put("IN.Q", 2);
  std::vector<std::string> log = RunWith({"NO.SUCH.Q", "OUT.B"});
  // The loop ran: the first message was got and put to OUT.B, then the
  // failed put to the missing queue backed the unit of work out.
  EXPECT_EQ(Tail(log), Statistics(1, 1));
  EXPECT_EQ(Depth("IN.Q"), 2);
  EXPECT_EQ(Depth("OUT.B"), 0);
  EXPECT_EQ(Records(log, "MQClose", "OUT.B").size(), 1u);
  EXPECT_EQ(Records(log, "MQClose", "NO.SUCH.Q").size(), 0u);
  EXPECT_EQ(Records(log, "MQClose", "IN.Q").size(), 1u);
}

TEST_F(RunSequence, FailedLastOpenSkipsTheTransferAndClosesTheRest) {
  Put("IN.Q", 2);
  std::vector<std::string> log = RunWith({"OUT.A", "NO.SUCH.Q"});
  EXPECT_EQ(Tail(log), Statistics(0, 0));
  EXPECT_EQ(Depth("IN.Q"), 2);
  EXPECT_EQ(Records(log, "MQGet").size(), 0u);
  EXPECT_EQ(Records(log, "MQClose", "OUT.A").size(), 1u);
  EXPECT_EQ(Records(log, "MQClose", "IN.Q").size(), 1u);
  EXPECT_EQ(Records(log, "MQClose").size(), 2u);
  EXPECT_EQ(Records(log, "MQDisc").size(), 1u);
}

TEST_F(RunSequence, FailedConnectClosesNothingAndDoesNotDisconnect) {
  std::vector<std::string> log = RunWith({"OUT.A"}, "NO.SUCH.QM");
  EXPECT_EQ(Tail(log), Statistics(0, 0));
  EXPECT_EQ(Records(log, "MQConn").size(), 1u);
  EXPECT_EQ(Records(log, "MQOpen").size(), 0u);
  EXPECT_EQ(Records(log, "MQClose").size(), 0u);
  EXPECT_EQ(Records(log, "MQDisc").size(), 0u);
}

TEST_F(RunSequence, QuitMessageEndsTheRunLikeAnyOther) {
  Put("IN.Q", 1);
  Put("IN.Q", 1, MQFB_QUIT);
  Put("IN.Q", 1);
  std::vector<std::string> log = RunWith({"OUT.A"});
  // The quit message is counted and taken off the queue, not copied.
  EXPECT_EQ(Tail(log), Statistics(2, 1));
  EXPECT_EQ(Depth("IN.Q"), 1);
  EXPECT_EQ(Depth("OUT.A"), 1);
  EXPECT_EQ(Records(log, "MQClose").size(), 2u);
  EXPECT_EQ(Records(log, "MQDisc").size(), 1u);
}

}  // namespace
