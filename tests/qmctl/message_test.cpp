// message_test.cpp -- put, browse and get through the real queue manager.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "qmctl_fixture.h"
#include "support/store_kind.h"

namespace qmctl_test {
namespace {

using nlohmann::json;

// Runs the tool as separate processes against a fresh queue manager and checks what goes in, what
// comes out and what stays on the queue. Most tests put messages by option, standard input, file
// or JSON lines, read them back as JSON and compare the decoded bodies. The queue depth then
// serves as an independent witness that a command's report is true. Tests of waiting and
// interruption start a process in the background, poll until the queue shows the state they need,
// and only then send a signal or more input. SetUp gives each test its own empty Q1.
class MessageTest : public QmctlTest {
 protected:
  void SetUp() override {
    QmctlTest::SetUp();
    MustRun({"create", "QM1"});
    // The limit leaves room for the largest run here, 20000 messages, so that Q1 never fills by
    // accident.
    MustRun({"define", "QM1", "Q1", "--max-depth", "100000"});
  }

  // Writes `content` to a file in the test's folder; returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// Browses before getting, so the two passes can be compared message by message through their
// MsgId.
TEST_F(MessageTest, RoundTripOfAThousandMessagesKeepsOrderAndDepth) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "message " + std::to_string(i) + "\n";
  MustRun({"put", "QM1", "Q1"}, input);

  EXPECT_EQ(Depth("QM1", "Q1"), 1000);
  std::string table = MustRun({"show", "QM1", "Q1"});
  EXPECT_NE(table.find("Q1     1000"), std::string::npos) << table;

