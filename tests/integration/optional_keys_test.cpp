// optional_keys_test.cpp -- whole krq runs with the optional keys, against
// the real local queue manager: batches per unit of work, the message
// limit, the rate limit, the backout queue and the progress records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krq_fixture.h"

namespace krqtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;
using ::testing::Not;

std::vector<Message> NumberedMessages(int first, int last) {
  std::vector<Message> messages;
  for (int n = first; n <= last; ++n) messages.push_back(Numbered(n));
  return messages;
}

std::vector<std::string> Bodies(const std::vector<Found>& found) {
  std::vector<std::string> bodies;
  for (const Found& message : found) bodies.push_back(message.body);
  return bodies;
}

std::vector<std::string> BodiesOf(const std::vector<Message>& messages) {
  std::vector<std::string> bodies;
  for (const Message& message : messages) bodies.push_back(message.body);
  return bodies;
}

std::vector<std::string> NumberedBodies(int first, int last) {
  return BodiesOf(NumberedMessages(first, last));
}

template <size_t N>
std::string Bytes(const MQBYTE (&field)[N]) {
  return std::string(reinterpret_cast<const char*>(field), N);
}
template <size_t N>
std::string Bytes(const MQCHAR (&field)[N]) {
  return std::string(field, N);
}

// The MsgId of text as krq logs it: 48 hexadecimal digits.
std::string HexId(const std::string& text) {
  std::string id = Identifier(text);
  std::string hex;
  char digits[3];
  for (unsigned char byte : id) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

// The records of log that contain part.
Lines Matching(const Lines& log, const std::string& part) {
  Lines found;
  for (const std::string& line : log) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The transfer's records: after the last open, up to the first close,
// without the opening and closing records every run has.
Lines Transfer(const Lines& log) {
  Lines lines;
  for (const std::string& line : log) {
    if (line.find(" MQClose ") != std::string::npos) break;
    lines.push_back(line);
    if (line.find(" MQOpen ") != std::string::npos) lines.clear();
  }
  return lines;
}

class OptionalKeys : public KrqTest {
 protected:
  void SetUp() override {
    KrqTest::SetUp();
    DefineQueue("BQ");
  }

  // Starts a fresh log, for tests that run krq more than once.
  void ForgetLog() { std::filesystem::remove(workDir_ + "/krq.log"); }

  // Every output queue holds exactly bodies.
  void ExpectCopies(const std::vector<std::string>& bodies) {
    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      EXPECT_EQ(Bodies(Browse(queue)), bodies) << queue;
    }
  }
};

// ---- MessagesPerCommit ---------------------------------------------------

// Full batches are committed as they fill, the rest with the quit message,
// and every message is copied once.  Browsing batches the puts alone.
TEST_F(OptionalKeys, BatchesAreCommittedWholeAndLogged) {
  struct Case {
    const char* mode;
    int messages;
    Lines batches;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"Y",
       25,
       {"INFO    Batch of 10 messages committed.",
        "INFO    Batch of 10 messages committed.",
        "INFO    Quit message received - time to go.",
        "INFO    Batch of 5 messages committed."},
       {}},
      {"N",
       12,
       {"INFO    Batch of 10 messages committed.",
        "INFO    Quit message received - time to go.",
        "INFO    MQGet  CC=0 RC=0 for IN",
        "INFO    Batch of 2 messages committed."},
       NumberedBodies(1, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    std::vector<Message> messages = NumberedMessages(1, c.messages);
    messages.push_back(Quit());
    PutMessages("IN", messages);

    KrqRun run = RunKrq(
        {{"MessagesPerCommit", "10"}, {"DestructiveGet", c.mode}});

    ExpectCopies(NumberedBodies(1, c.messages));
    EXPECT_EQ(Bodies(Browse("IN")), c.left);
    EXPECT_EQ(Transfer(run.log), c.batches);
    EXPECT_THAT(run.log,
                IsSupersetOf(Statistics(c.messages + 1, 3 * c.messages)));
    EXPECT_THAT(run.log, Contains("INFO       MessagesPerCommit : 10"));
  }
}

// A put that fails at message 7 of the third batch backs that batch out
// whole: its six earlier messages and the seventh are on the input queue
// again, none of their copies remains, and the two batches before it stay
// committed with every copy.
TEST_F(OptionalKeys, FailedPutBacksOutTheWholeBatch) {
  mqadmin::QueueChanges full;
  full.max_depth = 26;  // the 27th copy to OUT2 fails
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "OUT2", full).ok());
  PutMessages("IN", NumberedMessages(1, 40));

  KrqRun run = RunKrq({{"MessagesPerCommit", "10"}});

  ExpectCopies(NumberedBodies(1, 20));
  const std::vector<Found> left = Browse("IN");
  EXPECT_EQ(Bodies(left), NumberedBodies(21, 40));
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].md.BackoutCount, i < 7 ? 1 : 0) << "message " << 21 + i;
  }
  EXPECT_EQ(Transfer(run.log),
            (Lines{"INFO    Batch of 10 messages committed.",
                   "INFO    Batch of 10 messages committed.",
                   "ERROR   MQPut  CC=2 RC=2053 for OUT2",
                   "ERROR   *** Severe Error accessing the queue. ***",
                   "INFO    Batch of 7 messages backed out."}));
  EXPECT_THAT(run.log, IsSupersetOf(Statistics(27, 3 * 26 + 2)));
}

