// scenarios_test.cpp -- whole krq runs against the real local queue manager.
//
// Every scenario writes a krq.ini, runs the real executable, and checks the
// queues, the log (exact texts, time stamp and line number masked), the
// archive bytes and the statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krq_fixture.h"

namespace krqtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The bytes of a fixed field, for comparisons that show a difference.
template <size_t N>
std::string Bytes(const MQBYTE (&field)[N]) {
  // N is deduced from the array, so the whole fixed field is taken, with trailing blanks and NULs
  // included. A field that differs only in its padding therefore compares as different. The cast
  // is needed because MQBYTE is an unsigned type.
  return std::string(reinterpret_cast<const char*>(field), N);
}
template <size_t N>
std::string Bytes(const MQCHAR (&field)[N]) {
  // The explicit length matters here too: an MQ character field is blank padded and need not end
  // in a NUL, so it must not be read as a C string.
  return std::string(field, N);
}

// Every identifier and context field of copy equals that of original.
void ExpectSameIdentityAndContext(const MQMD& copy, const MQMD& original) {
  // These are EXPECTs, so one run reports each field that differs. The two identifiers come first,
  // then the identity context (user, accounting token, identity data), then the origin context
  // (putting program, date, time, origin data). BackoutCount and the other descriptor fields are
  // not compared.
  EXPECT_EQ(Bytes(copy.MsgId), Bytes(original.MsgId));
  EXPECT_EQ(Bytes(copy.CorrelId), Bytes(original.CorrelId));
  EXPECT_EQ(Bytes(copy.UserIdentifier), Bytes(original.UserIdentifier));
  EXPECT_EQ(Bytes(copy.AccountingToken), Bytes(original.AccountingToken));
  EXPECT_EQ(Bytes(copy.ApplIdentityData), Bytes(original.ApplIdentityData));
  EXPECT_EQ(copy.PutApplType, original.PutApplType);
  EXPECT_EQ(Bytes(copy.PutApplName), Bytes(original.PutApplName));
  EXPECT_EQ(Bytes(copy.PutDate), Bytes(original.PutDate));
  EXPECT_EQ(Bytes(copy.PutTime), Bytes(original.PutTime));
  EXPECT_EQ(Bytes(copy.ApplOriginData), Bytes(original.ApplOriginData));
}

// The bodies of found, in order.
std::vector<std::string> Bodies(const std::vector<Found>& found) {
  std::vector<std::string> bodies;
  for (const Found& message : found) bodies.push_back(message.body);
  return bodies;
}

// Both ends are included, and a range with first above last gives an empty list.
// FailedPutBacksOutTheWholeMessage relies on that: with k = 1 it asks for 1 to 0 and so expects
// empty output queues.
std::vector<std::string> NumberedBodies(int first, int last) {
  std::vector<std::string> bodies;
  for (int n = first; n <= last; ++n) bodies.push_back(Numbered(n).body);
  return bodies;
}

// The closing records of a run that opened IN and OUT1..OUT3.
Lines Shutdown(int read, int written) {
  // The order is part of the expectation: input queue, output queues in table order, disconnect,
  // then the statistics. A run that opened other queues must spell out its own closing records, as
  // some tests below do.
  Lines lines = {"INFO    MQClose CC=0 RC=0 for IN",
                 "INFO    MQClose CC=0 RC=0 for OUT1",
                 "INFO    MQClose CC=0 RC=0 for OUT2",
                 "INFO    MQClose CC=0 RC=0 for OUT3",
                 "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1",
                 "INFO    Statistics of this executions:"};
  for (const std::string& line : Statistics(read, written)) {
    lines.push_back(line);
  }
  lines.push_back("INFO    KRQ is now stopping.");
  return lines;
}

// The opening records of a run that opens IN and OUT1..OUT3.
Lines Opening() {
  return {
      "INFO    MQConn CC=0 RC=0 on connection to QM1",
      "INFO    MQOpen CC=0 RC=0 for IN", "INFO    MQOpen CC=0 RC=0 for OUT1",
      "INFO    MQOpen CC=0 RC=0 for OUT2", "INFO    MQOpen CC=0 RC=0 for OUT3"};
}

