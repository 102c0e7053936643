// optional_keys_test.cpp -- the configuration keys beyond the standard
// set: how they are looked up, reported, and kept apart from every other
// key under the prefix rule of the lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "krq/krq.h"
#include "test_support.h"

namespace {

using krqtest::Lines;
using krqtest::MaskRecords;
using krqtest::ReadFile;
using krqtest::StdoutCapture;
using krqtest::WorkingDir;
using krqtest::WriteFile;

// Every key of the standard set.  The numbered output queue keys stand in
// with the forms a lookup can make: two digits, and three from 100 on.
const std::vector<std::string> kStandardKeys = {
    "SequenceNumberFlag", "LogFile",
    "PerformLogging",     "TimeOut",
    "GetBufferSize",      "DestructiveGet",
    "GetWithConvert",     "UseArchive",
    "ArchiveFile",        "OpenInputQShared",
    "OutputQCount",       "QMgrName",
    "InputQName",         "OutputQName01",
    "OutputQName99",      "OutputQName100",
    "OutputQName999"};

bool IsPrefix(const std::string& prefix, const std::string& text) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A key is found on the first line that begins with it, so a key that is a
// prefix of another would read the other's line.  No optional key may be a
// prefix of any other key, nor any other key a prefix of an optional one.
// "OutputQName" itself is checked too: every numbered key begins with it.
TEST(OptionalKeys, NoKeyIsAPrefixOfAnother) {
  std::vector<std::string> others = kStandardKeys;
  others.push_back("OutputQName");
  for (const char* key : kOptionalKeys) others.push_back(key);
  for (const char* optional : kOptionalKeys) {
    for (const std::string& other : others) {
      if (other == optional) continue;
      EXPECT_FALSE(IsPrefix(optional, other)) << optional << " / " << other;
      EXPECT_FALSE(IsPrefix(other, optional)) << other << " / " << optional;
    }
  }
}

class OptionalKeyLoading : public ::testing::Test {
 protected:
  void TearDown() override { Terminate(); }

  // Loads krq.ini with content and keeps the masked log.
  void Load(const std::string& content) {
    WriteFile(work_.dir().File("krq.ini"), content);
    Initialize();
    StdoutCapture capture;
    result_ = GetInitFileParameters();
    capture.Finish();
    log_ = Lines(MaskRecords(ReadFile(work_.dir().File("krq.log"))));
  }

  // The records of the parameter report after "Output Queue Count".
  std::vector<std::string> ReportTail() {
    std::vector<std::string> tail;
    bool after = false;
    for (const std::string& line : log_) {
      if (after) tail.push_back(line.substr(36));
      if (line.find("Output Queue Count") != std::string::npos) after = true;
    }
    return tail;
  }

