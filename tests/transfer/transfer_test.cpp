// transfer_test.cpp -- the message path over the scripted MQI stand-in.
//
// Only what a real queue manager does not produce on demand is tested
// here: failing commits, back-outs, closes and disconnects, a connect that
// ends with a warning, a failing removal of a browsed quit message, and the
// exact options and handles of every call.  Everything else runs against the
// real queue manager in tests/integration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

using TransferTest = TransferFixture;

TEST_F(TransferTest, ConnectEndingWithWarningCountsAsFailed) {
  KRQ_Global.Connected = 0;
  standin::Script("MQCONN", Failure(MQCC_WARNING, MQRC_ALREADY_CONNECTED));

  EXPECT_EQ(ConnectToMqm(), MQRC_ALREADY_CONNECTED);

  EXPECT_EQ(KRQ_Global.Connected, 0);
  ASSERT_EQ(standin::CallNames(), Lines{"MQCONN"});
  EXPECT_EQ(standin::Calls()[0].qmgrName,
            std::string(KRQ_Global.QMgrName, MQ_Q_MGR_NAME_LENGTH));
  EXPECT_EQ(LogLines(),
            Lines{"ERROR   MQConn CC=1 RC=2002 on connection to QM1"});
}

// A failed close or disconnect still clears its held flag (so shutdown
// never releases twice), reports its reason and names its own object.
TEST_F(TransferTest, FailedReleaseClearsTheFlagAndReportsTheReason) {
  struct Case {
    const char* what;
    std::function<int32_t()> release;
    std::function<MQLONG()> flag;
    const char* call;
    MQLONG compCode;
    MQLONG reason;
    MQHOBJ handle;  // the object handle the close must be given
    const char* record;
  };
  const std::vector<Case> cases = {
      {"input close", [] { return CloseInputQueue(); },
       [] { return KRQ_Global.InputQOpen; }, "MQCLOSE", MQCC_FAILED,
       MQRC_HOBJ_ERROR, kInputHobj, "ERROR   MQClose CC=2 RC=2019 for IN"},
      {"output close", [] { return CloseOutputQueue(&KRQ_Global.OutputQs[1]); },
       [] { return KRQ_Global.OutputQs[1].IsOpen; }, "MQCLOSE", MQCC_WARNING,
       MQRC_CONNECTION_BROKEN, 202, "ERROR   MQClose CC=1 RC=2009 for OUT2"},
      {"disconnect", [] { return DisconnectFromMqm(); },
       [] { return KRQ_Global.Connected; }, "MQDISC", MQCC_FAILED,
       MQRC_CONNECTION_BROKEN, 0,
       "ERROR   MQDisc  CC=2 RC=2009 on disconnecting from QM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    standin::Script(c.call, Failure(c.compCode, c.reason));

    EXPECT_EQ(c.release(), c.reason);

    EXPECT_EQ(c.flag(), 0);
    ASSERT_EQ(standin::CallNames(), Lines{c.call});
    const standin::Call& call = standin::Calls()[0];
    EXPECT_EQ(call.hconn, kHcon);
    if (std::strcmp(c.call, "MQCLOSE") == 0) {
      EXPECT_EQ(call.hobj, c.handle);
      EXPECT_EQ(call.options, MQCO_NONE);
    }
    EXPECT_EQ(LogLines(), Lines{c.record});
  }
}

TEST_F(TransferTest, OpenOptionsFollowTheSwitches) {
  struct Case {
    char shared;
    char destructive;
    MQLONG inputOptions;
    MQLONG outputOptions;
  };
  const std::vector<Case> cases = {
      {'Y', 'Y', 8322, 8720},
      {'N', 'Y', 8324, 8720},
      {'Y', 'N', 8202, 8208},
      {'N', 'N', 8204, 8208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.shared) + c.destructive);
    standin::Reset();
    SetSwitch(KRQ_Global.OpenInputQShared, c.shared);
    SetSwitch(KRQ_Global.DestructiveGet, c.destructive);
    standin::Reply input;
    input.handle = 555;
    standin::Script("MQOPEN", input);
    standin::Reply output;
    output.handle = 556;
    standin::Script("MQOPEN", output);
    KRQ_Global.InputQOpen = 0;
    KRQ_Global.OutputQs[0].IsOpen = 0;

    EXPECT_EQ(OpenInputQueue(), 0);
    EXPECT_EQ(OpenOutputQueue(&KRQ_Global.OutputQs[0]), 0);

    ASSERT_EQ(standin::CallNames(), (Lines{"MQOPEN", "MQOPEN"}));
    EXPECT_EQ(standin::Calls()[0].options, c.inputOptions);
    EXPECT_EQ(standin::Calls()[1].options, c.outputOptions);
    EXPECT_EQ(KRQ_Global.InputQOpen, 1);
    EXPECT_EQ(KRQ_Global.InputHobj, 555);
    EXPECT_EQ(KRQ_Global.OutputQs[0].IsOpen, 1);
    EXPECT_EQ(KRQ_Global.OutputQs[0].Hobj, 556);
  }
}