// Takes first by value, so the caller's list stays as it was and calls can be nested. Braced lists
// convert to Lines at the call.
Lines Concat(Lines first, const Lines& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class TransferScenario : public KrqTest {};

// With a destructive get the input queue ends empty, and each copy carries the identifiers and the
// whole context of its original, as if krq had never handled it.
TEST_F(TransferScenario, DestructiveCopiesKeepIdentifiersAndAllContext) {
  constexpr int kMessages = 4;
  std::vector<Message> messages;
  for (int n = 1; n <= kMessages; ++n) messages.push_back(Numbered(n));
  messages.push_back(Quit());
  PutMessages("IN", messages);
  // The originals must be browsed before the run, because the run removes them from IN. The queue
  // manager has filled in their descriptors by now, so these are the values the copies are held
  // against.
  const std::vector<Found> originals = Browse("IN");
  ASSERT_EQ(originals.size(), static_cast<size_t>(kMessages + 1));

  KrqRun run = RunKrq();

  EXPECT_EQ(run.status, 0);
  // The quit message is taken off IN as well, so the depth is 0 and not 1.
  EXPECT_EQ(Depth("IN"), 0);
  for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
    SCOPED_TRACE(queue);
    const std::vector<Found> copies = Browse(queue);
    EXPECT_EQ(Bodies(copies), NumberedBodies(1, kMessages));
    // The bodies above are checked with EXPECT, which does not stop the test, so the two lists may
    // differ in length here. Both bounds keep the index inside each of them.
    for (size_t i = 0; i < copies.size() && i < originals.size(); ++i) {
      ExpectSameIdentityAndContext(copies[i].md, originals[i].md);
    }
  }
  // The quit message counts as read but is not copied: 4 + 1 = 5 read and 3 * 4 = 12 written.
  // Equality of the whole list also means that one extra record after the connect fails the test.
  EXPECT_EQ(
      FromConnect(run.log),
      Concat(Concat(Opening(), {"INFO    Quit message received - time to go."}),
             Shutdown(kMessages + 1, 3 * kMessages)));
}

// In browse mode the messages stay on IN and the copies keep MsgId and CorrelId, but their context
// is that of krq's own put instead of the original's.
TEST_F(TransferScenario, BrowseLeavesTheInputAndGivesFreshContext) {
  constexpr int kMessages = 3;
  std::vector<Message> messages;
  for (int n = 1; n <= kMessages; ++n) messages.push_back(Numbered(n));
  messages.push_back(Quit());
  PutMessages("IN", messages);

  KrqRun run = RunKrq({{"DestructiveGet", "N"}});

  // The quit message is missing from the expected list: even a browsing run takes it off IN, since
  // otherwise the next run would stop at it again.
  EXPECT_EQ(Bodies(Browse("IN")), NumberedBodies(1, kMessages));
  for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
    SCOPED_TRACE(queue);
    const std::vector<Found> copies = Browse(queue);
    // This must be an ASSERT, because the loop below indexes copies by message number.
    ASSERT_EQ(Bodies(copies), NumberedBodies(1, kMessages));
    for (int n = 1; n <= kMessages; ++n) {
      const MQMD& md = copies[static_cast<size_t>(n - 1)].md;
      EXPECT_EQ(Bytes(md.MsgId), Identifier(Numbered(n).msgId));
      EXPECT_EQ(Bytes(md.CorrelId), Identifier(Numbered(n).correlId));
      // Fresh context holds the user, program and date of this run, which vary by machine and day.
      // Only the absence of the original values can be checked.
      EXPECT_THAT(Bytes(md.PutApplName), Not(HasSubstr(kOriginalApplName)));
      EXPECT_THAT(Bytes(md.UserIdentifier), Not(HasSubstr(kOriginalUser)));
      EXPECT_NE(Bytes(md.PutDate), "20240307");
    }
  }
  // The browse run logs one successful MQGet after the quit record, which the destructive run does
  // not. That get does not raise the read count: 3 + 1 = 4 read, 9 written.
  EXPECT_EQ(
      FromConnect(run.log),
      Concat(Concat(Opening(), {"INFO    Quit message received - time to go.",
                                "INFO    MQGet  CC=0 RC=0 for IN"}),
             Shutdown(kMessages + 1, 3 * kMessages)));
}