  std::vector<json> browsed = JsonLines(MustRun({"browse", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(browsed.size(), 1000u);
  EXPECT_EQ(DecodeBase64(browsed[999]["Data"]), "message 999");
  EXPECT_EQ(Depth("QM1", "Q1"), 1000);  // browsing leaves them

  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    // Stops at the first wrong body, since one lost message would make every later one differ as
    // well.
    ASSERT_EQ(DecodeBase64(got[i]["Data"]), "message " + std::to_string(i));
    EXPECT_EQ(got[i]["MsgId"], browsed[i]["MsgId"]);
  }
  EXPECT_EQ(got[0]["Format"], "MQSTR");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
  // An empty queue ends --all normally, with nothing written.
  EXPECT_EQ(MustRun({"get", "QM1", "Q1", "--all", "--json"}), "");
}

// The crash tests' kill points exist only in test programs: the variable
// that arms them does nothing to the tools people run.
TEST_F(MessageTest, TheShippedToolHasNoKillPoints) {
  // Each round sets the variable for one run and removes it again, so later commands are not
  // affected.
  for (const char* point : {"after-write", "in-mutex", "before-sync"}) {
    SCOPED_TRACE(point);
    ::setenv("MQI_JOURNAL_KILL", point, 1);
    ProcessResult result = Qmctl({"put", "QM1", "Q1", "--text", "kept", "--persistent"});
    ::unsetenv("MQI_JOURNAL_KILL");
    // A kill point that fired would show here as the signal that ended the process.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  // One message from each of the three rounds: none was lost.
  EXPECT_EQ(Depth("QM1", "Q1"), 3);
}

TEST_F(MessageTest, JsonHoldsEveryDescriptorFieldAsPut) {
  // Sets the fields to values unlike the defaults, so that a field dropped on the way is noticed.
  MustRun({"put",        "QM1",          "Q1",
           "--text",     "hello",        "--msg-id",
           "0102AB",     "--correl-id",  std::string(48, 'f'),
           "--feedback", "quit",         "--priority",
           "7",          "--persistent", "--format",
           "MYFMT",      "--ccsid",      "819",
           "--expiry",   "36000",        "--user",
           "alice",      "--appl-name",  "orders"});
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--json"}));
  ASSERT_EQ(got.size(), 1u);
  json m = got[0];
  const char* fields[] = {
      "StrucId",     "Version",        "Report",          "MsgType",          "Expiry",
      "Feedback",    "Encoding",       "CodedCharSetId",  "Format",           "Priority",
      "Persistence", "MsgId",          "CorrelId",        "BackoutCount",     "ReplyToQ",
      "ReplyToQMgr", "UserIdentifier", "AccountingToken", "ApplIdentityData", "PutApplType",
      "PutApplName", "PutDate",        "PutTime",         "ApplOriginData",   "DataLength",
      "Data"};
  for (const char* field : fields) EXPECT_TRUE(m.contains(field)) << field;
  // Together with the loop above this makes the key set exact: a new key in the output fails here
  // until it is added to the list.
  EXPECT_EQ(m.size(), std::size(fields));
  EXPECT_EQ(m["StrucId"], "MD");
  EXPECT_EQ(m["Version"], 1);
  EXPECT_EQ(m["MsgType"], 8);
  // A short identifier is padded on the right with zeros to 24 bytes: the 6 digits given plus 42
  // zeros make 48, and the digits come back in lower case.
  EXPECT_EQ(m["MsgId"], "0102ab" + std::string(42, '0'));
  EXPECT_EQ(m["CorrelId"], std::string(48, 'f'));
  EXPECT_EQ(m["AccountingToken"], std::string(64, '0'));
  // The word "quit" given to --feedback is stored as its number.
  EXPECT_EQ(m["Feedback"], 256);
  EXPECT_EQ(m["Priority"], 7);
  EXPECT_EQ(m["Persistence"], 1);
  EXPECT_EQ(m["Format"], "MYFMT");
  EXPECT_EQ(m["CodedCharSetId"], 819);
  // The remaining lifetime counts down while the message is on the queue, so only a range can be
  // checked.
  EXPECT_GT(m["Expiry"].get<int>(), 0);
  EXPECT_LE(m["Expiry"].get<int>(), 36000);
  EXPECT_EQ(m["UserIdentifier"], "alice");
  EXPECT_EQ(m["PutApplName"], "orders");
  EXPECT_EQ(m["PutApplType"], 6);
  EXPECT_EQ(m["PutDate"].get<std::string>().size(), 8u);
  EXPECT_EQ(m["PutTime"].get<std::string>().size(), 8u);
  EXPECT_EQ(m["BackoutCount"], 0);
  EXPECT_EQ(m["DataLength"], 5);
  EXPECT_EQ(DecodeBase64(m["Data"]), "hello");
}

TEST_F(MessageTest, DefaultsLetTheQueueManagerFillIdentifiersAndContext) {
  MustRun({"put", "QM1", "Q1", "--text", "a", "--text", "b"});
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 2u);
  // A put without --msg-id gets a generated identifier, different for each message, while CorrelId
  // stays all zeros.
  EXPECT_NE(got[0]["MsgId"], std::string(48, '0'));
  EXPECT_NE(got[0]["MsgId"], got[1]["MsgId"]);
  EXPECT_EQ(got[0]["CorrelId"], std::string(48, '0'));
  EXPECT_EQ(got[0]["Feedback"], 0);
  EXPECT_EQ(got[0]["Expiry"], -1);
  EXPECT_EQ(got[0]["PutApplType"], 6);
  EXPECT_NE(got[0]["UserIdentifier"], "");
}

TEST_F(MessageTest, BinaryAndLargeBodiesRoundTripThroughAGrowingBuffer) {
  std::string bytes;
  // The i / 256 term shifts the pattern by one every 256 bytes: byte 0 is 0 but byte 256 is 1. A
  // block lost, doubled or moved therefore changes the result.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
  std::string path = WriteFile("body.bin", bytes);
  MustRun({"put", "QM1", "Q1", "--file", path});
  MustRun({"put", "QM1", "Q1", "--text", "small after large"});
  // The sizes go 300000, 17, 1000000, so the reader's buffer must grow, hold a shorter body
  // without stale bytes after it, and grow again.
  MustRun({"put", "QM1", "Q1", "--size", "1000000"});

  // Browse first: retrying a too-small buffer must not skip a message.
  std::vector<json> browsed = JsonLines(MustRun({"browse", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(browsed.size(), 3u);
  EXPECT_EQ(DecodeBase64(browsed[0]["Data"]), bytes);
  EXPECT_EQ(DecodeBase64(browsed[1]["Data"]), "small after large");
  EXPECT_EQ(browsed[2]["DataLength"], 1000000);

  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["Format"], "");  // a file's bytes are not text
  EXPECT_EQ(got[0]["DataLength"], 300000);
  EXPECT_EQ(DecodeBase64(got[0]["Data"]), bytes);
  std::string generated = DecodeBase64(got[2]["Data"]);
  ASSERT_EQ(generated.size(), 1000000u);
  // A body made by --size is a repeated pattern that starts with the alphabet, not zeros.
  EXPECT_EQ(generated.substr(0, 4), "ABCD");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
}

TEST_F(MessageTest, CountRepeatsEachMessageInOrder) {
  MustRun({"put", "QM1", "Q1", "--text", "a", "--text", "b", "--count", "3"});
  MustRun({"put", "QM1", "Q1", "--size", "10", "--count", "2"});
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  std::vector<std::string> bodies;
  for (const auto& m : got) bodies.push_back(DecodeBase64(m["Data"]));
  // Each text is repeated before the next one starts: a, a, a, b, b, b and not a, b, a, b.
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"a", "a", "a", "b", "b", "b", "ABCDEFGHIJ", "ABCDEFGHIJ"}));
}

TEST_F(MessageTest, StandardInputGivesOneMessagePerLineWithoutNewline) {
  // The empty line in the middle must become a message of length 0, and the last line counts
  // though no newline ends it.
  MustRun({"put", "QM1", "Q1"}, "first\n\nthird without newline");
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(DecodeBase64(got[0]["Data"]), "first");
  EXPECT_EQ(got[1]["DataLength"], 0);
  EXPECT_EQ(DecodeBase64(got[2]["Data"]), "third without newline");
}

TEST_F(MessageTest, GetWithoutAllTakesOneMessageAndBrowseTakesNone) {
  MustRun({"put", "QM1", "Q1", "--text", "one", "--text", "two"});
  std::string text = MustRun({"browse", "QM1", "Q1"});
  EXPECT_NE(text.find("one"), std::string::npos) << text;
  // Without --all a browse shows the first message and stops.
  EXPECT_EQ(text.find("two"), std::string::npos) << text;
  text = MustRun({"get", "QM1", "Q1"});
  EXPECT_NE(text.find("one"), std::string::npos) << text;
  EXPECT_EQ(Depth("QM1", "Q1"), 1);
}

TEST_F(MessageTest, ReadableFormShowsBinaryBodiesAsHex) {
  // The length is passed because the data starts with a NUL byte; without it the string would be
  // empty.
  std::string path = WriteFile("bin", std::string("\x00\x01\xfe\xff", 4));
  MustRun({"put", "QM1", "Q1", "--file", path});
  std::string text = MustRun({"get", "QM1", "Q1"});
  EXPECT_NE(text.find("0001feff"), std::string::npos) << text;
}

TEST_F(MessageTest, FailedPutBacksOutTheBatchAndReportsWhatWasCommitted) {
  MustRun({"define", "QM1", "SMALL", "--max-depth", "150"});
  // Asks for twice what the queue can hold, so the put must fail partway through.
  ProcessResult r = Qmctl({"put", "QM1", "SMALL", "--size", "1", "--count", "300"});
  EXPECT_NE(r.exit_code, 0);
  std::vector<std::string> lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("MQPUT failed for queue SMALL: 2053 MQRC_Q_FULL"), std::string::npos)
      << lines[0];
  // What the line says was committed is exactly what is on the queue.
  int64_t depth = Depth("QM1", "SMALL");
  // No exact number is expected, just one below the limit: the messages of the failed batch must
  // be gone again, or the depth would be 150.
  EXPECT_LT(depth, 150);
  EXPECT_NE(lines[0].find("; " + std::to_string(depth) + " of 300 messages committed"),
            std::string::npos)
      << lines[0];
}

TEST_F(MessageTest, BadMessageOptionsAreRefusedBeforeAnythingIsPut) {
  // Identifiers that are too long, not hexadecimal, of an odd number of digits or with a blank
  // inside, then a format, feedback and user that do not fit their fields.
  const std::vector<std::vector<std::string>> cases = {
      {"--msg-id", std::string(49, '1')},
      {"--msg-id", "xyz"},
      {"--msg-id", "1"},
      {"--msg-id", "abc"},
      {"--correl-id", "12 34"},
      {"--correl-id", "123"},
      {"--format", "TOOLONGFMT"},
      {"--feedback", "soon"},
      {"--user", "a-very-long-user-id"},
  };
  for (const auto& options : cases) {
    std::vector<std::string> args{"put", "QM1", "Q1", "--text", "x"};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult r = Qmctl(args);
    EXPECT_NE(r.exit_code, 0) << Describe(args);
    EXPECT_EQ(r.ErrLines().size(), 1u) << Describe(args) << "\n" << r.err;
  }
  // Checked once after all cases: a single message let through by any of them would show.
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
}

// put --json --file reads the JSON lines of the file, as from standard
// input, and names the file in an error; --text and --size make bodies and
// do not go with --json.
TEST_F(MessageTest, PutJsonReadsTheLinesOfItsFile) {
  MustRun({"put", "QM1", "Q1", "--text", "one", "--text", std::string("two")});
  const std::string dump = dir() + "/dump.jsonl";
  // The dump is taken while both messages are still on the queue, so loading it adds copies behind
  // them: entries 2 and 3 repeat 0 and 1.
  std::ofstream(dump) << MustRun({"browse", "QM1", "Q1", "--all", "--json"});
  EXPECT_EQ(MustRun({"put", "QM1", "Q1", "--file", dump, "--json"}),
            "put 2 messages on queue Q1\n");
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2]["MsgId"], got[0]["MsgId"]);
  EXPECT_EQ(DecodeBase64(got[3]["Data"]), std::string("two"));