  WorkingDir work_;
  int32_t result_ = -1;
  std::vector<std::string> log_;
};

// Without any optional key every one is off and none is reported.
TEST_F(OptionalKeyLoading, MissingKeysAreOffAndNotReported) {
  Load(
      "QMgrName=QM1\nInputQName=IN\nMessagesPerCommit=\nMaxRate=\n"
      "BackoutQName=   \n");

  EXPECT_EQ(result_, KRQ_OK);
  EXPECT_EQ(KRQ_Global.OptionalKeysSet, 0);
  EXPECT_EQ(KRQ_Global.MessagesPerCommit, 1);
  EXPECT_EQ(KRQ_Global.MaxMessages, 0);
  EXPECT_EQ(KRQ_Global.MaxRate, 0);
  EXPECT_EQ(KRQ_Global.BackoutQName[0], '\0');
  EXPECT_EQ(KRQ_Global.BackoutThreshold, 0);
  EXPECT_EQ(KRQ_Global.StatisticsInterval, 0);
  EXPECT_TRUE(ReportTail().empty());
}

// Each key set in the file is loaded as the integer or name lookup gives
// it and reported once, in key order, lined up with the standard records;
// a value that is no number keeps the key off, is reported as written, and
// is marked for refusal.
TEST_F(OptionalKeyLoading, SetKeysAreLoadedAndReportedInOrder) {
  Load(
      "QMgrName=QM1\nInputQName=IN\nOutputQCount=1\nOutputQName01=OUT1\n"
      "StatisticsInterval=30\nBackoutThreshold=3\nBackoutQName= DEAD.Q \n"
      "MaxRate=abc\nMaxMessages=1000\nMessagesPerCommit=50\n");

  EXPECT_EQ(result_, KRQ_OK);
  EXPECT_EQ(KRQ_Global.MessagesPerCommit, 50);
  EXPECT_EQ(KRQ_Global.MaxMessages, 1000);
  EXPECT_EQ(KRQ_Global.MaxRate, 0);
  EXPECT_EQ(std::string(KRQ_Global.BackoutQName), "DEAD.Q");
  EXPECT_EQ(KRQ_Global.BackoutThreshold, 3);
  EXPECT_EQ(KRQ_Global.StatisticsInterval, 30);
  EXPECT_EQ(KRQ_Global.OptionalKeysBad, KRQ_KEY_MAX_RATE);
  EXPECT_EQ(ReportTail(),
            (std::vector<std::string>{
                "   Output Queue #01  : OUT1", "   MessagesPerCommit : 50",
                "   MaxMessages       : 1000", "   MaxRate           : abc",
                "   BackoutQName      : DEAD.Q", "   BackoutThreshold  : 3",
                "   StatisticsInterval: 30"}));
}

// The optional keys follow the same line rules as every key: the column
// cut of SequenceNumberFlag, nothing below an empty line, the first line
// of a key winning, and a name kept to 47 characters.
TEST_F(OptionalKeyLoading, LookupsFollowTheFileRules) {
  const std::string longName(60, 'B');
  Load("SequenceNumberFlag=Y\nMaxMessages=" + std::string(57, ' ') +
       "1234\n"
       "MaxRate=5\nMaxRate=7\nBackoutQName=" +
       longName +
       "\n\n"
       "MessagesPerCommit=9\n");

  EXPECT_EQ(KRQ_Global.MaxMessages, 12);
  EXPECT_EQ(KRQ_Global.MaxRate, 5);
  EXPECT_EQ(std::string(KRQ_Global.BackoutQName), longName.substr(0, 47));
  EXPECT_EQ(KRQ_Global.MessagesPerCommit, 1);
  EXPECT_EQ(KRQ_Global.OptionalKeysSet,
            KRQ_KEY_MAX_MESSAGES | KRQ_KEY_MAX_RATE | KRQ_KEY_BACKOUT_Q_NAME);
}

// Every integer value of an optional key is digits only, within the key's
// range, or it is marked for refusal with a text naming key and value; a
// blank value is no value, the same as a missing key.  Only the first bad
// key writes the refusal.
TEST_F(OptionalKeyLoading, IntegerValuesAreDigitsInRangeOrRefused) {
  struct Case {
    std::string line;
    int32_t bad;          // OptionalKeysBad after loading
    std::string refusal;  // OptionalRefusal after loading
  };
  const std::string all = " (0 to 2147483647)! ***";
  const std::vector<Case> cases = {
      {"MaxRate=0.5", KRQ_KEY_MAX_RATE,
       "*** Fatal Error: MaxRate 0.5 is not a usable number of gets per "
       "second (0 to 1000000000)! ***"},
      {"MaxRate=abc", KRQ_KEY_MAX_RATE,
       "*** Fatal Error: MaxRate abc is not a usable number of gets per "
       "second (0 to 1000000000)! ***"},
      {"MaxRate=1000000001", KRQ_KEY_MAX_RATE,
       "*** Fatal Error: MaxRate 1000000001 is not a usable number of gets "
       "per second (0 to 1000000000)! ***"},
      {"MaxMessages=-3", KRQ_KEY_MAX_MESSAGES,
       "*** Fatal Error: MaxMessages -3 is not a usable number of messages" +
           all},
      {"MaxMessages=+3", KRQ_KEY_MAX_MESSAGES,
       "*** Fatal Error: MaxMessages +3 is not a usable number of messages" +
           all},
      {"MaxMessages=2147483648", KRQ_KEY_MAX_MESSAGES,
       "*** Fatal Error: MaxMessages 2147483648 is not a usable number of "
       "messages" +
           all},
      {"StatisticsInterval=abc", KRQ_KEY_STATISTICS_INTERVAL,
       "*** Fatal Error: StatisticsInterval abc is not a usable number of "
       "seconds" +
           all},
      {"StatisticsInterval=30s", KRQ_KEY_STATISTICS_INTERVAL,
       "*** Fatal Error: StatisticsInterval 30s is not a usable number of "
       "seconds" +
           all},
      {"BackoutThreshold=3 4", KRQ_KEY_BACKOUT_THRESHOLD,
       "*** Fatal Error: BackoutThreshold 3 4 is not a usable backout count" +
           all},
      {"MessagesPerCommit=0", KRQ_KEY_MESSAGES_PER_COMMIT,
       "*** Fatal Error: MessagesPerCommit 0 is not a usable number of "
       "messages per commit (1 to 2147483647)! ***"},
      {"MessagesPerCommit=\t5", KRQ_KEY_MESSAGES_PER_COMMIT,
       "*** Fatal Error: MessagesPerCommit \t5 is not a usable number of "
       "messages per commit (1 to 2147483647)! ***"},
      {"MessagesPerCommit= ", 0, ""},
      {"MessagesPerCommit=", 0, ""},
      {"MessagesPerCommit=  007  ", 0, ""},
      {"MaxRate=0", 0, ""},
      {"MaxRate=1000000000", 0, ""},
      {"MaxMessages=2147483647", 0, ""},
      // Two bad values: the first one looked up is the one refused.
      {"StatisticsInterval=x\nMaxMessages=y",
       KRQ_KEY_MAX_MESSAGES | KRQ_KEY_STATISTICS_INTERVAL,
       "*** Fatal Error: MaxMessages y is not a usable number of messages" +
           all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Terminate();
    Load("QMgrName=QM1\nInputQName=IN\n" + c.line + "\n");
    EXPECT_EQ(result_, KRQ_OK);
    EXPECT_EQ(KRQ_Global.OptionalKeysBad, c.bad);
    EXPECT_EQ(std::string(KRQ_Global.OptionalRefusal), c.refusal);
    if (c.bad != 0) continue;
    if (c.line.rfind("MessagesPerCommit=  007", 0) == 0) {
      EXPECT_EQ(KRQ_Global.MessagesPerCommit, 7);
    }
  }
}

}  // namespace