TEST_F(TransferScenario, EmptyQueueEndsAfterTheWait) {
  KrqRun run = RunKrq({{"TimeOut", "1"}});

  // RC 2033 is MQRC_NO_MSG_AVAILABLE. It ends the run through the normal shutdown and is logged as
  // a warning, not as an error.
  EXPECT_EQ(FromConnect(run.log),
            Concat(Concat(Opening(), {"WARNING MQGet  CC=2 RC=2033 for IN"}),
                   Shutdown(0, 0)));
  EXPECT_GE(run.seconds, 0.9);   // the get really waited
  EXPECT_LT(run.seconds, 30.0);  // and the run ended
}

// Message k cannot be put to one output queue: the messages before it are
// committed with all their copies, message k is backed out everywhere and
// is back on the input queue, and nothing after it is read.
TEST_F(TransferScenario, FailedPutBacksOutTheWholeMessage) {
  struct Case {
    const char* what;
    const char* queue;
    mqadmin::QueueAttributes attributes;
    // Number of the failing message, counted from 1. It fixes all the expectations: messages 1 to
    // k - 1 on the output queues, and k to 5 left on IN.
    int k;
    const char* record;
  };
  mqadmin::QueueAttributes full;
  // Two copies fit, so the put of message 3 is the first to fail, with 2053 (MQRC_Q_FULL).
  full.max_depth = 2;
  mqadmin::QueueAttributes inhibited;
  // An inhibited queue refuses its first put with 2051 (MQRC_PUT_INHIBITED), so here k is 1 and
  // nothing is committed at all.
  inhibited.put_inhibited = true;
  const std::vector<Case> cases = {
      {"OUT2 full at message 3", "OUT2", full, 3,
       "ERROR   MQPut  CC=2 RC=2053 for OUT2"},
      {"OUT3 put-inhibited", "OUT3", inhibited, 1,
       "ERROR   MQPut  CC=2 RC=2051 for OUT3"},
  };
  constexpr int kMessages = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one TEST_F, so each one rebuilds the fixture by hand; otherwise it would see
    // the queues and files of the case before. The framework's own SetUp and TearDown calls
    // enclose these and keep the pairs balanced.
    TearDown();
    SetUp();
    mqadmin::QueueChanges changes;
    changes.max_depth = c.attributes.max_depth;
    changes.put_inhibited = c.attributes.put_inhibited;
    ASSERT_TRUE(mqadmin::AlterQueue("QM1", c.queue, changes).ok());
    std::vector<Message> messages;
    // No quit message is added, so what ends this run is the failed put.
    for (int n = 1; n <= kMessages; ++n) messages.push_back(Numbered(n));
    PutMessages("IN", messages);

    KrqRun run = RunKrq();

    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      // The queues that accepted message k are checked as well. For k = 3 each queue must hold
      // messages 1 and 2 only, although OUT1 had already taken a copy of message 3.
      EXPECT_EQ(Bodies(Browse(queue)), NumberedBodies(1, c.k - 1)) << queue;
    }
    const std::vector<Found> left = Browse("IN");
    EXPECT_EQ(Bodies(left), NumberedBodies(c.k, kMessages));
    if (!left.empty()) {
      // Message k was got once and backed out once. A higher count would mean that krq had tried
      // it again.
      EXPECT_EQ(left[0].md.BackoutCount, 1);
    }
    // Written copies are counted when they are put, even if they are backed out later, and the
    // remaining queues are still tried after a failure. So message k adds 2: for k = 3 the run
    // shows 3 read and 3 * 2 + 2 = 8 written, for k = 1 it shows 1 read and 2 written.
    EXPECT_EQ(
        FromConnect(run.log),
        Concat(Concat(Opening(),
                      {c.record,
                       "ERROR   *** Severe Error accessing the queue. ***"}),
               Shutdown(c.k, 3 * (c.k - 1) + 2)));
  }
}

