// unchanged_run_test.cpp -- a configuration without any of the optional
// keys gives exactly the run it always gave.
//
// Each scenario's whole run (standard output, every log record from the
// first to the last with time stamp and line number left out, the archive
// bytes and the depth of every queue afterwards) is compared with a record
// kept in golden/, taken from the program before any optional key existed.
// KRQ_WRITE_GOLDEN=1 rewrites the records from the program as built; only
// a deliberate change of the standard run may do that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krq_fixture.h"

namespace krqtest {
namespace {

// One standard run: the settings changed from the fixture's, the queue
// changes before the run and the messages on IN.
struct Scenario {
  const char* name;
  Settings settings;
  std::vector<Message> messages;
  int out2MaxDepth = 0;  // 0: the default depth
};

// Numbered(1) .. Numbered(count), then a quit message when quit is set.
std::vector<Message> Messages(int count, bool quit) {
  std::vector<Message> messages;
  for (int n = 1; n <= count; ++n) messages.push_back(Numbered(n));
  if (quit) messages.push_back(Quit());
  return messages;
}

// A message whose format the queue manager cannot convert.
std::vector<Message> Unconvertible() {
  std::vector<Message> messages = Messages(2, false);
  messages[0].format = "USERFMT ";
  return messages;
}

std::vector<Scenario> Scenarios() {
  std::vector<Message> longFirst = Messages(2, false);
  longFirst[0].body = "a body of twenty chr";
  return {
      {"destructive",
       {{"PerformLogging", "Y"}, {"UseArchive", "Y"}},
       Messages(4, true)},
      {"browse",
       {{"PerformLogging", "Y"}, {"DestructiveGet", "N"}},
       Messages(3, true)},
      {"quiet", {}, Messages(3, true)},
      {"empty-queue", {{"TimeOut", "1"}}, {}},
      {"put-fails", {{"PerformLogging", "Y"}}, Messages(5, false), 2},
      {"too-long", {{"GetBufferSize", "12"}}, longFirst},
      {"unconvertible", {{"GetWithConvert", "Y"}}, Unconvertible()},
  };
}

class UnchangedRun : public KrqTest {
 protected:
  // The run of scenario as one text: standard output, log records,
  // archive, depths.
  std::string Record(const Scenario& scenario) {
    if (scenario.out2MaxDepth != 0) {
      mqadmin::QueueChanges changes;
      changes.max_depth = scenario.out2MaxDepth;
      EXPECT_TRUE(mqadmin::AlterQueue("QM1", "OUT2", changes).ok());
    }
    PutMessages("IN", scenario.messages);
    KrqRun run = RunKrq(scenario.settings);
    std::ostringstream text;
    text << "# standard output\n" << run.out << "# log\n";
    for (const std::string& line : run.log) text << line << "\n";
    text << "# archive\n" << ReadFile("archive.txt") << "# depths\n";
    for (const char* queue : {"IN", "OUT1", "OUT2", "OUT3"}) {
      text << queue << " " << Depth(queue) << "\n";
    }
    return text.str();
  }
};

// The golden record of name.
std::string GoldenPath(const std::string& name) {
  return std::string(KRQ_GOLDEN_DIR) + "/" + name + ".txt";
}

TEST_F(UnchangedRun, EveryStandardRunIsAsRecorded) {
  const bool write = std::getenv("KRQ_WRITE_GOLDEN") != nullptr;
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    TearDown();
    SetUp();
    const std::string record = Record(scenario);
    if (write) {
      std::ofstream(GoldenPath(scenario.name), std::ios::binary) << record;
      continue;
    }
    std::ifstream golden(GoldenPath(scenario.name), std::ios::binary);
    ASSERT_TRUE(golden.good()) << "no record " << GoldenPath(scenario.name);
    std::ostringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(record, expected.str());
  }
}

// Every optional key written out with its off value changes nothing but
// the parameter report, which shows what the file sets.
TEST_F(UnchangedRun, OptionalKeysAtTheirOffValuesChangeOnlyTheReport) {
  const Settings off = {{"MessagesPerCommit", "1"},
                        {"MaxMessages", "0"},
                        {"MaxRate", "0"},
                        {"BackoutThreshold", "0"},
                        {"StatisticsInterval", "0"}};
  const std::vector<std::string> reported = {
      "INFO       MessagesPerCommit : 1\n",
      "INFO       MaxMessages       : 0\n",
      "INFO       MaxRate           : 0\n",
      "INFO       BackoutThreshold  : 0\n",
      "INFO       StatisticsInterval: 0\n"};
  for (Scenario scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    TearDown();
    SetUp();
    scenario.settings.insert(scenario.settings.end(), off.begin(), off.end());
    std::string record = Record(scenario);
    for (const std::string& line : reported) {
      const size_t at = record.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      record.erase(at, line.size());
    }
    std::ifstream golden(GoldenPath(scenario.name), std::ios::binary);
    std::ostringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(record, expected.str());
  }
}

}  // namespace
}  // namespace krqtest
