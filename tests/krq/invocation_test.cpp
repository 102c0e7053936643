// invocation_test.cpp -- the real krq executable started the ways users and
// trigger monitors start it, in a fresh working directory each time.
//
// Until the queue manager has the queues, every run ends at the connect
// with a failure record; these tests check everything up to the parameter
// report and the statistics that end the run, and only that the connect
// wrote something in between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using krqtest::FileExists;
using krqtest::Lines;
using krqtest::MaskRecords;
using krqtest::ReadFile;
using krqtest::RunProgram;
using krqtest::RunResult;
using krqtest::TempDir;
using krqtest::TriggerMessage;
using krqtest::WriteFile;

const char kStatistics[] =
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: Statistics of this executions:\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Messages Read     : 0\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN:    Messages Written  : 0\n"
    "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: KRQ is now stopping.\n";

const std::string kUsageLine = "krq " + krqtest::ExpectedUsage() + "\n";
const std::string kInvalidCount = "\nInvalid number of parameters!\n\n" +
                                  kUsageLine + kStatistics;
const std::string kInvalidFlag =
    "Error with keyword parameter!\nInvalid flag.  Use krq -? for usage\n" +
    std::string(kStatistics);

// The settings every run reads; the log file name tells which
// configuration file a run read.
std::string Settings(const std::string& logFile) {
  return "LogFile=" + logFile +
         "\nTimeOut=1\nQMgrName=NOSUCH.QM\nInputQName=IN.Q\n"
         "OutputQCount=1\nOutputQName01=OUT.Q\n";
}

// The records a run of Settings(logFile) writes up to the connect.
std::string ExpectedSetup(const std::string& logFile) {
  const std::string p = "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: ";
  return p + "********************************************\n" + p +
         "KRQ is now starting.\n" + p + "KRQ version 1.4.0 (Linux)\n" + p +
         "Current Log file is " + logFile + "\n" + p + "PerformLogging=N\n" +
         p + "The following are the parameters used for this execution.\n" + p +
         "   DestructiveGet    : Y\n" + p + "   GetWithConvert    : Y\n" + p +
         "   Get Buffer Size   : 65536\n" + p + "   OpenInputQShared  : Y\n" +
         p + "   TimeOut value     : 1\n" + p + "   UseArchive        : N\n" +
         p + "   ArchiveFile       : krq-archive.txt\n" + p +
         "   Queue Manager Name: NOSUCH.QM\n" + p +
         "   Input Queue Name  : IN.Q\n" + p + "   Output Queue Count: 1\n" +
         p + "   Output Queue #01  : OUT.Q\n";
}

// A working directory with three configuration files: krq.ini (log
// default.log), named.ini (log named.log) and any extra ones a test adds.
class Invocation : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(work_.File("krq.ini"), Settings("default.log"));
    WriteFile(work_.File("named.ini"), Settings("named.log"));
  }

  RunResult Run(const std::vector<std::string>& argv) {
    RunResult result = RunProgram(KRQ_EXECUTABLE, argv, work_.path(),
                                  mqiData_.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result;
  }

  // Checks that the run read the configuration whose log is logFile: the
  // setup records exactly, at least one record from the connect, and the
  // statistics as the last records.  No other log may have been written.
  void ExpectLogOf(const RunResult& run, const std::string& logFile) {
    EXPECT_EQ(run.out, "");
    std::string log = MaskRecords(ReadFile(work_.File(logFile)));
    std::string setup = ExpectedSetup(logFile);
    std::string statistics = kStatistics;
    ASSERT_GT(log.size(), setup.size() + statistics.size()) << log;
    EXPECT_EQ(log.substr(0, setup.size()), setup);
    EXPECT_EQ(log.substr(log.size() - statistics.size()), statistics);
    std::string between = log.substr(
        setup.size(), log.size() - setup.size() - statistics.size());
    EXPECT_FALSE(between.empty());
    for (const char* other : {"default.log", "named.log", "krq.log"}) {
      if (logFile != other) {
        EXPECT_FALSE(FileExists(work_.File(other))) << other;
      }
    }
  }

  TempDir work_;
  TempDir mqiData_;
};

TEST_F(Invocation, NoArgumentReadsKrqIniInTheWorkingDirectory) {
  ExpectLogOf(Run({"krq"}), "default.log");
}