// A get that fails with a warning backs out and leaves the message on the
// input queue.
TEST_F(TransferScenario, FailedGetLeavesTheMessage) {
  struct Case {
    const char* what;
    Settings settings;
    std::string format;
    MQLONG backoutCount;  // 1 when the message was got and backed out
    Lines records;
  };
  // The backout counts differ because of how MQ treats the two warnings. With 2080
  // (MQRC_TRUNCATED_MSG_FAILED) the message never leaves the queue, so the count stays 0. With
  // 2110 (MQRC_FORMAT_ERROR) it is delivered unconverted, and the backout that returns it raises
  // the count to 1.
  const std::vector<Case> cases = {
      {"longer than the buffer",
       {{"GetBufferSize", "8"}},
       MQFMT_NONE,
       0,
       {"ERROR   MQGet  CC=1 RC=2080 for IN",
        "ERROR   *** Severe Error accessing the queue. ***"}},
      {"format that cannot be converted",
       {{"GetWithConvert", "Y"}},
       "USERFMT ",
       1,
       {"ERROR   MQGet  CC=1 RC=2110 for IN",
        "WARNING Use GetWithConvert=N to avoid this error."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Message message = Numbered(1);
    // Twenty bytes, well over the 8-byte buffer of the first case. MQ format names are eight
    // characters, hence the trailing blank in the second case's format.
    message.body = "a body of twenty chr";
    message.format = c.format;
    PutMessages("IN", {message});

    KrqRun run = RunKrq(c.settings);

    const std::vector<Found> left = Browse("IN");
    ASSERT_EQ(Bodies(left), std::vector<std::string>{message.body});
    EXPECT_EQ(left[0].md.BackoutCount, c.backoutCount);
    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      EXPECT_EQ(Depth(queue), 0) << queue;
    }
    // Neither case counts as a read, not even the one whose message was got and then backed out.
    EXPECT_EQ(FromConnect(run.log),
              Concat(Concat(Opening(), c.records), Shutdown(0, 0)));
  }
}

// A setup step that fails ends the run there; shutdown releases exactly
// what was taken.
TEST_F(TransferScenario, FailedSetupReleasesWhatItHolds) {
  // The tail common to all cases: statistics of zero and the stop record are logged even if the
  // connection was never made.
  const Lines stop = Concat(
      {"INFO    Statistics of this executions:"},
      Concat(Statistics(0, 0), {"INFO    KRQ is now stopping."}));
  struct Case {
    const char* what;
    Settings settings;
    bool holdInput;
    Lines records;
  };
  // Each case fails one step later than an earlier one or for another reason, and its closing
  // records mirror exactly the opens that succeeded. Without a connection there is no MQDisc, and
  // a queue that did not open gets no MQClose. An unknown output queue ends the setup here because
  // it is the last one; the next test covers one that is not.
  const std::vector<Case> cases = {
      {"unknown queue manager",
       {{"QMgrName", "NOPE"}},
       false,
       Concat({"ERROR   MQConn CC=2 RC=2058 on connection to NOPE"}, stop)},
      {"unknown input queue",
       {{"InputQName", "NOSUCH"}},
       false,
       Concat({"INFO    MQConn CC=0 RC=0 on connection to QM1",
               "ERROR   MQOpen CC=2 RC=2085 for NOSUCH",
               "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1"},
              stop)},
      {"input queue held by another process",
       {{"OpenInputQShared", "N"}},
       true,
       Concat({"INFO    MQConn CC=0 RC=0 on connection to QM1",
               "ERROR   MQOpen CC=2 RC=2042 for IN",
               "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1"},
              stop)},
      {"last output queue unknown",
       {{"OutputQCount", "2"}, {"OutputQName02", "NOSUCH"}},
       false,
       Concat({"INFO    MQConn CC=0 RC=0 on connection to QM1",
               "INFO    MQOpen CC=0 RC=0 for IN",
               "INFO    MQOpen CC=0 RC=0 for OUT1",
               "ERROR   MQOpen CC=2 RC=2085 for NOSUCH",
               "INFO    MQClose CC=0 RC=0 for IN",
               "INFO    MQClose CC=0 RC=0 for OUT1",
               "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1"},
              stop)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Both messages must still be there afterwards; a depth below 2 would show that the run read
    // something despite the failed setup.
    PutMessages("IN", {Numbered(1), Quit()});
    if (c.holdInput) HoldQueue("IN");

    KrqRun run = RunKrq(c.settings);

    // Called for every case, also for those that held nothing, and before the depths are checked.
    ReleaseQueue();
    // A failed setup still ends with exit status 0, so a caller has to look at the log to notice
    // it.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(FromConnect(run.log), c.records);
    EXPECT_EQ(Depth("IN"), 2);
    EXPECT_EQ(Depth("OUT1"), 0);
  }
}

// An output queue that failed to open (not the last) is still put to: that
// put fails on its handle, the copy on the other queue is backed out and
// the message is back on the input queue.
TEST_F(TransferScenario, UnopenedOutputQueueBacksOutTheMessage) {
  PutMessages("IN", {Numbered(1), Quit()});

  KrqRun run = RunKrq({{"OutputQCount", "2"},
                       {"OutputQName01", "NOSUCH"},
                       {"OutputQName02", "OUT2"},
                       {"OutputQName03", ""}});

  // The vector is wrapped in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the comma between the braces.
  EXPECT_EQ(Bodies(Browse("IN")),
            (std::vector<std::string>{Numbered(1).body, Quit().body}));
  EXPECT_EQ(Depth("OUT2"), 0);
  // The put to NOSUCH fails with 2019 (MQRC_HOBJ_ERROR) as it has no open handle, and no MQClose
  // follows for it. OUT2 is still put to after that, which is why one copy counts as written
  // although OUT2 ends empty.
  EXPECT_EQ(FromConnect(run.log),
            Concat(Lines{"INFO    MQConn CC=0 RC=0 on connection to QM1",
                         "INFO    MQOpen CC=0 RC=0 for IN",
                         "ERROR   MQOpen CC=2 RC=2085 for NOSUCH",
                         "INFO    MQOpen CC=0 RC=0 for OUT2",
                         "ERROR   MQPut  CC=2 RC=2019 for NOSUCH",
                         "ERROR   *** Severe Error accessing the queue. ***",
                         "INFO    MQClose CC=0 RC=0 for IN",
                         "INFO    MQClose CC=0 RC=0 for OUT2",
                         "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1",
                         "INFO    Statistics of this executions:"},
                   Concat(Statistics(1, 1), {"INFO    KRQ is now stopping."})));
}

TEST_F(TransferScenario, ArchiveHoldsEveryBodyByteForByte) {
  // The length must be given, since construction from the bare literal would stop at the NUL and
  // leave just "A".
  const std::string withNul("A\0B", 3);
  const std::string withLineFeeds = "line one\nline two\n";
  std::vector<Message> messages(3);
  messages[0].body = withNul;
  messages[1].body = withLineFeeds;
  messages[2].body = "";  // a zero-length message
  messages.push_back(Quit());
  PutMessages("IN", messages);

  KrqRun run = RunKrq({{"UseArchive", "Y"}});

  // One line feed follows each body, whatever the body holds, and the quit message is not
  // archived. That makes 3 + 1, 18 + 1 and 0 + 1 bytes, 24 in all. An empty body leaves a lone
  // line feed, so the file cannot be split back into messages by line.
  EXPECT_EQ(ReadFile("archive.txt"),
            withNul + "\n" + withLineFeeds + "\n" + "\n");
  for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
    EXPECT_EQ(Bodies(Browse(queue)),
              (std::vector<std::string>{withNul, withLineFeeds, ""}))
        << queue;
  }
  // IsSupersetOf ignores order and other records. The counts are three messages plus quit read,
  // and 3 * 3 copies written.
  EXPECT_THAT(run.log, IsSupersetOf(Statistics(4, 9)));
}

TEST_F(TransferScenario, ArchiveThatCannotBeOpenedDoesNotStopTheTransfer) {
  PutMessages("IN", {Numbered(1), Numbered(2), Quit()});

  KrqRun run = RunKrq(
      {{"UseArchive", "Y"}, {"ArchiveFile", "missing/folder/archive.txt"}});

  // The text goes to standard output and appears once for each of the two numbered messages, not
  // once per run; the quit message causes none.
  EXPECT_EQ(run.out,
            "Failed to open the archive file.\n"
            "Failed to open the archive file.\n");
  for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
    EXPECT_EQ(Bodies(Browse(queue)), NumberedBodies(1, 2)) << queue;
  }
  EXPECT_THAT(run.log, IsSupersetOf(Statistics(3, 6)));
}