// Messages that arrive one by one, slower than the batch fills, are each
// committed before krq waits for the next: nothing is held uncommitted
// while it waits.
TEST_F(OptionalKeys, TrickleIsCommittedBeforeEveryWait) {
  constexpr int kMessages = 5;
  KrqChild child = StartKrq({{"MessagesPerCommit", "100"}, {"TimeOut", "10"}});
  for (int n = 1; n <= kMessages; ++n) {
    PutMessages("IN", {Numbered(n)});
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(5);
    while (Depth("OUT3") < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Depth("OUT3"), n) << "message " << n << " is held uncommitted";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  PutMessages("IN", {Quit()});
  KrqRun run = WaitKrq(child);

  ExpectCopies(NumberedBodies(1, kMessages));
  EXPECT_EQ(Depth("IN"), 0);
  EXPECT_EQ(Matching(run.log, "Batch of 1 message committed.").size(),
            static_cast<size_t>(kMessages));
}

// A get that fails after a batch was copied keeps the batch when the get
// took nothing (a message too long for the buffer).  A message that could
// not be converted was taken into the batch's unit of work: the batch is
// backed out with it and copied again, so the messages ahead of it still
// get through, and the run then ends on it as without batches.
TEST_F(OptionalKeys, FailedGetAfterABatchKeepsTheMessagesAhead) {
  struct Case {
    const char* what;
    Settings settings;
    Message bad;
    Lines transfer;
    Lines statistics;
  };
  Message tooLong = Numbered(3);
  tooLong.body = std::string(100, 'x');
  Message unconvertible = Numbered(3);
  unconvertible.format = "USERFMT ";
  const std::vector<Case> cases = {
      {"too long",
       {{"GetBufferSize", "50"}},
       tooLong,
       {"ERROR   MQGet  CC=1 RC=2080 for IN",
        "ERROR   *** Severe Error accessing the queue. ***",
        "INFO    Batch of 2 messages committed."},
       Statistics(2, 6)},
      {"unconvertible",
       {{"GetWithConvert", "Y"}},
       unconvertible,
       {"ERROR   MQGet  CC=1 RC=2110 for IN",
        "WARNING Use GetWithConvert=N to avoid this error.",
        "INFO    Batch of 2 messages backed out, to be copied again without "
        "the message that could not be got.",
        "INFO    Batch of 2 messages committed.",
        "ERROR   MQGet  CC=1 RC=2110 for IN",
        "WARNING Use GetWithConvert=N to avoid this error."},
       Statistics(4, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    PutMessages("IN", {Numbered(1), Numbered(2), c.bad, Numbered(4)});
    Settings settings = c.settings;
    settings.emplace_back("MessagesPerCommit", "5");

    KrqRun run = RunKrq(settings);

    ExpectCopies(NumberedBodies(1, 2));
    EXPECT_EQ(Bodies(Browse("IN")),
              (std::vector<std::string>{c.bad.body, Numbered(4).body}));
    EXPECT_EQ(Transfer(run.log), c.transfer);
    EXPECT_THAT(run.log, IsSupersetOf(c.statistics));
  }
}

// ---- MaxMessages ---------------------------------------------------------

// The run ends once MaxMessages messages are copied, with the batch held
// committed and the next message not touched; a quit message still ends
// it earlier.
TEST_F(OptionalKeys, MaxMessagesEndsTheRun) {
  struct Case {
    const char* what;
    Settings settings;
    bool quitAfter3;
    int copied;
    Lines transfer;
  };
  const std::vector<Case> cases = {
      {"one per commit",
       {{"MaxMessages", "4"}},
       false,
       4,
       {"INFO    MaxMessages 4 reached - time to go."}},
      {"in batches",
       {{"MaxMessages", "4"}, {"MessagesPerCommit", "3"}},
       false,
       4,
       {"INFO    Batch of 3 messages committed.",
        "INFO    Batch of 1 message committed.",
        "INFO    MaxMessages 4 reached - time to go."}},
      {"quit first",
       {{"MaxMessages", "4"}},
       true,
       3,
       {"INFO    Quit message received - time to go."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<Message> messages = NumberedMessages(1, 3);
    if (c.quitAfter3) messages.push_back(Quit());
    for (const Message& m : NumberedMessages(4, 10)) messages.push_back(m);
    PutMessages("IN", messages);

    KrqRun run = RunKrq(c.settings);

    ExpectCopies(NumberedBodies(1, c.copied));
    const std::vector<Found> left = Browse("IN");
    EXPECT_EQ(Bodies(left), NumberedBodies(c.copied + 1, 10));
    if (!left.empty()) {
      EXPECT_EQ(left[0].md.BackoutCount, 0);
    }
    EXPECT_EQ(Transfer(run.log), c.transfer);
    const int read = c.quitAfter3 ? 4 : c.copied;
    EXPECT_THAT(run.log, IsSupersetOf(Statistics(read, 3 * c.copied)));
  }
}

// ---- MaxRate -------------------------------------------------------------

// At most MaxRate gets a second, evenly spaced, and the process sleeps
// rather than spins while it holds back.
TEST_F(OptionalKeys, MaxRateSpacesTheGetsWithoutSpinning) {
  std::vector<Message> messages = NumberedMessages(1, 15);
  messages.push_back(Quit());
  PutMessages("IN", messages);

  KrqRun run = RunKrq({{"MaxRate", "10"}});

  ExpectCopies(NumberedBodies(1, 15));
  // 16 gets, 0.1 s apart at the earliest: the last starts 1.5 s in.
  EXPECT_GE(run.seconds, 1.45);
  EXPECT_LT(run.cpuSeconds, run.seconds / 2) << "krq spins while it holds back";
  EXPECT_THAT(run.log, Contains("INFO       MaxRate           : 10"));
}

// ---- StatisticsInterval --------------------------------------------------

// Progress records every StatisticsInterval seconds: while messages flow
// and while krq waits for more, with the counts so far and the rate since
// the record before.
TEST_F(OptionalKeys, ProgressIsLoggedWhileCopyingAndWaiting) {
  PutMessages("IN", NumberedMessages(1, 8));

  KrqRun run = RunKrq(
      {{"StatisticsInterval", "1"}, {"MaxRate", "4"}, {"TimeOut", "3"}});

  const Lines progress = Matching(run.log, "Progress: ");
  // About 2 s of copying and 3 s of waiting.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_LE(progress.size(), 6u);
  const std::regex form(
      R"(INFO    Progress: (\d+) messages read, (\d+) written, (\d+\.\d) read per second since the last report\.)");
  int lastRead = 0;
  for (const std::string& line : progress) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    const int read = std::stoi(match[1]);
    EXPECT_GE(read, lastRead);
    EXPECT_EQ(std::stoi(match[2]), 3 * read);
    EXPECT_LE(std::stod(match[3]), 5.0);  // MaxRate 4, rounded up
    lastRead = read;
  }
  EXPECT_EQ(progress.back(),
            "INFO    Progress: 8 messages read, 24 written, "
            "0.0 read per second since the last report.");
  EXPECT_THAT(run.log, Contains("WARNING MQGet  CC=2 RC=2033 for IN"));
  EXPECT_GE(run.seconds, 4.5);
  ExpectCopies(NumberedBodies(1, 8));
}

// ---- BackoutQName and BackoutThreshold -----------------------------------

// A message too long for the buffer and one that cannot be converted are
// moved whole to the backout queue, with their descriptor and all their
// context, and the next message is copied; in batches the move commits
// the batch held with it.
TEST_F(OptionalKeys, UncopyableMessagesAreMovedToTheBackoutQueue) {
  Message tooLong = Numbered(2);
  tooLong.body = std::string(3000, 'L');
  Message unconvertible = Numbered(3);
  unconvertible.format = "USERFMT ";
  const std::vector<Message> messages = {Numbered(1), tooLong, unconvertible,
                                         Numbered(4), Quit()};
  const Lines moves = {
      "WARNING MQGet  CC=1 RC=2080 for IN",
      "WARNING Message " + HexId("MSG-2") +
          " moved to BQ: 3000 bytes, longer than GetBufferSize (RC=2080).",
      "WARNING MQGet  CC=1 RC=2110 for IN",
      "WARNING Message " + HexId("MSG-3") +
          " moved to BQ: it cannot be converted (RC=2110)."};
  struct Case {
    const char* what;
    Settings settings;
    Lines transfer;
  };
  const std::vector<Case> cases = {
      {"one per commit",
       {},
       {moves[0], moves[1], moves[2], moves[3],
        "INFO    Quit message received - time to go."}},
      {"in batches",
       {{"MessagesPerCommit", "5"}},
       {moves[0], "INFO    Batch of 1 message committed.", moves[1], moves[2],
        moves[3], "INFO    Quit message received - time to go.",
        "INFO    Batch of 1 message committed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    PutMessages("IN", messages);
    const std::vector<Found> originals = Browse("IN");
    Settings settings = {{"BackoutQName", "BQ"},
                         {"GetBufferSize", "1000"},
                         {"GetWithConvert", "Y"}};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());

    KrqRun run = RunKrq(settings);

    ExpectCopies({Numbered(1).body, Numbered(4).body});
    EXPECT_EQ(Depth("IN"), 0);
    const std::vector<Found> moved = Browse("BQ");
    ASSERT_EQ(Bodies(moved),
              (std::vector<std::string>{tooLong.body, unconvertible.body}));
    for (size_t i = 0; i < moved.size(); ++i) {
      const MQMD& copy = moved[i].md;
      const MQMD& original = originals[i + 1].md;
      EXPECT_EQ(Bytes(copy.MsgId), Bytes(original.MsgId));
      EXPECT_EQ(Bytes(copy.CorrelId), Bytes(original.CorrelId));
      EXPECT_EQ(Bytes(copy.Format), Bytes(original.Format));
      EXPECT_EQ(Bytes(copy.UserIdentifier), Bytes(original.UserIdentifier));
      EXPECT_EQ(Bytes(copy.PutApplName), Bytes(original.PutApplName));
      EXPECT_EQ(Bytes(copy.PutDate), Bytes(original.PutDate));
      EXPECT_EQ(Bytes(copy.PutTime), Bytes(original.PutTime));
    }
    EXPECT_EQ(Transfer(run.log), c.transfer);
    EXPECT_THAT(run.log, IsSupersetOf({"INFO    MQOpen CC=0 RC=0 for BQ",
                                       "INFO    MQClose CC=0 RC=0 for BQ",
                                       "INFO       Messages Moved    : 2"}));
    EXPECT_THAT(run.log, IsSupersetOf(Statistics(3, 6)));
  }
}

// Browsing never moves a message: it logs and skips it, and the browse
// goes on past it.
TEST_F(OptionalKeys, BrowseSkipsWhatItCannotCopy) {
  Message tooLong = Numbered(2);
  tooLong.body = std::string(3000, 'L');
  Message unconvertible = Numbered(3);
  unconvertible.format = "USERFMT ";
  PutMessages("IN", {Numbered(1), tooLong, unconvertible, Numbered(4), Quit()});

  KrqRun run = RunKrq({{"BackoutQName", "BQ"},
                       {"GetBufferSize", "1000"},
                       {"GetWithConvert", "Y"},
                       {"DestructiveGet", "N"}});

  ExpectCopies({Numbered(1).body, Numbered(4).body});
  EXPECT_EQ(Bodies(Browse("IN")),
            (std::vector<std::string>{Numbered(1).body, tooLong.body,
                                      unconvertible.body, Numbered(4).body}));
  EXPECT_EQ(Depth("BQ"), 0);
  EXPECT_EQ(Transfer(run.log),
            (Lines{"WARNING MQGet  CC=1 RC=2080 for IN",
                   "WARNING Message " + HexId("MSG-2") +
                       " skipped in browse mode, not moved: 3000 bytes, longer "
                       "than GetBufferSize (RC=2080).",
                   "WARNING MQGet  CC=1 RC=2110 for IN",
                   "WARNING Message " + HexId("MSG-3") +
                       " skipped in browse mode, not moved: it cannot be "
                       "converted (RC=2110).",
                   "INFO    Quit message received - time to go.",
                   "INFO    MQGet  CC=0 RC=0 for IN"}));
  EXPECT_THAT(run.log, Contains("INFO       Messages Skipped  : 2"));
  EXPECT_THAT(run.log, Not(Contains("INFO    MQOpen CC=0 RC=0 for BQ")));
}

// A message backed out run after run (a put that keeps failing) reaches
// BackoutThreshold and is then moved aside, so the messages behind it get
// through.
TEST_F(OptionalKeys, BackoutThresholdMovesAMessageBackedOutOftenEnough) {
  const Settings settings = {{"BackoutQName", "BQ"}, {"BackoutThreshold", "2"}};
  PutMessages("IN", {Numbered(1), Numbered(2)});
  const std::vector<Found> originals = Browse("IN");
  mqadmin::QueueChanges inhibit;
  inhibit.put_inhibited = true;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "OUT2", inhibit).ok());
  for (int run = 1; run <= 2; ++run) {
    ForgetLog();
    KrqRun failed = RunKrq(settings);
    EXPECT_THAT(failed.log, Contains("ERROR   MQPut  CC=2 RC=2051 for OUT2"));
    EXPECT_EQ(Browse("IN").at(0).md.BackoutCount, run);
  }
  mqadmin::QueueChanges allow;
  allow.put_inhibited = false;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "OUT2", allow).ok());
  ForgetLog();

  KrqRun run = RunKrq(settings);

  ExpectCopies({Numbered(2).body});
  EXPECT_EQ(Depth("IN"), 0);
  const std::vector<Found> moved = Browse("BQ");
  ASSERT_EQ(Bodies(moved), (std::vector<std::string>{Numbered(1).body}));
  EXPECT_EQ(Bytes(moved[0].md.MsgId), Bytes(originals[0].md.MsgId));
  EXPECT_EQ(Bytes(moved[0].md.PutApplName), Bytes(originals[0].md.PutApplName));
  EXPECT_EQ(
      Transfer(run.log),
      (Lines{"WARNING Message " + HexId("MSG-1") +
                 " moved to BQ: BackoutCount 2 reached BackoutThreshold 2.",
             "WARNING MQGet  CC=2 RC=2033 for IN"}));
}

// When the backout queue cannot take the message, the move is backed out
// and the run ends with the reason: the message stays where it was, and
// nothing behind it is read.
TEST_F(OptionalKeys, FullBackoutQueueLeavesTheMessageAndEndsTheRun) {
  mqadmin::QueueChanges full;
  full.max_depth = 1;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "BQ", full).ok());
  PutMessages("BQ", {Numbered(99)});
  Message tooLong = Numbered(1);
  tooLong.body = std::string(3000, 'L');
  PutMessages("IN", {tooLong, Numbered(2)});

  KrqRun run = RunKrq({{"BackoutQName", "BQ"}, {"GetBufferSize", "1000"}});

  const std::vector<Found> left = Browse("IN");
  EXPECT_EQ(Bodies(left),
            (std::vector<std::string>{tooLong.body, Numbered(2).body}));
  EXPECT_EQ(Bodies(Browse("BQ")), NumberedBodies(99, 99));
  ExpectCopies({});
  EXPECT_EQ(
      Transfer(run.log),
      (Lines{"WARNING MQGet  CC=1 RC=2080 for IN",
             "ERROR   MQPut  CC=2 RC=2053 for BQ",
             "ERROR   *** Severe Error accessing the queue. ***",
             "ERROR   Message " + HexId("MSG-1") +
                 " could not be moved to BQ (3000 bytes, longer than "
                 "GetBufferSize (RC=2080)); it stays on the input queue."}));
  EXPECT_THAT(run.log, IsSupersetOf({"INFO       Messages Moved    : 0"}));
}