TEST_F(Invocation, OptionPairsNameTheConfigurationFile) {
  for (const char* option : {"-i", "-I", "-ix", "-Inifile"}) {
    SCOPED_TRACE(option);
    ExpectLogOf(Run({"krq", option, "named.ini"}), "named.log");
    std::remove(work_.File("named.log").c_str());
  }
}

TEST_F(Invocation, EmptyNameReadsNoFileAndTakesEveryDefault) {
  RunResult run = Run({"krq", "-i", ""});
  EXPECT_EQ(run.out, "");
  std::string log = MaskRecords(ReadFile(work_.File("krq.log")));
  EXPECT_NE(log.find("WARNING #NNNNN: QMgrName has no value\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Output Queue Count: 0\n"), std::string::npos);
  EXPECT_FALSE(FileExists(work_.File("default.log")));
}

TEST_F(Invocation, NameOf300CharactersUsesTheFirst255) {
  std::string name = std::string(200, 'c') + std::string(100, 'd');
  WriteFile(work_.File(name.substr(0, 255)), Settings("cut.log"));
  ExpectLogOf(Run({"krq", "-i", name}), "cut.log");
}

// Wrong counts and bad options: the message, the usage where it belongs,
// and the statistics on standard output (no log file is known yet).
struct RefusedCase {
  const char* name;
  std::vector<std::string> argv;
  std::string out;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RefusedCase>& RefusedCases() {
  static const std::vector<RefusedCase> cases = {
      {"OneArgument", {"krq", "named.ini"}, kInvalidCount},
      {"HelpAlone", {"krq", "-?"}, kInvalidCount},
      {"ThreeArguments", {"krq", "-i", "named.ini", "x"}, kInvalidCount},
      {"FourArguments", {"krq", "-i", "named.ini", "-i", "x"}, kInvalidCount},
      {"HelpWithAnArgument",
       {"krq", "-?", "x"},
       "\n" + kUsageLine + kStatistics},
      {"NotAnOption", {"krq", "named.ini", "x"}, kInvalidFlag},
      {"TmcWithoutBlankIsNoTrigger", {"krq", "TMC2xxxx", "x"}, kInvalidFlag},
  };
  return cases;
}

class Refused : public Invocation,
                public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, ReportsOnStandardOutputAndReadsNothing) {
  RunResult run = Run(GetParam().argv);
  EXPECT_EQ(MaskRecords(run.out), GetParam().out);
  for (const char* log : {"default.log", "named.log", "krq.log"}) {
    EXPECT_FALSE(FileExists(work_.File(log))) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Invocation, Refused,
                         ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

struct TriggerCase {
  const char* name;
  std::string message;
  std::string logFile;  // the log of the configuration the run must read
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

const std::string kName64 = std::string(60, 'g') + ".ini";

const std::vector<TriggerCase>& TriggerCases() {
  static const std::vector<TriggerCase> cases = {
      {"TenCharacterNameAnd54Blanks",
       TriggerMessage("trig10.ini" + std::string(54, ' '), 732), "trig.log"},
      {"SixtyFourCharactersWithoutBlanks", TriggerMessage(kName64, 732),
       "trig64.log"},
      {"AllBlanksKeepsKrqIni", TriggerMessage(std::string(64, ' '), 732),
       "default.log"},
      {"LeadingBlankKeepsKrqIni", TriggerMessage(" trig10.ini", 732),
       "default.log"},
      {"EndingBeforeTriggerDataKeepsKrqIni", TriggerMessage("", 104),
       "default.log"},
      {"EndingInsideTriggerDataTakesWhatIsThere",
       TriggerMessage("trig10.ini", 114), "trig.log"},
  };
  return cases;
}

class Triggered : public Invocation,
                  public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(Triggered, TriggerDataNamesTheConfigurationFile) {
  WriteFile(work_.File("trig10.ini"), Settings("trig.log"));
  WriteFile(work_.File(kName64), Settings("trig64.log"));
  ExpectLogOf(Run({"krq", GetParam().message, "-?"}), GetParam().logFile);
  if (GetParam().logFile != "trig.log") {
    EXPECT_FALSE(FileExists(work_.File("trig.log")));
  }
}

INSTANTIATE_TEST_SUITE_P(Invocation, Triggered,
                         ::testing::ValuesIn(TriggerCases()),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Invocation, EmptyArgumentVectorEndsCleanly) {
  // Kernels either start the program with no argument at all, or supply
  // an empty argument 0 themselves, which reads like a run without
  // arguments.
  RunResult run = Run({});
  if (run.out.empty()) {
    ExpectLogOf(run, "default.log");
  } else {
    EXPECT_EQ(MaskRecords(run.out), "\nInvalid number of parameters!\n\n " +
                                        krqtest::ExpectedUsage() + "\n" +
                                        kStatistics);
  }
}

TEST_F(Invocation, UnopenableLogFileReportsEveryRecordOnStandardOutput) {
  WriteFile(work_.File("krq.ini"), Settings("no-such-dir/run.log"));
  RunResult run = Run({"krq"});
  std::vector<std::string> lines = Lines(run.out);
  // Banner, parameter report, connect and statistics: at least 21 records.
  EXPECT_GE(lines.size(), 21u) << run.out;
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "Failed to open the log file.");
  }
  EXPECT_FALSE(FileExists(work_.File("no-such-dir")));
}

TEST_F(Invocation, EmptyLogFileValueUsesKrqLogAndSaysSo) {
  WriteFile(work_.File("krq.ini"), "LogFile=\n" + Settings("ignored.log"));
  RunResult run = Run({"krq"});
  EXPECT_EQ(run.out,
            "Error: LogFile was not found.\n"
            "Specify the LogFile name in the configuration file\n"
            "Using default value: krq.log\n");
  EXPECT_TRUE(FileExists(work_.File("krq.log")));
  EXPECT_FALSE(FileExists(work_.File("ignored.log")));
}

// A configuration path that is there but is no regular file gives every
// default, as a missing file does, and one warning that says why; the
// run never waits on it (a FIFO without a writer used to block the first
// lookup forever).  A missing file stays silent.
TEST_F(Invocation, ConfigurationThatIsNoRegularFileGivesDefaultsAndOneWarning) {
  ASSERT_EQ(mkfifo(work_.File("krq.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(work_.File("conf.d").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string warning;  // "" for none
  };
  const std::string tail = ", not a regular file; every key takes its default.";
  const std::vector<Case> cases = {
      {"krq.fifo", "Configuration file krq.fifo is a FIFO" + tail},
      {"conf.d", "Configuration file conf.d is a directory" + tail},
      {"/dev/zero",
       "Configuration file /dev/zero is a character device" + tail},
      {"no-such.ini", ""},
  };
  std::vector<Case> all = cases;
  // Without read permission (only where permissions bind: not as root).
  if (geteuid() != 0) {
    WriteFile(work_.File("secret.ini"), Settings("secret.log"));
    ASSERT_EQ(chmod(work_.File("secret.ini").c_str(), 0), 0);
    all.push_back({"secret.ini",
                   "Configuration file secret.ini cannot be read (Permission "
                   "denied); every key takes its default."});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.path);
    RunResult run = Run({"krq", "-i", c.path});
    EXPECT_EQ(run.out, "");
    const std::string log = MaskRecords(ReadFile(work_.File("krq.log")));
    const std::string record = "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: " +
                               c.warning + "\n";
    const size_t first = log.find("Configuration file ");
    if (c.warning.empty()) {
      EXPECT_EQ(first, std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(record), std::string::npos) << log;
      EXPECT_EQ(log.find("Configuration file ", first + 1), std::string::npos)
          << "said more than once:\n"
          << log;
    }
    // Every key took its default.
    EXPECT_NE(log.find("WARNING #NNNNN: QMgrName has no value\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Output Queue Count: 0\n"), std::string::npos) << log;
    std::remove(work_.File("krq.log").c_str());
  }
}

// When the log cannot be opened either, the warning is on standard output.
TEST_F(Invocation, ConfigurationWarningGoesToStandardOutputWithoutALog) {
  ASSERT_EQ(mkdir(work_.File("conf.d").c_str(), 0700), 0);
  // The default log name is taken by a directory, so no record can be
  // written to it.
  ASSERT_EQ(mkdir(work_.File("krq.log").c_str(), 0700), 0);
  RunResult run = Run({"krq", "-i", "conf.d"});
  const std::string record =
      "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: Configuration file conf.d is a "
      "directory, not a regular file; every key takes its default.";
  size_t shown = 0;
  for (const std::string& line : Lines(MaskRecords(run.out))) {
    if (line == record) {
      shown++;
    } else {
      EXPECT_EQ(line, "Failed to open the log file.");
    }
  }
  EXPECT_EQ(shown, 1u) << run.out;
}

}  // namespace
