// trigger_monitor_test.cpp -- qmctl trigger-monitor starting real programs.
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qmctl_fixture.h"
#include "support/files.h"

namespace qmctl_test {
namespace {

using nlohmann::json;

// The arguments one start of the recorder received.
using Arguments = std::vector<std::string>;

// Runs qmctl trigger-monitor end to end on queue manager QM1 with INITQ as the initiation queue. A
// put on TQ makes a trigger message appear on INITQ, the monitor takes it and starts the recorder
// program, and the recorder leaves one file per start in record_dir_, which Records parses back
// into argument lists. Some tests put hand-made messages straight on INITQ instead. Tests that
// keep a monitor in the background call WaitForMonitor before they put, signal or quiesce.
class TriggerMonitorTest : public QmctlTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that dir() names, and record_dir_ lies inside it.
    QmctlTest::SetUp();
    record_dir_ = dir() + "/records";
    std::filesystem::create_directory(record_dir_);
    // Inherited by qmctl and from it by the started recorder.
    setenv("QMCTL_TEST_RECORD_DIR", record_dir_.c_str(), 1);
    MustRun({"create", "QM1"});
    MustRun({"define", "QM1", "INITQ"});
  }

  // A process running the recorder and a queue triggering it.
  void DefineTriggeredQueue(const std::string& type,
                            const std::string& appl_id = ARGV_RECORDER_PATH) {
    MustRun({"define-process", "QM1", "REC", "--appl-id", appl_id, "--env-data", "  env data  ",
             "--user-data", "user stuff"});
    MustRun({"define", "QM1", "TQ", "--trigger", "--trigger-type", type, "--initq", "INITQ",
             "--process", "REC", "--trigger-data", "krq.ini"});
  }

  // Every recorded start, in no particular order.
  std::vector<Arguments> Records() {
    std::vector<Arguments> records;
    for (const auto& entry : std::filesystem::directory_iterator(record_dir_)) {
      std::string name = entry.path().filename().string();
      // A record still under its .tmp name is not counted, so polling while recorders run sees
      // finished files only.
      if (name.find(".tmp") != std::string::npos) continue;
      std::string content = testsupport::ReadFile(entry.path().string());
      // A record is the argument count, a newline, then each argument ended by a NUL: "2\nab\0c\0"
      // gives start 2 and the arguments "ab" and "c". An empty argument is kept as an empty
      // string.
      std::size_t newline = content.find('\n');
      Arguments args;
      std::size_t start = newline + 1;
      while (start < content.size()) {
        std::size_t end = content.find('\0', start);
        args.push_back(content.substr(start, end - start));
        start = end + 1;
      }
      // Compares the count the recorder wrote with the arguments parsed, so a cut-off record fails
      // the test.
      EXPECT_EQ(std::to_string(args.size()), content.substr(0, newline));
      records.push_back(args);
    }
    return records;
  }

  // Waits until a monitor has the initiation queue open for input.
  bool WaitForMonitor() {
    return WaitFor([&] { return ShowQueue("QM1", "INITQ")["open_input"] == 1; });
  }

  std::string record_dir_;
};

// The field of the 732-character trigger message at `offset`.
std::string Field(const std::string& tmc2, std::size_t offset, std::size_t size) {
  return tmc2.substr(offset, size);
}

// `text` blank-padded to `size`, as a trigger message field.
std::string Padded(const std::string& text, std::size_t size) {
  // text must not be longer than size, because the subtraction is unsigned.
  return text + std::string(size - text.size(), ' ');
}