// ---- values that cannot be used ------------------------------------------

// A value the transfer cannot work with is refused with an ERROR record
// before any get: nothing is read or copied.
TEST_F(OptionalKeys, UnusableValuesAreRefusedBeforeAnyGet) {
  struct Case {
    Settings settings;
    std::string record;
  };
  const std::vector<Case> cases = {
      {{{"MessagesPerCommit", "0"}},
       "ERROR   *** Fatal Error: MessagesPerCommit 0 is not a usable number of "
       "messages per commit (1 to 2147483647)! ***"},
      {{{"MessagesPerCommit", "ten"}},
       "ERROR   *** Fatal Error: MessagesPerCommit ten is not a usable number "
       "of messages per commit (1 to 2147483647)! ***"},
      {{{"MaxRate", "0.5"}},
       "ERROR   *** Fatal Error: MaxRate 0.5 is not a usable number of gets "
       "per second (0 to 1000000000)! ***"},
      {{{"MaxMessages", "-3"}},
       "ERROR   *** Fatal Error: MaxMessages -3 is not a usable number of "
       "messages (0 to 2147483647)! ***"},
      {{{"BackoutThreshold", "3"}},
       "ERROR   *** Fatal Error: BackoutThreshold 3 needs a BackoutQName to "
       "move messages to! ***"},
      {{{"BackoutQName", "IN"}},
       "ERROR   *** Fatal Error: BackoutQName IN is the input queue! ***"},
      {{{"BackoutQName", "NOSUCH"}}, "ERROR   MQOpen CC=2 RC=2085 for NOSUCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    TearDown();
    SetUp();
    PutMessages("IN", {Numbered(1), Quit()});

    KrqRun run = RunKrq(c.settings);

    EXPECT_THAT(run.log, Contains(c.record));
    EXPECT_THAT(run.log, IsSupersetOf(Statistics(0, 0)));
    const std::vector<Found> left = Browse("IN");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].md.BackoutCount, 0);
    EXPECT_EQ(Depth("OUT1"), 0);
  }
}