// Names go to the MQI exactly as stored, blanks and all, and into the log
// trimmed; a name filling all 48 characters is logged whole.
TEST_F(TransferTest, NamesArePassedWholeAndLoggedTrimmed) {
  const std::string full(48, 'Q');
  std::memcpy(KRQ_Global.InputQName, full.data(), 48);
  SetName(KRQ_Global.QMgrName, "QM1   ");

  EXPECT_EQ(OpenInputQueue(), 0);

  ASSERT_EQ(standin::Calls().size(), 1u);
  EXPECT_EQ(standin::Calls()[0].objectName, full);
  EXPECT_EQ(standin::Calls()[0].qmgrName,
            std::string("QM1   ") + std::string(42, '\0'));
  EXPECT_EQ(LogLines(), Lines{"INFO    MQOpen CC=0 RC=0 for " + full});
}

TEST_F(TransferTest, FailedCommitEndsTheRunWithoutBackOut) {
  standin::Script("MQGET", Message("hello"));
  standin::Script("MQCMIT", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN));

  EXPECT_EQ(ProcessMessages(), MQRC_CONNECTION_BROKEN);

  EXPECT_EQ(standin::CallNames(), (Lines{"MQGET", "MQPUT", "MQPUT", "MQCMIT"}));
  EXPECT_EQ(KRQ_Global.MessagesRead, 1);
  EXPECT_EQ(KRQ_Global.MessagesWritten, 2);
  EXPECT_EQ(LogLines(),
            (Lines{"ERROR   MQCmit CC=2 RC=2009",
                   "ERROR   *** Severe Error committing the messages. ***"}));
}

// A failed back-out is logged but does not replace the reason that ended
// the run, whether a put or the get failed.  A broken connection is not
// retried (it is gone with its work); a warning is, and here the retry
// works.
TEST_F(TransferTest, FailedBackOutKeepsTheFirstReason) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, standin::Reply>> script;
    MQLONG result;
    Lines calls;
    Lines log;
    MQLONG read;
    MQLONG written;
  };
  const std::vector<Case> cases = {
      {"failed put",
       {{"MQGET", Message("abc")},
        {"MQPUT", Failure(MQCC_FAILED, MQRC_PUT_INHIBITED)},
        {"MQBACK", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN)}},
       MQRC_PUT_INHIBITED,
       {"MQGET", "MQPUT", "MQPUT", "MQBACK"},
       {"ERROR   MQPut  CC=2 RC=2051 for OUT1",
        "ERROR   *** Severe Error accessing the queue. ***",
        "ERROR   MQBack CC=2 RC=2009",
        "ERROR   *** Severe Error committing the messages. ***",
        "ERROR   Back-out failed (last MQBack CC=2 RC=2009 after 0 retries); "
        "KRQ will end without MQDisc, which would commit the unit of work, "
        "so that the queue manager backs it out."},
       1,
       1},
      {"failed get",
       {{"MQGET", Failure(MQCC_WARNING, MQRC_TRUNCATED_MSG_FAILED)},
        {"MQBACK", Failure(MQCC_WARNING, MQRC_BACKED_OUT)}},
       MQRC_TRUNCATED_MSG_FAILED,
       {"MQGET", "MQBACK", "MQBACK"},
       {"ERROR   MQGet  CC=1 RC=2080 for IN",
        "ERROR   *** Severe Error accessing the queue. ***",
        "ERROR   MQBack CC=1 RC=2003",
        "ERROR   *** Severe Error committing the messages. ***",
        "WARNING Retrying the back-out for up to 5 seconds.",
        "INFO    MQBack CC=0 RC=0 on retry 1: the unit of work is backed out."},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    for (const auto& [call, reply] : c.script) standin::Script(call, reply);
    std::memset(&KRQ_Global.MsgDesc, 0xFF, sizeof KRQ_Global.MsgDesc);

    EXPECT_EQ(ProcessMessages(), c.result);

    // The descriptor of the get is kept whatever its outcome.
    EXPECT_EQ(std::string(KRQ_Global.MsgDesc.StrucId, 4), "MD  ");

    EXPECT_EQ(standin::CallNames(), c.calls);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(KRQ_Global.MessagesRead, c.read);
    EXPECT_EQ(KRQ_Global.MessagesWritten, c.written);
  }
}

