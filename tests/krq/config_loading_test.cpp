// config_loading_test.cpp -- the settings of a run loaded from krq.ini,
// the messages about them, the start-up banner, the output queue table and
// the parameter report.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config.h"
#include "krq/krq.h"
#include "test_support.h"

namespace {

using krqtest::FileExists;
using krqtest::Lines;
using krqtest::MaskRecords;
using krqtest::ReadFile;
using krqtest::StdoutCapture;
using krqtest::WorkingDir;
using krqtest::WriteFile;

// Each test runs in a fresh working directory, so that the default file
// names krq.ini, krq.log and krq-archive.txt land in it.
class ConfigLoading : public ::testing::Test {
 protected:
  // KRQ_Global is one object for the whole test process, so every test has to end with Terminate
  // to undo the Initialize in Load before the next test loads its own settings.
  void TearDown() override { Terminate(); }

  // Writes content as krq.ini (unless null), loads it, and keeps the
  // result, standard output and the masked log.
  void Load(const char* content) {
    // A null content leaves the file out altogether, which is a different case from an empty file.
    if (content != nullptr) WriteFile(work_.dir().File("krq.ini"), content);
    Initialize();
    // The capture starts after Initialize and is finished before the log is read, so stdout_ holds
    // just what the loading itself printed.
    StdoutCapture capture;
    result_ = GetInitFileParameters();
    stdout_ = MaskRecords(capture.Finish());
    // The log name is taken from KRQ_Global after loading, because a test may set LogFile to
    // something other than krq.log.
    log_ = MaskRecords(ReadFile(work_.dir().File(KRQ_Global.LogFile)));
  }

  std::string Name(const MQCHAR* field) {
    // The strnlen bound keeps the read inside the field even when it has no terminating NUL.
    return std::string(field, strnlen(field, MQ_Q_NAME_LENGTH));
  }