// PerformLogging Y adds a record for every successful get, put and commit;
// N leaves them out.  Everything else is the same.
TEST_F(TransferScenario, PerformLoggingSwitchesTheSuccessRecords) {
  struct Case {
    const char* value;
    // The records expected between the last open and the first close. With Y, the quit message
    // brings a get and a commit of its own but no put.
    Lines transfer;
  };
  const std::vector<Case> cases = {
      {"Y",
       {"INFO    MQGet  CC=0 RC=0 for IN", "INFO    MQPut  CC=0 RC=0 for OUT1",
        "INFO    MQCmit CC=0 RC=0", "INFO    MQGet  CC=0 RC=0 for IN",
        "INFO    Quit message received - time to go.",
        "INFO    MQCmit CC=0 RC=0"}},
      {"N", {"INFO    Quit message received - time to go."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TearDown();
    SetUp();
    PutMessages("IN", {Numbered(1), Quit()});

    // With a single output queue each message has exactly one put record, which keeps the expected
    // list short.
    KrqRun run = RunKrq({{"PerformLogging", c.value},
                         {"OutputQCount", "1"},
                         {"OutputQName02", ""},
                         {"OutputQName03", ""}});

    EXPECT_THAT(run.log,
                Contains(std::string("INFO    PerformLogging=") + c.value));
    EXPECT_EQ(
        FromConnect(run.log),
        Concat(Concat({"INFO    MQConn CC=0 RC=0 on connection to QM1",
                       "INFO    MQOpen CC=0 RC=0 for IN",
                       "INFO    MQOpen CC=0 RC=0 for OUT1"},
                      c.transfer),
               Concat({"INFO    MQClose CC=0 RC=0 for IN",
                       "INFO    MQClose CC=0 RC=0 for OUT1",
                       "INFO    MQDisc  CC=0 RC=0 on disconnecting from QM1",
                       "INFO    Statistics of this executions:"},
                      Concat(Statistics(2, 1),
                             {"INFO    KRQ is now stopping."}))));
  }
}

// Settings the transfer cannot honour as written: a buffer size that holds
// nothing is refused before any get; a wait too long for one get is
// bounded and said so.
TEST_F(TransferScenario, UnusableSettingsAreRefusedOrBounded) {
  PutMessages("IN", {Numbered(1), Quit()});

  // The messages put above serve both runs, so the refused run must leave them alone or the second
  // one has nothing to transfer.
  KrqRun refused = RunKrq({{"GetBufferSize", "0"}});

  EXPECT_THAT(refused.log,
              Contains("ERROR   *** Fatal Error: GetBufferSize 0 is not a "
                       "usable message buffer size (1 to 2147483646 bytes)! "
                       "***"));
  EXPECT_EQ(Depth("IN"), 2);

  // 3,000,000 seconds are 3,000,000,000 milliseconds, above the 2,147,483,647 that a 32-bit MQ
  // wait interval can hold. The test does not wait that long because the quit message already on
  // IN ends the run.
  KrqRun bounded = RunKrq({{"TimeOut", "3000000"}});

  EXPECT_THAT(bounded.log,
              Contains("WARNING TimeOut 3000000 is longer than one get can "
                       "wait; each get waits 2147483647 milliseconds."));
  EXPECT_EQ(Depth("IN"), 0);
  EXPECT_EQ(Bodies(Browse("OUT1")), NumberedBodies(1, 1));
}

}  // namespace
}  // namespace krqtest