  const std::string bad = dir() + "/bad.jsonl";
  std::ofstream(bad) << "{\"Data\": \"\"}\nnot json\n";
  ProcessResult r = Qmctl({"put", "QM1", "Q1", "--file", bad, "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("line 2 of --file " + bad + ": "), std::string::npos) << r.err;
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
  for (const char* option : {"--text", "--size"}) {
    r = Qmctl({"put", "QM1", "Q1", option, "1", "--json"});
    EXPECT_EQ(r.exit_code, 2) << option;
  }
}

TEST_F(MessageTest, GetWaitsForAMessagePutLater) {
  // The put below may come before or after the getter starts to wait; the result is the same, so
  // no synchronisation is needed.
  std::unique_ptr<Process> getter = StartQmctl({"get", "QM1", "Q1", "--wait", "30", "--json"});
  MustRun({"put", "QM1", "Q1", "--text", "late"});
  ProcessResult r = getter->Finish(kRunTimeout);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> got = JsonLines(r.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(DecodeBase64(got[0]["Data"]), "late");
}

TEST_F(MessageTest, PutFromAnIdlePipeCommitsWhatItHasBeforeWaiting) {
  // The input stays open after the start, so the putter sees a pause and not the end of its input.
  std::unique_ptr<Process> putter = StartQmctl({"put", "QM1", "Q1"}, "", /*hold_input_open=*/true);
  ASSERT_TRUE(putter->WriteInput("first\nsecond\n"));
  // Only two messages are there and the input has not ended: the putter must not hold them back to
  // fill a batch.
  EXPECT_TRUE(WaitFor([&] { return Depth("QM1", "Q1") == 2; }));
  // Without a newline this is not yet a message; it becomes one when Finish closes the input.
  ASSERT_TRUE(putter->WriteInput("third"));
  ProcessResult r = putter->Finish(kRunTimeout);  // ends the input
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Depth("QM1", "Q1"), 3);
}

TEST_F(MessageTest, GetAllWithWaitCommitsWhatItGotBeforeWaiting) {
  std::unique_ptr<Process> getter = StartQmctl(
      {"get", "QM1", "Q1", "--all", "--wait", "60", "--json"});
  MustRun({"put", "QM1", "Q1", "--text", "one", "--text", "two"});
  EXPECT_TRUE(WaitFor([&] {
    json q = ShowQueue("QM1", "Q1");
    // Depth 0 alone could also be seen while the get is still uncommitted. The put has already
    // returned, so an empty queue means the getter took both messages.
    return q["depth"] == 0 && q["uncommitted"] == 0;
  }));
  getter->Signal(SIGTERM);
  ProcessResult r = getter->Finish(kRunTimeout);
  std::vector<json> got = JsonLines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(DecodeBase64(got[1]["Data"]), "two");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);  // the end by signal took nothing back
}

TEST_F(MessageTest, WaitOnAnEmptyQueueEndsWithNoMessageAvailable) {
  // Fractions of a second are accepted, which keeps this test short.
  ProcessResult r = Qmctl({"get", "QM1", "Q1", "--wait", "0.2"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2033 MQRC_NO_MSG_AVAILABLE"), std::string::npos) << r.err;
}

TEST_F(MessageTest, ManyMessagesArriveWithoutProgressLinesOffATerminal) {
  // Enough messages that a sanitized build takes more than a second: a
  // pipe or a log file still gets no progress line.  A PostgreSQL put is
  // round trips to the server: fewer do, and stay well inside the run's
  // time limit.
  const int count = testsupport::StoreKind() == "postgresql" ? 5000 : 20000;
  ProcessResult r = Qmctl({"put", "QM1", "Q1", "--size", "100", "--count", std::to_string(count)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress lines would appear on standard error, so it has to be empty after a run this long.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "put " + std::to_string(count) + " messages on queue Q1\n");
  EXPECT_EQ(Depth("QM1", "Q1"), count);
  r = Qmctl({"get", "QM1", "Q1", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
}

TEST_F(MessageTest, PutSaysHowManyMessagesWentInUnlessQuiet) {
  EXPECT_EQ(MustRun({"put", "QM1", "Q1", "--text", "a"}), "put 1 message on queue Q1\n");
  EXPECT_EQ(MustRun({"put", "QM1", "Q1"}, "b\nc\n"), "put 2 messages on queue Q1\n");
  EXPECT_EQ(MustRun({"put", "QM1", "Q1", "--text", "d", "--quiet"}), "");
  // One message, two from standard input and one from the quiet put, which must still have put its
  // message.
  EXPECT_EQ(Depth("QM1", "Q1"), 4);
}

TEST_F(MessageTest, CarriageReturnOfCrLfLinesIsStripped) {
  // Three cases: a return before the newline goes, one inside the line stays, and one at the very
  // end of the input goes too.
  MustRun({"put", "QM1", "Q1"}, "one\r\ntw\ro\r\nthree\r");
  std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--all", "--json"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(DecodeBase64(got[0]["Data"]), "one");
  EXPECT_EQ(DecodeBase64(got[1]["Data"]), "tw\ro");
  EXPECT_EQ(DecodeBase64(got[2]["Data"]), "three");
}

TEST_F(MessageTest, BodiesAreBoundedByTheQueuesMaximumLengthBeforeAnyIsBuilt) {
  MustRun({"define", "QM1", "SMALLMSG", "--max-msg-length", "1000"});
  // args follow the queue name, input is fed to standard input, and error is a part of the
  // expected message.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // /dev/zero never ends, so the file case passes only if reading stops at the limit. The
  // 104857600 case must likewise be refused by its number, before a body of that size is built.
  const std::vector<Case> cases = {
      {{"--size", "1001"}, "", "--size 1001 is longer than 1000 bytes"},
      {{"--size", "104857600"}, "", "--size 104857600 is longer than 1000 bytes"},
      {{"--file", "/dev/zero"}, "", "--file /dev/zero is longer than 1000 bytes"},
      {{"--file", "/tmp"}, "", "--file /tmp is a directory"},
      {{"--text", std::string(1001, 't')}, "", "--text number 1 is longer than 1000 bytes"},
      {{}, std::string(300000, 'x'), "line 1 of standard input is longer than 1000 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"put", "QM1", "SMALLMSG"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Qmctl(args, c.input);
    EXPECT_EQ(r.exit_code, 1) << Describe(args);
    ASSERT_EQ(r.ErrLines().size(), 1u) << Describe(args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(Depth("QM1", "SMALLMSG"), 0);
  // The limit is inclusive: 1000 bytes pass where 1001 were refused.
  MustRun({"put", "QM1", "SMALLMSG", "--size", "1000"});
  // The queue is opened before any body is built: an unknown queue fails
  // at once, whatever size was asked for.
  ProcessResult r = Qmctl({"put", "QM1", "NOSUCHQ", "--size", "104857600"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("MQOPEN failed for queue NOSUCHQ: 2085"), std::string::npos) << r.err;
  // More than the queue manager takes is not even tried.
  r = Qmctl({"put", "QM1", "SMALLMSG", "--size", "2147483647"});
  // A value outside the option's range is a usage error, exit code 2, whereas a body too long for
  // this queue gave 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("'2147483647' is not a whole number from 0 to 104857600"), std::string::npos)
      << r.err;
}

TEST_F(MessageTest, JsonLoadRoundTripsBrowsedMessagesByteForByte) {
  // Holds NUL, bytes that are not valid UTF-8 and line ends, which would break a line-based form
  // if the body were not encoded. The explicit length keeps the leading NUL.
  std::string binary("\x00\x01\xfe\xff\n\r", 6);
  MustRun({"put", "QM1", "Q1", "--text", "plain"});
  // --expiry is left out on purpose for the comparison below: a remaining lifetime would change
  // between two browses.
  MustRun({"put",        "QM1",          "Q1",
           "--text",     "all set",      "--msg-id",
           "0102ab",     "--correl-id",  std::string(48, 'e'),
           "--feedback", "quit",         "--priority",
           "7",          "--persistent", "--format",
           "MYFMT",      "--ccsid",      "437",
           "--user",     "someone",      "--appl-name",
           "loader test"});
  MustRun({"put", "QM1", "Q1", "--file", WriteFile("bin", binary)});
  std::string saved = MustRun({"browse", "QM1", "Q1", "--all", "--json"});
  ASSERT_EQ(JsonLines(saved).size(), 3u);

  MustRun({"define", "QM1", "COPY"});
  EXPECT_EQ(MustRun({"put", "QM1", "COPY", "--json"}, saved), "put 3 messages on queue COPY\n");
  // Comparing the whole text covers identifiers, user, application name, put date and time as well
  // as bodies, so a load must keep them all and not stamp new ones.
  EXPECT_EQ(MustRun({"browse", "QM1", "COPY", "--all", "--json"}), saved);
  // Loading again keeps the identifiers: the copies are the same messages.
  MustRun({"put", "QM1", "COPY", "--json"}, saved);
  std::vector<json> twice = JsonLines(MustRun({"browse", "QM1", "COPY", "--all", "--json"}));
  ASSERT_EQ(twice.size(), 6u);
}

TEST_F(MessageTest, BadJsonLinesAreRefusedWithWhatWasCommitted) {
  std::string saved;
  for (int i = 0; i < 150; ++i) saved += "{\"Data\":\"eA==\"}\n";
  // A misspelt key is an error, not ignored. DataLength 2 contradicts the one byte in Data, and
  // priority 4294967296 is 2 to the power 32, which would become 0 if cut to 32 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "line 151 of standard input: not a JSON object"},
      {"{\"Data\":\"eA==\",\"Priorty\":3}", "unknown key Priorty"},
      {"{\"Data\":\"e!==\"}", "Data must be base64"},
      {"{\"Data\":\"eA==\",\"DataLength\":2}", "DataLength is 2 but Data holds 1 bytes"},
      {"{\"Data\":\"eA==\",\"MsgId\":\"xyz\"}", "MsgId must be 1 to 48 hexadecimal"},
      {"{\"Data\":\"eA==\",\"Format\":\"TOOLONGFMT\"}", "Format must be a string of at most 8"},
      {"{\"Data\":\"eA==\",\"Priority\":4294967296}", "Priority must be an integer"},
      {"{\"Format\":\"MQSTR\"}", "Data is missing"},
  };
  int64_t expected_depth = 0;
  for (const auto& [line, error] : cases) {
    ProcessResult r = Qmctl({"put", "QM1", "Q1", "--json"}, saved + line + "\n");
    EXPECT_EQ(r.exit_code, 1) << line;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    // The first 100 were committed as a batch; the rest of the open batch
    // was backed out, and the line says exactly that.
    EXPECT_NE(r.err.find("; 100 messages committed, the last 50 backed out"), std::string::npos)
        << r.err;
    // The queue is not emptied between cases, so each adds its committed 100: 100, 200 and so on
    // up to 800.
    expected_depth += 100;
    EXPECT_EQ(Depth("QM1", "Q1"), expected_depth);
  }
}

TEST_F(MessageTest, InterruptedLoadReportsExactlyWhatIsOnTheQueue) {
  std::string line = "{\"Data\":\"eA==\"}\n";
  std::unique_ptr<Process> putter = StartQmctl({"put", "QM1", "Q1", "--json"}, "",
                                               /*hold_input_open=*/true);
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += line;
  ASSERT_TRUE(putter->WriteInput(lines));
  // Waits until the first 250 are all in, so that the signal later falls on a run with a known
  // minimum.
  EXPECT_TRUE(WaitFor([&] { return Depth("QM1", "Q1") == 250; }));
  ASSERT_TRUE(putter->WriteInput(lines));
  // Sent right after the second 250 lines, so how many of them still go in varies from run to run.
  // The test therefore compares the report with the depth instead of a fixed count.
  putter->Signal(SIGINT);
  ProcessResult r = putter->Finish(kRunTimeout);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  int64_t depth = Depth("QM1", "Q1");
  EXPECT_GE(depth, 250);
  // With --json the report is a JSON error object.
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_EQ(json::parse(r.ErrLines()[0])["error"],
            "interrupted; " + std::to_string(depth) + " messages committed")
      << "depth " << depth;
  // An open unit of work left behind by the interrupted process would show up here.
  EXPECT_EQ(ShowQueue("QM1", "Q1")["uncommitted"], 0);
}

// SIGINT, SIGTERM and a hangup (SIGHUP, the terminal closed) all end the
// get the same way: what was got is committed and counted.
TEST_F(MessageTest, InterruptedGetReportsExactlyWhatLeftTheQueue) {
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    // Each round starts with an empty queue, because the getter of the round before took
    // everything.
    MustRun({"put", "QM1", "Q1", "--size", "10", "--count", "3"});
    std::unique_ptr<Process> getter = StartQmctl(
        {"get", "QM1", "Q1", "--all", "--wait", "60", "--json"});
    // Waits until the getter has committed all three and sits in its 60-second wait; a signal sent
    // earlier could find fewer messages got.
    EXPECT_TRUE(WaitFor([&] {
      json q = ShowQueue("QM1", "Q1");
      return q["depth"] == 0 && q["uncommitted"] == 0;
    }));
    getter->Signal(signal);
    ProcessResult r = getter->Finish(kRunTimeout);
    // The code is 130 for both signals; it does not vary with the signal number.
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(JsonLines(r.out).size(), 3u);
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_EQ(json::parse(r.ErrLines()[0])["error"], "interrupted; 3 messages got and committed");
  }
}

// A long line's Data is decoded straight from the line; every such line
// must still mean what a plain parse of it means, tricks included.
TEST_F(MessageTest, LongJsonLinesMeanWhatTheirParseMeans) {
  std::string bytes;
  // As in the large body test the pattern drifts, here every 512 bytes, so a chunk decoded at the
  // wrong place cannot pass.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 13 + i / 512) & 0xff);
  MustRun({"put", "QM1", "Q1", "--file", WriteFile("long.bin", bytes)});
  std::string line = MustRun({"get", "QM1", "Q1", "--json"});
  // Base64 turns every 3 bytes into 4 characters, so the 200000 bytes give 266668 characters of
  // Data, well into the long-line path.
  ASSERT_GT(line.size(), 200000u);
  json parsed = json::parse(line);
  const std::string data = parsed["Data"];
  const std::string small = "c21hbGw=";  // "small"
  struct LineCase {
    const char* what;
    std::string line;
    std::string body;   // what is put, when it is accepted
    std::string error;  // else a part of the error
  };
  // Accepted lines have an empty error and are compared by body; the others have an error text.
  // The keys ending in an escaped quote and Data would fool a plain search for the key. In the
  // escape case even the decoded text has 100001 characters, not a multiple of 4, so it cannot be
  // base64.
  const std::vector<LineCase> cases = {
      {"as written", line.substr(0, line.size() - 1), bytes, ""},
      {"blanks around the colon", "{\"Format\": \"\", \"Data\" :  \"" + data + "\"}", bytes, ""},
      {"Data first", "{\"Data\":\"" + data + "\",\"Priority\":3}", bytes, ""},
      {"the last of two Data keys wins", "{\"Data\":\"" + data + "\",\"Data\":\"" + small + "\"}",
       "small", ""},
      {"the last of two Data keys wins, the long one last",
       "{\"Data\":\"" + small + "\",\"Data\":\"" + data + "\"}", bytes, ""},
      {"a key that ends in Data inside another string",
       "{\"x\\\"Data\":\"" + small + "\",\"Data\":\"" + data + "\"}", "", "unknown key x\\\"Data"},
      {"a key that ends in Data after the real one",
       "{\"Data\":\"" + data + "\",\"x\\\"Data\":\"" + small + "\"}", "", "unknown key x\\\"Data"},
      {"an escape in Data", "{\"Data\":\"" + data.substr(0, 100000) + "\\u0041\"}", "",
       "Data must be base64 text"},
      {"DataLength that does not match", "{\"DataLength\":5,\"Data\":\"" + data + "\"}", "",
       "DataLength is 5 but Data holds 200000"},
      {"not base64", "{\"Data\":\"" + std::string(100000, '!') + "\"}", "",
       "Data must be base64 text"},
      {"cut short", "{\"Data\":\"" + data, "", "not a JSON object"},
      {"Data is not a string", "{\"Data\":[\"" + data + "\"]}", "", "Data must be base64 text"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same file is rewritten for every case, so only the current line is ever loaded.
    ProcessResult r = Qmctl(
        {"put", "QM1", "Q1", "--json", "--file", WriteFile("line.jsonl", c.line)});
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err.substr(0, 300);
      // Holds for every refused line because each accepted one is taken off the queue again below.
      EXPECT_EQ(Depth("QM1", "Q1"), 0);
      continue;
    }
    // The error text is cut to 300 characters in case it quotes a line of several hundred
    // thousand.
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
    std::vector<json> got = JsonLines(MustRun({"get", "QM1", "Q1", "--json"}));
    ASSERT_EQ(got.size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length, not two bodies of 200000
    // binary bytes.
    EXPECT_TRUE(DecodeBase64(got[0]["Data"]) == c.body) << got[0]["DataLength"];
  }
}

}  // namespace
}  // namespace qmctl_test
