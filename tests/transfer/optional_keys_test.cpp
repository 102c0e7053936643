// optional_keys_test.cpp -- the calls of the transfer under the optional
// keys, over the scripted MQI stand-in: the exact gets of a batch (a look
// without waiting before any wait), commits that fail, and the calls of a
// move to the backout queue.  What they do to real queues is tested in
// tests/integration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "krq/krq.h"
#include "log_lines.h"
#include "mq/mq.h"
#include "mqi_standin.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

namespace {

using namespace transfertest;

constexpr MQHOBJ kBackoutHobj = 300;
constexpr MQLONG kWaitGet = MQGMO_WAIT + MQGMO_FAIL_IF_QUIESCING +
                            MQGMO_SYNCPOINT;
constexpr MQLONG kLookGet = MQGMO_FAIL_IF_QUIESCING + MQGMO_SYNCPOINT;

// The shared run with one output queue, OUT1.
class OptionalTransfer : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    SetOutputQueues({"OUT1"});
  }
};

// A batch of 3: the first get waits, every later one first looks without
// waiting; the full batch is committed, and the batch that is not full is
// committed when a look finds the queue empty, before the get that waits.
TEST_F(OptionalTransfer, BatchLooksBeforeItWaits) {
  KRQ_Global.MessagesPerCommit = 3;
  for (const char* body : {"a", "b", "c", "d"})
    standin::Script("MQGET", Message(body));

  EXPECT_EQ(ProcessMessages(), MQRC_NO_MSG_AVAILABLE);

  const Lines expected = {"MQGET", "MQPUT", "MQGET",  "MQPUT",
                          "MQGET", "MQPUT", "MQCMIT", "MQGET",
                          "MQPUT", "MQGET", "MQCMIT", "MQGET"};
  ASSERT_EQ(standin::CallNames(), expected);
  const std::vector<MQLONG> options = {kWaitGet, kLookGet, kLookGet,
                                       kWaitGet, kLookGet, kWaitGet};
  size_t get = 0;
  for (const standin::Call& call : standin::Calls()) {
    if (call.name != "MQGET") continue;
    EXPECT_EQ(call.options, options[get]) << "get " << get;
    ++get;
  }
  EXPECT_EQ(LogLines(), (Lines{"INFO    Batch of 3 messages committed.",
                               "INFO    Batch of 1 message committed.",
                               "WARNING MQGet  CC=2 RC=2033 for IN"}));
  EXPECT_EQ(KRQ_Global.MessagesRead, 4);
}