  WorkingDir work_;
  // Holds the value returned by GetInitFileParameters; -1 until Load has run.
  int32_t result_ = -1;
  std::string stdout_;
  std::string log_;
};

// The five records that open a log, in masked form. The last two carry settings, so the constant
// only fits runs that log to krq.log with PerformLogging at N.
const char kBanner[] =
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: "
    "********************************************\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: KRQ is now starting.\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: KRQ version 1.4.0 (Linux)\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: Current Log file is krq.log\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: PerformLogging=N\n";

// A missing krq.ini is no error: the result is KRQ_OK, nothing is printed, and the log does not
// mention the file.
TEST_F(ConfigLoading, NoFileGivesEveryDefault) {
  Load(nullptr);

  EXPECT_EQ(result_, KRQ_OK);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(KRQ_Global.SequenceNumberFlag, 'N');
  EXPECT_STREQ(KRQ_Global.LogFile, "krq.log");
  EXPECT_STREQ(KRQ_Global.PerformLogging, "N");
  EXPECT_EQ(KRQ_Global.TimeOut, 10);
  EXPECT_EQ(KRQ_Global.GetBufferSize, 65536);
  EXPECT_STREQ(KRQ_Global.DestructiveGet, "Y");
  EXPECT_STREQ(KRQ_Global.GetWithConvert, "Y");
  EXPECT_STREQ(KRQ_Global.UseArchive, "N");
  EXPECT_STREQ(KRQ_Global.ArchiveFile, "krq-archive.txt");
  EXPECT_STREQ(KRQ_Global.OpenInputQShared, "Y");
  EXPECT_EQ(KRQ_Global.OutputQCount, 0);
  // With a count of 0 no table is allocated, so the pointer stays null. A count above 0 whose
  // names are all missing does leave a table, as NoNameAtAllLeavesAnEmptyTable shows.
  EXPECT_EQ(KRQ_Global.OutputQs, nullptr);
  EXPECT_EQ(Name(KRQ_Global.QMgrName), "");
  EXPECT_EQ(Name(KRQ_Global.InputQName), "");
  // The whole log is compared, so an added, dropped or reordered record fails here. Only the two
  // names are warned about, since they have no default to fall back on.
  EXPECT_EQ(
      log_,
      std::string(kBanner) +
          "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: QMgrName has no value\n"
          "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: InputQName has no value\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: The following are the "
          "parameters used for this execution.\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    DestructiveGet    : Y\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    GetWithConvert    : Y\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Get Buffer Size   : "
          "65536\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    OpenInputQShared  : Y\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    TimeOut value     : 10\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    UseArchive        : N\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    ArchiveFile       : "
          "krq-archive.txt\n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Queue Manager Name: \n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Input Queue Name  : \n"
          "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Output Queue Count: 0\n");
}

// One switch key with one line in the file (or none), and the character
// that loading must leave; an empty value must also log its warning.
struct SwitchCase {
  const char* name;
  const char* key;
  const char* line;  // null: no line for the key
  char expected;
};

// GoogleTest finds this overload by the parameter's namespace and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// A missing line, an empty value and an unknown value are three separate cases. DestructiveGet
// gives Y without a line, N for an empty value and Y again for "0". Only the first character
// counts, so "yes" gives Y and "No" gives N, but a lower-case n is not taken for DestructiveGet
// and falls back to Y.
const SwitchCase kSwitchCases[] = {
    {"PerformLoggingMissing", "PerformLogging", nullptr, 'N'},
    {"PerformLoggingEmpty", "PerformLogging", "PerformLogging=", 'N'},
    {"PerformLoggingLowerY", "PerformLogging", "PerformLogging=yes", 'Y'},
    {"PerformLoggingOther", "PerformLogging", "PerformLogging=x", 'N'},
    {"DestructiveGetMissing", "DestructiveGet", nullptr, 'Y'},
    {"DestructiveGetEmpty", "DestructiveGet", "DestructiveGet=  ", 'N'},
    {"DestructiveGetUpperN", "DestructiveGet", "DestructiveGet=N", 'N'},
    {"DestructiveGetLowerNFallsBack", "DestructiveGet", "DestructiveGet=n",
     'Y'},
    {"DestructiveGetOtherFallsBack", "DestructiveGet", "DestructiveGet=0", 'Y'},
    {"GetWithConvertMissing", "GetWithConvert", nullptr, 'Y'},
    {"GetWithConvertEmpty", "GetWithConvert", "GetWithConvert=", 'N'},
    {"GetWithConvertNo", "GetWithConvert", "GetWithConvert=No", 'N'},
    {"GetWithConvertOtherFallsBack", "GetWithConvert", "GetWithConvert=?", 'Y'},
    {"UseArchiveMissing", "UseArchive", nullptr, 'N'},
    {"UseArchiveEmpty", "UseArchive", "UseArchive=", 'N'},
    {"UseArchiveY", "UseArchive", "UseArchive=Y", 'Y'},
    {"UseArchiveOtherFallsBack", "UseArchive", "UseArchive=j", 'N'},
    {"OpenInputQSharedMissing", "OpenInputQShared", nullptr, 'Y'},
    {"OpenInputQSharedEmpty", "OpenInputQShared", "OpenInputQShared=", 'N'},
    {"OpenInputQSharedOtherFallsBackToN", "OpenInputQShared",
     "OpenInputQShared=x", 'N'},
    {"OpenInputQSharedLowerY", "OpenInputQShared", "OpenInputQShared=y", 'Y'},
    {"SequenceNumberFlagMissing", "SequenceNumberFlag", nullptr, 'N'},
    {"SequenceNumberFlagLowerY", "SequenceNumberFlag", "SequenceNumberFlag=y",
     'Y'},
    {"SequenceNumberFlagOther", "SequenceNumberFlag", "SequenceNumberFlag=1",
     'N'},
};

// ConfigLoading already derives from testing::Test, so only the parameter interface is added,
// which supplies GetParam.
class SwitchLoading : public ConfigLoading,
                      public ::testing::WithParamInterface<SwitchCase> {};

// Returns the switch character that loading left for key.
char SwitchValue(const std::string& key) {
  // Only the first character of each switch is looked at. A key not listed here falls through to
  // SequenceNumberFlag, so a new switch needs its own line or its cases would check the wrong
  // field.
  if (key == "PerformLogging") return KRQ_Global.PerformLogging[0];
  if (key == "DestructiveGet") return KRQ_Global.DestructiveGet[0];
  if (key == "GetWithConvert") return KRQ_Global.GetWithConvert[0];
  if (key == "UseArchive") return KRQ_Global.UseArchive[0];
  if (key == "OpenInputQShared") return KRQ_Global.OpenInputQShared[0];
  return KRQ_Global.SequenceNumberFlag;
}

TEST_P(SwitchLoading, NormalisesToYOrN) {
  const SwitchCase& c = GetParam();
  // Both names are given so that their own "has no value" warnings stay out of the log.
  std::string content = "QMgrName=QM\nInputQName=IN\n";
  if (c.line != nullptr) content += std::string(c.line) + "\n";
  Load(content.c_str());

  EXPECT_EQ(SwitchValue(c.key), c.expected);
  std::string warning = "WARNING #NNNNN: " + std::string(c.key) +
                        " has no value";
  // The search starts just after the key and its equals sign and looks for anything but a blank.
  // For "DestructiveGet=  " it starts at index 15, finds only blanks and yields true. A case
  // without a line counts as not empty, since a missing key must not warn.
  bool empty = c.line != nullptr &&
               std::string(c.line).find_first_not_of(
                   " ", std::strlen(c.key) + 1) == std::string::npos;
  // An empty SequenceNumberFlag is reported before the log file is known.
  const std::string& where = std::string(c.key) == "SequenceNumberFlag"
                                 ? stdout_
                                 : log_;
  // Comparing the two flags tests both directions: the warning must be there for an empty value
  // and must be absent for every other case.
  EXPECT_EQ(where.find(warning) != std::string::npos, empty) << where;
  // The remaining check is for PerformLogging alone, the only switch whose value the banner shows.
  if (c.key != std::string("PerformLogging")) return;
  EXPECT_NE(log_.find("PerformLogging=" + std::string(1, c.expected) + "\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ConfigLoading, SwitchLoading,
                         ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) {
                           // GoogleTest requires these names to be unique within the suite and
                           // made of plain letters, digits or underscores, which limits what a
                           // case may be called.
                           return std::string(info.param.name);
                         });

TEST_F(ConfigLoading, EmptySequenceNumberFlagWarnsOnStandardOutput) {
  Load("SequenceNumberFlag=\nQMgrName=QM\nInputQName=IN\n");
  EXPECT_EQ(stdout_,
            "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: "
            "SequenceNumberFlag has no value\n");
  EXPECT_EQ(log_.find("SequenceNumberFlag"), std::string::npos);
  // rfind with position 0 can only match at the very start, so this is a starts-with test that
  // does not scan the rest of the log.
  EXPECT_EQ(log_.rfind(kBanner, 0), 0u) << log_;
}

TEST_F(ConfigLoading, EmptyLogFileWritesThreeLinesAndUsesTheDefault) {
  Load("LogFile=   \nQMgrName=QM\nInputQName=IN\n");
  // Blanks alone count as no value. These lines carry no time stamp or level, unlike the warning
  // for an empty SequenceNumberFlag.
  EXPECT_EQ(stdout_,
            "Error: LogFile was not found.\n"
            "Specify the LogFile name in the configuration file\n"
            "Using default value: krq.log\n");
  EXPECT_STREQ(KRQ_Global.LogFile, "krq.log");
  EXPECT_EQ(log_.rfind(kBanner, 0), 0u) << log_;
}

TEST_F(ConfigLoading, EmptyArchiveFileWritesThreeLinesAndUsesTheDefault) {
  Load("ArchiveFile=\nQMgrName=QM\nInputQName=IN\n");
  EXPECT_EQ(stdout_,
            "Error: ArchiveFile was not found.\n"
            "Specify the ArchiveFile name in the configuration file\n"
            "Using default value: krq-archive.txt\n");
  EXPECT_STREQ(KRQ_Global.ArchiveFile, "krq-archive.txt");
}

TEST_F(ConfigLoading, NamedFilesAreTaken) {
  Load(
      "LogFile=run.log\nArchiveFile=bodies.txt\nQMgrName=QM\n"
      "InputQName=IN\n");
  EXPECT_EQ(stdout_, "");
  EXPECT_STREQ(KRQ_Global.LogFile, "run.log");
  EXPECT_STREQ(KRQ_Global.ArchiveFile, "bodies.txt");
  // The default log must not even be created, so no record may be written before LogFile has been
  // read.
  EXPECT_FALSE(FileExists(work_.dir().File("krq.log")));
  EXPECT_NE(log_.find("Current Log file is run.log\n"), std::string::npos);
  EXPECT_NE(log_.find("ArchiveFile       : bodies.txt\n"), std::string::npos);
}

TEST_F(ConfigLoading, EmptyPerformLoggingWarningIsTheFirstRecord) {
  Load("PerformLogging=\nQMgrName=QM\nInputQName=IN\n");
  std::vector<std::string> lines = Lines(log_);
  // One warning plus the five banner records. As an ASSERT it also protects the access to
  // lines[0].
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: PerformLogging has no value");
  // The extra 1 skips the line feed after the warning, so the banner has to follow directly. It
  // still matches the constant because the empty value leaves PerformLogging at N.
  EXPECT_EQ(log_.substr(lines[0].size() + 1, std::strlen(kBanner)), kBanner);
}

TEST_F(ConfigLoading, SequenceNumberFlagYCutsLaterLookupsAtColumn71) {
  std::string longName = std::string(80, 'l');
  std::string content = "SequenceNumberFlag=Y\nLogFile=" + longName +
                        "\nQMgrName=QM\nInputQName=IN\n";
  Load(content.c_str());
  EXPECT_EQ(KRQ_Global.SequenceNumberFlag, 'Y');
  // With the flag at Y only the first 71 characters of a line are used. "LogFile=" takes 8 of
  // them, which leaves 63 for the name.
  EXPECT_EQ(std::string(KRQ_Global.LogFile), longName.substr(0, 63));
  EXPECT_NE(log_.find("Current Log file is " + longName.substr(0, 63) + "\n"),
            std::string::npos);
}

TEST_F(ConfigLoading, SequenceNumberFlagNLeavesLinesWhole) {
  std::string longName = std::string(80, 'l');
  std::string content = "SequenceNumberFlag=N\nLogFile=" + longName + "\n";
  Load(content.c_str());
  // Without the cut all 80 characters arrive, so the loss in the test above comes from the flag
  // and not from the size of the field.
  EXPECT_EQ(std::string(KRQ_Global.LogFile), longName);
}

// A line longer than one read is ignored whole, with a warning naming it
// after the banner: a 5,000-character LogFile is not cut to some other
// name, and the tail of a long comment is not read as a key of its own.
// A byte-order mark before the first key hides nothing.
TEST_F(ConfigLoading, LongLinesAreIgnoredWithAWarningAndAByteOrderMarkSkipped) {
  // The comment line is built to hit the boundary: "; " and 253 characters fill 255, so a reader
  // that carried on with the rest as a new line would see "InputQName=OUT3" at its start. The line
  // count runs on over ignored lines, which gives the numbers 2 and 3 below.
  const std::string content = "\xEF\xBB\xBFQMgrName=QM\nLogFile=" +
                              std::string(5000, 'l') + "\n; " +
                              std::string(253, 'x') +
                              "InputQName=OUT3\nInputQName=IN\n";
  Load(content.c_str());
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(Name(KRQ_Global.QMgrName), "QM");
  // IN and not OUT3 shows that the tail of the long comment was dropped, and that the key on the
  // line after it was still read.
  EXPECT_EQ(Name(KRQ_Global.InputQName), "IN");
  EXPECT_STREQ(KRQ_Global.LogFile, "krq.log");
  EXPECT_EQ(log_.rfind(kBanner, 0), 0u) << log_;
  // The match is anchored directly behind the banner and runs into the report, so the two warnings
  // are the only records between them. Neither name is reported as missing, which also shows that
  // the byte-order mark did not hide QMgrName.
  EXPECT_EQ(
      log_.substr(std::strlen(kBanner))
          .rfind("YYYY/MM/DD hh:mm:ss WARNING #NNNNN: Line 2 of configuration "
                 "file krq.ini is longer than 255 characters; it is ignored.\n"
                 "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: Line 3 of configuration "
                 "file krq.ini is longer than 255 characters; it is ignored.\n"
                 "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: The following",
                 0),
      0u)
      << log_;
}

// Integer keys: TimeOut has the default 10 for an empty value and 0 for
// blanks only.
struct IntKeyCase {
  const char* name;
  const char* content;
  int32_t timeOut;
  int32_t bufferSize;
};

void PrintTo(const IntKeyCase& c, std::ostream* os) { *os << c.name; }

// Empty and blank are different for these keys: "TimeOut=" keeps the default 10, whereas "TimeOut=
// " is converted as a number and gives 0. Negative values also end as 0, and GetBufferSize follows
// the same pattern with its default of 65536.
const IntKeyCase kIntKeyCases[] = {
    {"Missing", "", 10, 65536},
    {"Empty", "TimeOut=\nGetBufferSize=\n", 10, 65536},
    {"BlanksOnly", "TimeOut=   \nGetBufferSize=  \n", 0, 0},
    {"Values", "TimeOut=3\nGetBufferSize=4096\n", 3, 4096},
    {"Negative", "TimeOut=-1\nGetBufferSize=-1\n", 0, 0},
};

class IntKeyLoading : public ConfigLoading,
                      public ::testing::WithParamInterface<IntKeyCase> {};

TEST_P(IntKeyLoading, TakesValueOrDefault) {
  Load(GetParam().content);
  EXPECT_EQ(KRQ_Global.TimeOut, GetParam().timeOut);
  EXPECT_EQ(KRQ_Global.GetBufferSize, GetParam().bufferSize);
}

INSTANTIATE_TEST_SUITE_P(ConfigLoading, IntKeyLoading,
                         ::testing::ValuesIn(kIntKeyCases),
                         [](const ::testing::TestParamInfo<IntKeyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ConfigLoading, NamesKeepAtMost47Characters) {
  std::string name48(48, 'M');
  std::string content = "QMgrName=" + name48 + "\nInputQName=  IN.Q  \n";
  Load(content.c_str());
  EXPECT_EQ(Name(KRQ_Global.QMgrName), name48.substr(0, 47));
  // The field has 48 bytes and the last one is kept for the NUL, so a 48-character name loses its
  // final character. Blanks around a value are stripped on both sides, as the input queue name
  // shows.
  EXPECT_EQ(KRQ_Global.QMgrName[47], '\0');
  EXPECT_EQ(Name(KRQ_Global.InputQName), "IN.Q");
  EXPECT_NE(log_.find("Queue Manager Name: " + name48.substr(0, 47) + "\n"),
            std::string::npos);
  EXPECT_NE(log_.find("Input Queue Name  : IN.Q\n"), std::string::npos);
}

TEST_F(ConfigLoading, MissingOutputQNameIsSkippedAndTheTablePacked) {
  Load(
      "QMgrName=QM\nInputQName=IN\nOutputQCount=3\n"
      "OutputQName01=FIRST\nOutputQName03=THIRD\n");
  EXPECT_EQ(result_, KRQ_OK);
  // An ASSERT, because the table is indexed below.
  ASSERT_NE(KRQ_Global.OutputQs, nullptr);
  // The count is lowered from the configured 3 to the number of names found, so code that walks
  // the table meets no gap.
  EXPECT_EQ(KRQ_Global.OutputQCount, 2);
  EXPECT_EQ(Name(KRQ_Global.OutputQs[0].QName), "FIRST");
  EXPECT_EQ(Name(KRQ_Global.OutputQs[1].QName), "THIRD");
  // The third entry can still be read, since the table was sized for the configured count before
  // the names were looked up. It must be blank and closed like any unused entry.
  EXPECT_EQ(Name(KRQ_Global.OutputQs[2].QName), "");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(KRQ_Global.OutputQs[i].IsOpen, 0);
    EXPECT_EQ(KRQ_Global.OutputQs[i].Hobj, 0);
  }
  std::string tail =
      "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: OutputQName02 has no value\n"
      "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: The following are the parameters "
      "used for this execution.\n";
  EXPECT_NE(log_.find(tail), std::string::npos) << log_;
  // The report numbers entries by their place in the packed table, not by their key: THIRD comes
  // from OutputQName03 but is shown as #02.
  std::string report =
      "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Output Queue Count: 2\n"
      "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Output Queue #01  : FIRST\n"
      "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Output Queue #02  : THIRD\n";
  // Checked first because the subtraction below is unsigned and would wrap around for a shorter
  // log.
  ASSERT_GE(log_.size(), report.size());
  EXPECT_EQ(log_.substr(log_.size() - report.size()), report);
}

TEST_F(ConfigLoading, OnlyTheConfiguredCountOfNamesIsRead) {
  Load(
      "QMgrName=QM\nInputQName=IN\nOutputQCount=2\n"
      "OutputQName01=A\nOutputQName02=B\nOutputQName03=C\n");
  EXPECT_EQ(KRQ_Global.OutputQCount, 2);
  // The masked record numbers read #NNNNN, so "#03" could only come from a third queue in the
  // report.
  EXPECT_EQ(log_.find("#03"), std::string::npos);
  EXPECT_EQ(log_.find(": C\n"), std::string::npos);
}

TEST_F(ConfigLoading, NoNameAtAllLeavesAnEmptyTable) {
  Load("QMgrName=QM\nInputQName=IN\nOutputQCount=2\n");
  EXPECT_EQ(result_, KRQ_OK);
  // The table exists because the count was 2, yet no entry is in use. A null pointer is therefore
  // not the sign of an empty table; the count is.
  EXPECT_NE(KRQ_Global.OutputQs, nullptr);
  EXPECT_EQ(KRQ_Global.OutputQCount, 0);
  EXPECT_NE(log_.find("WARNING #NNNNN: OutputQName01 has no value\n"
                      "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: OutputQName02 has "
                      "no value\n"),
            std::string::npos);
  EXPECT_NE(log_.find("Output Queue Count: 0\n"), std::string::npos);
}

TEST_F(ConfigLoading, KeysFrom100OnHaveThreeDigits) {
  std::string content =
      "QMgrName=QM\nInputQName=IN\nOutputQCount=100\n"
      "OutputQName100=HUNDRED\n";
  Load(content.c_str());
  // Keys match as prefixes: the line of OutputQName100 is also the line of
  // OutputQName10, so it supplies two records; every other key is missing.
  ASSERT_EQ(KRQ_Global.OutputQCount, 2);
  // Entry 0 was filled by the lookup of OutputQName10 and entry 1 by that of OutputQName100, both
  // from the same line.
  EXPECT_EQ(Name(KRQ_Global.OutputQs[0].QName), "HUNDRED");
  EXPECT_EQ(Name(KRQ_Global.OutputQs[1].QName), "HUNDRED");
  EXPECT_NE(log_.find("OutputQName99 has no value\n"), std::string::npos);
  EXPECT_EQ(log_.find("OutputQName100 has no value"), std::string::npos);
}

// Counts whose table cannot be sized in 32 bits take the allocation
// failure path: the fatal error, result 12, no table and no name read.
struct CountCase {
  const char* name;
  const char* content;
  // The count left in KRQ_Global after the failure; a value too large for 32 bits is held at
  // INT32_MAX.
  int32_t keptCount;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// The second count is the smallest that fails. At 56 bytes an entry, 38,347,904 entries take
// 2,147,482,624 bytes, the largest whole number of kilobytes an int32_t can hold. One entry more
// still fits in 32 bits as 2,147,482,680, but rounding it up gives 2,147,483,648, which does not.
const CountCase kCountCases[] = {
    {"BeyondInt32Saturates", "OutputQCount=99999999999\nOutputQName01=A\n",
     INT32_MAX},
    {"RoundedSizeBeyondInt32", "OutputQCount=38347905\nOutputQName01=A\n",
     38347905},
};

class OversizedCount : public ConfigLoading,
                       public ::testing::WithParamInterface<CountCase> {};

TEST_P(OversizedCount, TakesTheAllocationFailurePath) {
  Load(GetParam().content);
  EXPECT_EQ(result_, KRQ_FAILURE);
  EXPECT_EQ(KRQ_Global.OutputQs, nullptr);
  // The count is not reset when the allocation fails, so it can be huge while the table is null.
  // Code that walks the table must test the pointer or the result first.
  EXPECT_EQ(KRQ_Global.OutputQCount, GetParam().keptCount);
  std::string tail =
      "YYYY/MM/DD hh:mm:ss ERROR   #NNNNN: *** Fatal Error: Cannot allocate "
      "Output Q Buffer memory! ***\n"
      "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: The following are the parameters "
      "used for this execution.\n";
  // The report follows the fatal error at once: it is still written, and no output name is looked
  // up in between.
  EXPECT_NE(log_.find(tail), std::string::npos) << log_;
  std::string last = "Output Queue Count: " +
                     std::to_string(GetParam().keptCount) + "\n";
  ASSERT_GE(log_.size(), last.size());
  // The count must be the last record. A report that trusted it would go on to read entries from a
  // null table.
  EXPECT_EQ(log_.substr(log_.size() - last.size()), last);
  EXPECT_EQ(log_.find("OutputQName01"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ConfigLoading, OversizedCount,
                         ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CalculateMemorySize, RoundsUpToWholeKilobytes) {
  // A size of -1 stands for no usable size. Results are whole multiples of 1024: 1025 becomes 2048
  // and 56 * 3 = 168 becomes 1024, while 0 stays 0. 2147482624 is the largest input that works;
  // one byte more would round past INT32_MAX and gives -1, as negative inputs do.
  struct {
    int32_t count;
    int32_t size;
  } cases[] = {{0, 0},           {1, 1024},       {1024, 1024},
               {1025, 2048},     {56 * 3, 1024},  {2147482624, 2147482624},
               {2147482625, -1}, {INT32_MAX, -1}, {-1, -1},
               {INT32_MIN, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateMemorySize(c.count), c.size) << c.count;
  }
}

}  // namespace