TEST_F(TriggerMonitorTest, StartsTheProcessWithTheCharacterTriggerMessage) {
  DefineTriggeredQueue("first");
  MustRun({"put", "QM1", "TQ", "--text", "wake up"});
  // The put took TQ from empty to one message, which is what trigger type "first" reacts to, so
  // the trigger message is there before the monitor runs.
  ASSERT_EQ(Depth("QM1", "INITQ"), 1);

  // "" is the default queue manager; the trigger message names it.
  ProcessResult r = Qmctl({"trigger-monitor", "", "INITQ", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("started " ARGV_RECORDER_PATH), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exited with status 0"), std::string::npos) << r.err;

  std::vector<Arguments> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const Arguments& args = records[0];
  ASSERT_EQ(args.size(), 2u);
  const std::string& tmc2 = args[0];
  ASSERT_EQ(tmc2.size(), 732u);
  // The fields follow each other without gaps, each offset being the previous one plus its size: 8
  // + 48 = 56, 56 + 48 = 104, up to 684 + 48 = 732. Numbers are in character form here, four
  // characters wide.
  EXPECT_EQ(Field(tmc2, 0, 8), "TMC    2");
  EXPECT_EQ(Field(tmc2, 8, 48), Padded("TQ", 48));
  EXPECT_EQ(Field(tmc2, 56, 48), Padded("REC", 48));
  EXPECT_EQ(Field(tmc2, 104, 64), Padded("krq.ini", 64));
  EXPECT_EQ(Field(tmc2, 168, 4), "   6");
  EXPECT_EQ(Field(tmc2, 172, 256), Padded(ARGV_RECORDER_PATH, 256));
  // Leading blanks survive in the message while trailing ones merge into the padding; the separate
  // argument checked below has lost both.
  EXPECT_EQ(Field(tmc2, 428, 128), Padded("  env data", 128));
  EXPECT_EQ(Field(tmc2, 556, 128), Padded("user stuff", 128));
  EXPECT_EQ(Field(tmc2, 684, 48), Padded("QM1", 48));
  EXPECT_EQ(args[1], "env data");
  EXPECT_EQ(Depth("QM1", "INITQ"), 0);
  EXPECT_EQ(Depth("QM1", "TQ"), 1);  // the program, not the monitor, reads it
}

TEST_F(TriggerMonitorTest, MalformedMessagesAreReportedAndSkipped) {
  DefineTriggeredQueue("first");
  std::string wrong_length(100, 'x');
  MustRun({"put", "QM1", "INITQ", "--text", "not a trigger message"});
  MustRun({"put", "QM1", "INITQ", "--text", wrong_length, "--format", "MQTRIG"});
  MustRun({"put", "QM1", "INITQ", "--size", "5000", "--format", "MQTRIG"});
  // The length of a real trigger message, so here the content has to give it away rather than the
  // size.
  MustRun({"put", "QM1", "INITQ", "--size", "684", "--format", "MQTRIG"});
  // Put last, so the single recorded start shows that the monitor went on past the four bad
  // messages.
  MustRun({"put", "QM1", "TQ", "--text", "wake up"});

  ProcessResult r = Qmctl({"trigger-monitor", "QM1", "INITQ", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int malformed = 0;
  for (const std::string& line : r.ErrLines()) {
    if (line.find("malformed trigger message") != std::string::npos) ++malformed;
  }
  EXPECT_EQ(malformed, 4) << r.err;
  EXPECT_NE(r.err.find("length is 100 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("length is 5000 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("StrucId"), std::string::npos) << r.err;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Depth("QM1", "INITQ"), 0);
}

TEST_F(TriggerMonitorTest, AnApplIdThatCannotBeStartedIsAnErrorLine) {
  // Nothing creates this file in the fresh directory, so the start has to fail.
  DefineTriggeredQueue("first", dir() + "/no-such-program");
  MustRun({"put", "QM1", "TQ", "--text", "wake up"});
  ProcessResult r = Qmctl({"trigger-monitor", "QM1", "INITQ", "--once"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("cannot start " + dir() + "/no-such-program"), std::string::npos) << r.err;
  EXPECT_EQ(r.signal, 0);
}

// An MQTM (684 bytes) whose ApplId holds `appl_id` as is, blank-padded.
std::string TriggerMessageWithApplId(const std::string& appl_id) {
  // Starting from blanks leaves the unset fields blank. Each replace swaps equal lengths, so the
  // total stays 684; the two integers go in as native binary, unlike the character form the
  // program receives.
  std::string tm(684, ' ');
  tm.replace(0, 4, "TM  ");
  int32_t version = 1;
  tm.replace(4, 4, reinterpret_cast<const char*>(&version), 4);
  tm.replace(8, 2, "TQ");
  int32_t appl_type = 6;
  tm.replace(168, 4, reinterpret_cast<const char*>(&appl_type), 4);
  tm.replace(172, appl_id.size(), appl_id);
  return tm;
}

TEST_F(TriggerMonitorTest, LogsTheApplIdUpToAnEmbeddedNulAsItRunsIt) {
  std::string appl_id = std::string(ARGV_RECORDER_PATH) + std::string(1, '\0') + "junk";
  std::string path = dir() + "/tm.bin";
  // The message travels in a file because a command-line argument cannot contain a NUL. The
  // temporary stream is destroyed at the end of this statement, which flushes and closes the file
  // before qmctl reads it.
  std::ofstream(path, std::ios::binary) << TriggerMessageWithApplId(appl_id);
  MustRun({"put", "QM1", "INITQ", "--file", path, "--format", "MQTRIG"});
  ProcessResult r = Qmctl({"trigger-monitor", "QM1", "INITQ", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // " (pid" directly after the path shows that neither the padding nor the text behind the NUL was
  // logged.
  EXPECT_NE(r.err.find("started " ARGV_RECORDER_PATH " (pid"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("junk"), std::string::npos) << r.err;
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(TriggerMonitorTest, RunsEveryTriggeredStartAndEndsOnSigterm) {
  DefineTriggeredQueue("every");
  std::unique_ptr<Process> monitor = StartQmctl({"trigger-monitor", "QM1", "INITQ"});
  ASSERT_TRUE(WaitForMonitor());
  MustRun({"put", "QM1", "TQ", "--text", "1", "--text", "2", "--text", "3"});
  // Waiting for all three records before the signal keeps SIGTERM from ending the monitor with
  // starts still to make.
  EXPECT_TRUE(WaitFor([&] { return Records().size() == 3; }));
  monitor->Signal(SIGTERM);
  ProcessResult r = monitor->Finish(kRunTimeout);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
}

TEST_F(TriggerMonitorTest, EndsCleanlyWhenTheQueueManagerQuiesces) {
  std::unique_ptr<Process> monitor = StartQmctl({"trigger-monitor", "QM1", "INITQ"});
  // Without this wait the quiesce could arrive before the monitor has opened the queue, and the
  // test would not exercise a waiting monitor.
  ASSERT_TRUE(WaitForMonitor());
  MustRun({"quiesce", "QM1"});
  ProcessResult r = monitor->Finish(kRunTimeout);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("quiescing"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qmctl_test