// A failed commit of a batch ends the run with its reason and no back-out,
// as a failed commit of one message does: when the batch is full, and when
// it is committed before a wait.
TEST_F(OptionalTransfer, FailedBatchCommitEndsTheRun) {
  struct Case {
    const char* what;
    int messages;
    Lines calls;
  };
  const std::vector<Case> cases = {
      {"full", 2, {"MQGET", "MQPUT", "MQGET", "MQPUT", "MQCMIT"}},
      {"before a wait", 1, {"MQGET", "MQPUT", "MQGET", "MQCMIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    KRQ_Global.MessagesPerCommit = 2;
    for (int n = 0; n < c.messages; ++n) standin::Script("MQGET", Message("m"));
    standin::Script("MQCMIT", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN));

    EXPECT_EQ(ProcessMessages(), MQRC_CONNECTION_BROKEN);

    EXPECT_EQ(standin::CallNames(), c.calls);
    EXPECT_EQ(LogLines(),
              (Lines{"ERROR   MQCmit CC=2 RC=2009",
                     "ERROR   *** Severe Error committing the messages. ***"}));
  }
}

// A message too long for the buffer is got again whole, without conversion
// or wait, by its identifiers, into a buffer of the length reported; it is
// put to the backout queue with all the context of the input handle, in
// the unit of work that is then committed.
TEST_F(OptionalTransfer, MoveGetsTheWholeMessageAndPassesItsContext) {
  SetName(KRQ_Global.BackoutQName, "BQ");
  KRQ_Global.BackoutQOpen = 1;
  KRQ_Global.BackoutHobj = kBackoutHobj;
  SetSwitch(KRQ_Global.GetWithConvert, 'Y');
  const std::string body(100, 'L');
  standin::Reply tooLong = Message(body);
  tooLong.compCode = MQCC_WARNING;
  tooLong.reason = MQRC_TRUNCATED_MSG_FAILED;
  standin::Script("MQGET", tooLong);
  standin::Script("MQGET", Message(body));

  EXPECT_EQ(ProcessMessages(), MQRC_NO_MSG_AVAILABLE);

  ASSERT_EQ(standin::CallNames(),
            (Lines{"MQGET", "MQGET", "MQPUT", "MQCMIT", "MQGET"}));
  const standin::Call& whole = standin::Calls()[1];
  EXPECT_EQ(whole.options, MQGMO_SYNCPOINT + MQGMO_FAIL_IF_QUIESCING);
  EXPECT_EQ(whole.bufferLength, 100);
  EXPECT_EQ(whole.msgDesc.MsgId[0], 0x5A);  // the identifiers of the first get
  const standin::Call& put = standin::Calls()[2];
  EXPECT_EQ(put.hobj, kBackoutHobj);
  EXPECT_EQ(put.options,
            MQPMO_SYNCPOINT + MQPMO_FAIL_IF_QUIESCING + MQPMO_PASS_ALL_CONTEXT);
  EXPECT_EQ(put.context, kInputHobj);
  EXPECT_EQ(put.data, body);
  EXPECT_EQ(KRQ_Global.MessagesMoved, 1);
  EXPECT_EQ(KRQ_Global.MessagesRead, 0);
}

// A batch whose back-out fails for good is handled as a single message's:
// no batch is said to be backed out, nothing is copied again, and the run
// ends without the disconnect that would commit the batch.
TEST_F(OptionalTransfer, FailedBatchBackOutEndsWithoutDisconnect) {
  standin::Reply unconvertible = Message("c");
  unconvertible.compCode = MQCC_WARNING;
  unconvertible.reason = MQRC_FORMAT_ERROR;
  struct Case {
    const char* what;
    standin::Reply third;  // the third get
    MQLONG put3;           // the reason of the third put, if any
    MQLONG result;
    Lines calls;
    Lines failure;  // the records of the failure, before the back-out's
  };
  const std::vector<Case> cases = {
      {"failed put",
       Message("c"),
       MQRC_Q_FULL,
       MQRC_Q_FULL,
       {"MQGET", "MQPUT", "MQGET", "MQPUT", "MQGET", "MQPUT", "MQBACK"},
       {"ERROR   MQPut  CC=2 RC=2053 for OUT1",
        "ERROR   *** Severe Error accessing the queue. ***"}},
      {"unconvertible message taken into the batch",
       unconvertible,
       0,
       MQRC_FORMAT_ERROR,
       {"MQGET", "MQPUT", "MQGET", "MQPUT", "MQGET", "MQBACK"},
       {"ERROR   MQGet  CC=1 RC=2110 for IN",
        "WARNING Use GetWithConvert=N to avoid this error."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    KRQ_Global.MessagesPerCommit = 3;
    standin::Script("MQGET", Message("a"));
    standin::Script("MQGET", Message("b"));
    standin::Script("MQGET", c.third);
    standin::Script("MQPUT", standin::Reply{});
    standin::Script("MQPUT", standin::Reply{});
    if (c.put3 != 0) standin::Script("MQPUT", Failure(MQCC_FAILED, c.put3));
    standin::Script("MQBACK", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN));

    EXPECT_EQ(ProcessMessages(), c.result);
    EndConnection();

    EXPECT_EQ(KRQ_Global.BackOutFailed, 1);
    EXPECT_EQ(standin::CallNames(), c.calls);  // no MQDISC
    Lines log = c.failure;
    log.push_back("ERROR   MQBack CC=2 RC=2009");
    log.push_back("ERROR   *** Severe Error committing the messages. ***");
    const Lines written = LogLines();
    ASSERT_GE(written.size(), log.size());
    EXPECT_EQ(
        Lines(written.begin(), written.begin() + static_cast<long>(log.size())),
        log);
    for (const std::string& line : written) {
      EXPECT_EQ(line.find("Batch of"), std::string::npos) << line;
    }
  }
}

// With progress records due, a get waits no longer than until the next
// record, nor longer than TimeOut, nor longer than one get can wait.
TEST_F(OptionalTransfer, ProgressCutsTheWaitIntoSlices) {
  struct Case {
    int32_t interval;
    int32_t timeOut;
    MQLONG atLeast;
    MQLONG atMost;
  };
  const std::vector<Case> cases = {
      {INT32_MAX, 0, INT32_MAX, INT32_MAX},
      {1, 0, 1, 1000},
      {1, 10, 1, 1000},
      {100, 2, 1001, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    Restart();
    KRQ_Global.StatisticsInterval = c.interval;
    KRQ_Global.TimeOut = c.timeOut;
    // A failure that is not "no message" ends the get at once.
    standin::Script("MQGET", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN));

    EXPECT_EQ(ProcessMessages(), MQRC_CONNECTION_BROKEN);

    ASSERT_EQ(standin::CallNames(), (Lines{"MQGET", "MQBACK"}));
    EXPECT_GE(standin::Calls()[0].waitInterval, c.atLeast);
    EXPECT_LE(standin::Calls()[0].waitInterval, c.atMost);
  }
}

}  // namespace