// A back-out that fails leaves the unit of work open, and the disconnect at
// shutdown would commit it: the get with only the puts that worked.  So the
// back-out is retried for a few seconds, and when it never works the run
// ends without disconnecting (the queue manager then backs the work out),
// even when the disconnect would have succeeded (the disk-full case: space
// comes back by then).  A retry that works leaves the normal shutdown.
TEST_F(TransferTest, FailedBackOutIsRetriedAndNeverEndsWithACommit) {
  struct Case {
    const char* what;
    std::vector<standin::Reply> backOuts;  // the replies to MQBACK in order
    bool disconnects;
  };
  const std::vector<Case> cases = {
      {"disk full, then space again",
       {Failure(MQCC_FAILED, MQRC_Q_SPACE_NOT_AVAILABLE),
        Failure(MQCC_FAILED, MQRC_Q_SPACE_NOT_AVAILABLE),
        Failure(MQCC_FAILED, MQRC_RESOURCE_PROBLEM)},
       true},
      {"disk full for good",
       std::vector<standin::Reply>(
           200, Failure(MQCC_FAILED, MQRC_Q_SPACE_NOT_AVAILABLE)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    SetOutputQueues({"OUT1", "OUT2", "OUT3"});
    standin::Script("MQGET", Message("abc"));
    standin::Script("MQPUT", standin::Reply{});
    standin::Script("MQPUT", standin::Reply{});
    standin::Script("MQPUT", Failure(MQCC_FAILED, MQRC_Q_SPACE_NOT_AVAILABLE));
    for (const standin::Reply& reply : c.backOuts) {
      standin::Script("MQBACK", reply);
    }

    EXPECT_EQ(ProcessMessages(), MQRC_Q_SPACE_NOT_AVAILABLE);
    EndConnection();

    Lines calls = standin::CallNames();
    ASSERT_GE(calls.size(), 6u);
    const Lines start(calls.begin(), calls.begin() + 4);
    EXPECT_EQ(start, (Lines{"MQGET", "MQPUT", "MQPUT", "MQPUT"}));
    size_t backOuts = 0;
    while (4 + backOuts < calls.size() && calls[4 + backOuts] == "MQBACK") {
      backOuts++;
    }
    EXPECT_GE(backOuts, 2u);
    const int retries = static_cast<int>(backOuts) - 1;
    const Lines end(calls.begin() + 4 + static_cast<ptrdiff_t>(backOuts),
                    calls.end());
    EXPECT_EQ(end, c.disconnects ? Lines{"MQDISC"} : Lines{});
    EXPECT_EQ(KRQ_Global.Connected, 0);
    EXPECT_EQ(KRQ_Global.BackOutFailed, c.disconnects ? 0 : 1);

    Lines expected = {"ERROR   MQPut  CC=2 RC=2056 for OUT3",
                      "ERROR   *** Severe Error accessing the queue. ***",
                      "ERROR   MQBack CC=2 RC=2056",
                      "ERROR   *** Severe Error committing the messages. ***",
                      "WARNING Retrying the back-out for up to 5 seconds."};
    if (c.disconnects) {
      EXPECT_EQ(retries, 3);
      expected.push_back(
          "INFO    MQBack CC=0 RC=0 on retry 3: the unit of work is backed "
          "out.");
      expected.push_back("INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1");
    } else {
      expected.push_back(
          "ERROR   Back-out failed (last MQBack CC=2 RC=2056 after " +
          std::to_string(retries) +
          " retries); KRQ will end without MQDisc, which would commit the "
          "unit of work, so that the queue manager backs it out.");
      expected.push_back(
          "ERROR   MQDisc skipped on QM1: the unit of work could not be "
          "backed out and a disconnect would commit it; the queue manager "
          "backs it out once KRQ has ended.");
    }
    EXPECT_EQ(LogLines(), expected);
  }
}

// The get and every put of a message carry the options of the mode, the
// input handle as context in destructive mode, and the descriptor the get
// returned.
TEST_F(TransferTest, MessageOptionsFollowTheMode) {
  struct Case {
    char destructive;
    char convert;
    MQLONG getOptions;
    MQLONG putOptions;
    MQHOBJ context;
  };
  const std::vector<Case> cases = {
      {'Y', 'Y',
       MQGMO_WAIT + MQGMO_FAIL_IF_QUIESCING + MQGMO_CONVERT + MQGMO_SYNCPOINT,
       MQPMO_SYNCPOINT + MQPMO_FAIL_IF_QUIESCING + MQPMO_PASS_ALL_CONTEXT,
       kInputHobj},
      {'N', 'N', MQGMO_WAIT + MQGMO_FAIL_IF_QUIESCING + MQGMO_BROWSE_NEXT,
       MQPMO_SYNCPOINT + MQPMO_FAIL_IF_QUIESCING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.destructive) + c.convert);
    Restart();
    SetSwitch(KRQ_Global.DestructiveGet, c.destructive);
    SetSwitch(KRQ_Global.GetWithConvert, c.convert);
    standin::Script("MQGET", Message(std::string("a\0b", 3)));

    EXPECT_EQ(ProcessMessages(), MQRC_NO_MSG_AVAILABLE);

    const std::vector<standin::Call>& calls = standin::Calls();
    ASSERT_EQ(standin::CallNames(),
              (Lines{"MQGET", "MQPUT", "MQPUT", "MQCMIT", "MQGET"}));
    for (size_t get : {0u, 4u}) {
      EXPECT_EQ(calls[get].options, c.getOptions);
      EXPECT_EQ(calls[get].hobj, kInputHobj);
      EXPECT_EQ(calls[get].waitInterval, 1000);
      EXPECT_EQ(calls[get].bufferLength, 64);
    }
    for (size_t put : {1u, 2u}) {
      EXPECT_EQ(calls[put].hobj, static_cast<MQHOBJ>(200 + put));
      EXPECT_EQ(calls[put].options, c.putOptions);
      EXPECT_EQ(calls[put].context, c.context);
      EXPECT_EQ(calls[put].data, std::string("a\0b", 3));
      EXPECT_EQ(calls[put].msgDesc.MsgId[0], 0x5A);  // as the get returned it
    }
    EXPECT_EQ(LogLines(), Lines{"WARNING MQGet  CC=2 RC=2033 for IN"});
  }
}

// A browsed quit message is removed by a get that waits for nothing, takes
// part in no unit of work and matches the browsed message's MsgId; when that
// removal fails the run still ends as after a quit message.
TEST_F(TransferTest, BrowsedQuitMessageRemovalFailureStillQuits) {
  SetSwitch(KRQ_Global.DestructiveGet, 'N');
  standin::Script("MQGET", Message("", MQFB_QUIT));
  standin::Script("MQGET", Failure(MQCC_FAILED, MQRC_NO_MSG_AVAILABLE));

  EXPECT_EQ(ProcessMessages(), KRQ_QUIT);

  ASSERT_EQ(standin::CallNames(), (Lines{"MQGET", "MQGET"}));
  const standin::Call& removal = standin::Calls()[1];
  EXPECT_EQ(removal.options, MQGMO_FAIL_IF_QUIESCING);
  EXPECT_EQ(removal.waitInterval, 0);
  EXPECT_EQ(removal.msgDesc.MsgId[0], 0x5A);
  EXPECT_EQ(KRQ_Global.MessagesRead, 1);
  EXPECT_EQ(KRQ_Global.MsgDesc.Feedback, MQFB_QUIT);
  EXPECT_EQ(LogLines(), (Lines{"INFO    Quit message received - time to go.",
                               "INFO    MQGet  CC=2 RC=2033 for IN"}));
}

TEST_F(TransferTest, QuitMessageCommitFailureStillQuits) {
  standin::Script("MQGET", Message("", MQFB_QUIT));
  standin::Script("MQCMIT", Failure(MQCC_FAILED, MQRC_CONNECTION_BROKEN));

  EXPECT_EQ(ProcessMessages(), KRQ_QUIT);

  EXPECT_EQ(standin::CallNames(), (Lines{"MQGET", "MQCMIT"}));
  EXPECT_EQ(LogLines(),
            (Lines{"INFO    Quit message received - time to go.",
                   "ERROR   MQCmit CC=2 RC=2009",
                   "ERROR   *** Severe Error committing the messages. ***"}));
}

// TimeOut becomes the get's wait in milliseconds without overflowing: 0
// waits without limit, a TimeOut too long for one wait waits as long as a
// get can.
TEST_F(TransferTest, WaitIntervalIsBoundedToTheLongestWait) {
  const std::vector<std::pair<int32_t, MQLONG>> cases = {
      {0, MQWI_UNLIMITED}, {1, 1000},          {2147483, 2147483000},
      {2147484, INT_MAX},  {INT_MAX, INT_MAX},
  };
  for (const auto& [timeOut, wait] : cases) {
    SCOPED_TRACE(timeOut);
    standin::Reset();
    KRQ_Global.TimeOut = timeOut;
    KRQ_Global.MsgBuffer = static_cast<MQBYTE*>(std::malloc(65));

    EXPECT_EQ(ReadMessage(), MQRC_NO_MSG_AVAILABLE);

    ASSERT_EQ(standin::Calls().size(), 1u);
    EXPECT_EQ(standin::Calls()[0].waitInterval, wait);
    std::free(KRQ_Global.MsgBuffer);
    KRQ_Global.MsgBuffer = nullptr;
  }
}

TEST_F(TransferTest, TooLongTimeOutIsReportedOnce) {
  KRQ_Global.TimeOut = 3000000;
  standin::Script("MQGET", Message("x"));

  EXPECT_EQ(ProcessMessages(), MQRC_NO_MSG_AVAILABLE);

  EXPECT_EQ(LogLines(),
            (Lines{"WARNING TimeOut 3000000 is longer than one get can wait; "
                   "each get waits 2147483647 milliseconds.",
                   "WARNING MQGet  CC=2 RC=2033 for IN"}));
}

// A buffer size that cannot be allocated as GetBufferSize + 1 bytes in a
// signed 32-bit count, or that holds no byte, ends the run before any get.
TEST_F(TransferTest, UnusableBufferSizeIsRefused) {
  for (int32_t size : {0, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(size);
    Restart();
    KRQ_Global.GetBufferSize = size;

    EXPECT_EQ(ProcessMessages(), KRQ_FAILURE);

    EXPECT_TRUE(standin::Calls().empty());
    EXPECT_EQ(KRQ_Global.MsgBuffer, nullptr);
    EXPECT_EQ(
        LogLines(),
        Lines{"ERROR   *** Fatal Error: GetBufferSize " + std::to_string(size) +
              " is not a usable message buffer size (1 to 2147483646 "
              "bytes)! ***"});
  }
}

}  // namespace