// With a log that cannot be opened, a refusal is the one record an
// operator must still see: it follows "Failed to open the log file." on
// standard output.
TEST_F(OptionalKeys, RefusalsReachStandardOutputWithoutALog) {
  struct Case {
    Settings settings;
    std::string record;
  };
  const std::vector<Case> cases = {
      {{{"MessagesPerCommit", "0"}},
       "*** Fatal Error: MessagesPerCommit 0 is not a usable number of "
       "messages per commit (1 to 2147483647)! ***"},
      {{{"GetBufferSize", "0"}},
       "*** Fatal Error: GetBufferSize 0 is not a usable message buffer size "
       "(1 to 2147483646 bytes)! ***"},
      {{{"BackoutThreshold", "3"}},
       "*** Fatal Error: BackoutThreshold 3 needs a BackoutQName to move "
       "messages to! ***"},
      {{{"MaxRate", "abc"}},
       "*** Fatal Error: MaxRate abc is not a usable number of gets per "
       "second (0 to 1000000000)! ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Settings settings = c.settings;
    settings.emplace_back("LogFile", "/nonexistent/krq.log");
    KrqRun run = RunKrq(settings);
    size_t shown = 0;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      if (line.size() > 36 && line.substr(20, 7) == "ERROR  " &&
          line.substr(36) == c.record) {
        shown++;
      } else {
        EXPECT_EQ(line, "Failed to open the log file.");
      }
    }
    EXPECT_EQ(shown, 1u) << run.out;
  }
}

}  // namespace
}  // namespace krqtest
