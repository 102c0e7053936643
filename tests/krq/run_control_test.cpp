// run_control_test.cpp -- the control block's start and end, the usage
// text, and the choice of configuration file from the arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "krq/krq.h"
#include "test_support.h"

namespace {

using krqtest::StdoutCapture;
using krqtest::TriggerMessage;

TEST(ControlBlock, InitializeClearsEverythingButIniFile) {
  std::memset(&KRQ_Global, 0xA5, sizeof KRQ_Global);
  EXPECT_EQ(Initialize(), KRQ_OK);

  EXPECT_STREQ(KRQ_Global.IniFile, "krq.ini");
  struct KRQ_Global expected;
  std::memset(&expected, 0, sizeof expected);
  std::strcpy(expected.IniFile, "krq.ini");
  EXPECT_EQ(std::memcmp(&KRQ_Global, &expected, sizeof expected), 0);
}

TEST(ControlBlock, TerminateReleasesBothBlocksOnce) {
  Initialize();
  Terminate();  // nothing allocated: nothing released
  KRQ_Global.MsgBuffer = static_cast<MQBYTE*>(std::malloc(17));
  KRQ_Global.OutputQs = static_cast<OutputQ*>(std::calloc(1, 1024));
  Terminate();
  EXPECT_EQ(KRQ_Global.MsgBuffer, nullptr);
  EXPECT_EQ(KRQ_Global.OutputQs, nullptr);
  Terminate();  // a second call must not release again
}

TEST(Usage, IsThreeLinesOf187Characters) {
  std::string text = usage;
  EXPECT_EQ(text.size(), 187u);
  EXPECT_EQ(text, krqtest::ExpectedUsage());
}

// One call of GetCmdLineParms and what it must leave.
struct CmdLineCase {
  const char* name;
  std::vector<std::string> argv;
  int32_t result;
  std::string iniFile;
  std::string out;
};

void PrintTo(const CmdLineCase& c, std::ostream* os) { *os << c.name; }

const std::string kName300 = std::string(150, 'n') + std::string(150, 'm');
const std::string kUsageLine = std::string("krq ") + usage + "\n";

const std::vector<CmdLineCase>& CmdLineCases() {
  static const std::vector<CmdLineCase> cases = {
      {"LowerI", {"krq", "-i", "my.ini"}, KRQ_OK, "my.ini", ""},
      {"UpperI", {"krq", "-I", "my.ini"}, KRQ_OK, "my.ini", ""},
      {"LongerOptionTakesTheNextArgument",
       {"krq", "-ixyz", "other.ini"},
       KRQ_OK,
       "other.ini",
       ""},
      {"EmptyName", {"krq", "-i", ""}, KRQ_OK, "", ""},
      {"NameBeginningWithDash", {"krq", "-i", "-?"}, KRQ_OK, "-?", ""},
      {"Name300KeepsFirst255",
       {"krq", "-i", kName300},
       KRQ_OK,
       kName300.substr(0, 255),
       ""},
      {"LaterPairReplacesEarlier",
       {"krq", "-i", "a.ini", "-I", "b.ini"},
       KRQ_OK,
       "b.ini",
       ""},
      {"NoArgumentsKeepsTheDefault", {"krq"}, KRQ_OK, "krq.ini", ""},
      {"OptionWithoutValue",
       {"krq", "-i"},
       KRQ_FAILURE,
       "krq.ini",
       "Error with keyword -i value\nUse krq -? for usage\n"},
      {"Help", {"krq", "-?", "x"}, KRQ_FAILURE, "krq.ini", "\n" + kUsageLine},
      {"NotAnOption",
       {"krq", "x", "y"},
       KRQ_FAILURE,
       "krq.ini",
       "Error with keyword parameter!\nInvalid flag.  Use krq -? for usage\n"},
      {"OneCharacterMatchesNothing",
       {"krq", "-", "y"},
       KRQ_FAILURE,
       "krq.ini",
       "Error with keyword parameter!\nInvalid flag.  Use krq -? for usage\n"},
      {"TriggerLookalikeIsNoOption",
       {"krq", "TMCX", "y"},
       KRQ_FAILURE,
       "krq.ini",
       "Error with keyword parameter!\nInvalid flag.  Use krq -? for usage\n"},
  };
  return cases;
}

class CmdLine : public ::testing::TestWithParam<CmdLineCase> {};

TEST_P(CmdLine, SetsIniFileOrReports) {
  const CmdLineCase& c = GetParam();
  std::vector<std::string> args = c.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Initialize();
  StdoutCapture capture;
  int32_t result = GetCmdLineParms(static_cast<int>(args.size()), argv.data());
  std::string out = capture.Finish();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(std::string(KRQ_Global.IniFile), c.iniFile);
  EXPECT_EQ(out, c.out);
  for (size_t i = c.iniFile.size(); i < sizeof KRQ_Global.IniFile; i++) {
    ASSERT_EQ(KRQ_Global.IniFile[i], '\0') << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RunControl, CmdLine,
                         ::testing::ValuesIn(CmdLineCases()),
                         [](const ::testing::TestParamInfo<CmdLineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CmdLine, EmptyVectorReportsMissingParametersWithAnEmptyName) {
  char* argv[] = {nullptr};
  Initialize();
  StdoutCapture capture;
  EXPECT_EQ(GetCmdLineParms(0, argv), KRQ_FAILURE);
  EXPECT_EQ(capture.Finish(),
            std::string("\nMissing parameters!\n\n ") + usage + "\n");
  EXPECT_STREQ(KRQ_Global.IniFile, "krq.ini");
}

struct TriggerCase {
  const char* name;
  std::string message;
  std::string iniFile;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

const std::string kName64 = std::string(60, 't') + ".ini";

const std::vector<TriggerCase>& TriggerCases() {
  static const std::vector<TriggerCase> cases = {
      {"TenCharactersAndBlanks",
       TriggerMessage("trig10.ini" + std::string(54, ' '), 732), "trig10.ini"},
      {"SixtyFourWithoutBlanks", TriggerMessage(kName64, 732), kName64},
      {"AllBlanks", TriggerMessage(std::string(64, ' '), 732), "krq.ini"},
      {"LeadingBlank", TriggerMessage(" lead.ini", 732), "krq.ini"},
      {"EndsWhereTriggerDataBegins", TriggerMessage("", 104), "krq.ini"},
      {"EndsBeforeTriggerData", std::string("TMC "), "krq.ini"},
      {"EndsInsideTriggerData", TriggerMessage("short.ini", 113), "short.ini"},
      {"EndsRightAfterTriggerData", TriggerMessage(kName64, 168), kName64},
      {"BlanksInsideTheNameStay", TriggerMessage("my file.ini", 732),
       "my file.ini"},
  };
  return cases;
}

class Trigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(Trigger, TakesTheNameFromTriggerData) {
  std::string message = GetParam().message;
  std::string second = "never read";
  char* argv[] = {const_cast<char*>("krq"), message.data(), second.data(),
                  nullptr};
  // The message is copied into a block of exactly its size, so reading
  // past its terminator is caught by the address sanitizer.
  char* exact = static_cast<char*>(std::malloc(message.size() + 1));
  std::memcpy(exact, message.c_str(), message.size() + 1);
  argv[1] = exact;

  Initialize();
  StdoutCapture capture;
  EXPECT_EQ(GetTriggerParms(3, argv), KRQ_OK);
  EXPECT_EQ(capture.Finish(), "");
  std::free(exact);

  EXPECT_EQ(std::string(KRQ_Global.IniFile), GetParam().iniFile);
  for (size_t i = GetParam().iniFile.size(); i < sizeof KRQ_Global.IniFile;
       i++) {
    ASSERT_EQ(KRQ_Global.IniFile[i], '\0') << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RunControl, Trigger,
                         ::testing::ValuesIn(TriggerCases()),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
