// log_writer_test.cpp -- the log record, its destination and its failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "krq/krq.h"
#include "log/log.h"
#include "test_support.h"

namespace {

using krqtest::FileExists;
using krqtest::ReadFile;
using krqtest::StdoutCapture;
using krqtest::TempDir;
using krqtest::WriteFile;

// Each test points the global LogFile at a path in its own temporary directory, calls LogIt, then
// reads the file back and compares whole records. Initialize runs before the path is stored, so
// nothing it sets can replace the test's path. A path longer than the LogFile buffer would be cut
// by snprintf, and the tests would then read a different file from the one named there.
class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    path_ = dir_.File("test.log");
    std::snprintf(KRQ_Global.LogFile, sizeof KRQ_Global.LogFile, "%s",
                  path_.c_str());
  }

  TempDir dir_;
  std::string path_;
};

// Returns the record prefix for one clock reading, as the writer must
// format it.
std::string PrefixAt(std::time_t when, const char* label, int line) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01. The precision in
  // %.5d is a minimum: 697 gives 00697, while 123456 keeps all six digits.
  std::snprintf(prefix, sizeof prefix,
                "%d/%02d/%02d %02d:%02d:%02d %s #%.5d: ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, label, line);
  return prefix;
}

struct LevelCase {
  int32_t level;
  const char* label;
};

// Labels are padded to seven characters so that the line number starts in the same column at every
// level. Both 3 and -1 expect ERROR+, which covers values on either side of 0 to 2.
class LogLevel : public LogWriter,
                 public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevel, RecordHasLocalTimeLabelLineAndText) {
  std::time_t before = std::time(nullptr);
  LogIt(GetParam().level, 697, "KRQ is now starting.");
  std::time_t after = std::time(nullptr);

  std::string record = ReadFile(path_);
  bool matched = false;
  // The clock may tick between the two readings, so a record stamped with any second from before
  // to after is accepted.
  for (std::time_t when = before; when <= after; when++) {
    matched |= record ==
               PrefixAt(when, GetParam().label, 697) + "KRQ is now starting.\n";
  }
  EXPECT_TRUE(matched) << record;
  // The date, time and following blank take 20 characters and the label 7, which puts the blank
  // before # at offset 27.
  EXPECT_EQ(record.find(" #00697: KRQ is now starting.\n"), 27u) << record;
  EXPECT_EQ(record.substr(20, 7), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(LogWriter, LogLevel,
                         ::testing::Values(LevelCase{0, "INFO   "},
                                           LevelCase{1, "WARNING"},
                                           LevelCase{2, "ERROR  "},
                                           LevelCase{3, "ERROR+ "},
                                           LevelCase{-1, "ERROR+ "}));

TEST_F(LogWriter, TimeIsTheProcessLocalTime) {
  // A zone far from UTC with a half-hour offset shows a local-time
  // conversion, not UTC, in the hour and the minute.
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string previous = saved != nullptr ? saved : "";
  // POSIX offsets count west of UTC as positive, so -05:30 lies east: 12:00 UTC is shown as 17:30.
  setenv("TZ", "KRQ-05:30", 1);
  tzset();
  std::time_t before = std::time(nullptr);
  LogIt(0, 1, "x");
  std::time_t after = std::time(nullptr);
  std::string record = ReadFile(path_);
  bool matched = false;
  // The comparison must come before TZ is restored, since PrefixAt converts with the zone in force
  // when it is called.
  for (std::time_t when = before; when <= after; when++) {
    matched |= record == PrefixAt(when, "INFO   ", 1) + "x\n";
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    // An unset TZ differs from an empty one, so a variable that was absent is removed again.
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(matched) << record;
}

TEST_F(LogWriter, LineNumbersHaveAtLeastFiveDigits) {
  LogIt(0, 7, "seven");
  LogIt(0, 123456, "six digits");
  std::string log = ReadFile(path_);
  EXPECT_NE(log.find(" #00007: seven\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" #123456: six digits\n"), std::string::npos) << log;
  // The text of a five-digit record starts in column 37.
  EXPECT_EQ(log.find("seven"), 36u);
}

TEST_F(LogWriter, TextIsWrittenUnchanged) {
  // Used as a format string, this text would make %s and %n fetch arguments that were never
  // passed.
  LogIt(0, 1, "100%s %d %n done");
  LogIt(0, 2, "");
  std::string log = krqtest::MaskRecords(ReadFile(path_));
  EXPECT_EQ(log,
            "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: 100%s %d %n done\n"
            "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: \n");
}

TEST_F(LogWriter, RecordsAreAppendedToAnExistingFile) {
  WriteFile(path_, "earlier line\n");
  LogIt(0, 1, "first");
  LogIt(1, 2, "second");
  EXPECT_EQ(krqtest::MaskRecords(ReadFile(path_)),
            "earlier line\n"
            "YYYY/MM/DD hh:mm:ss INFO    #NNNNN: first\n"
            "YYYY/MM/DD hh:mm:ss WARNING #NNNNN: second\n");
}

TEST_F(LogWriter, EmptyLogFileWritesToStandardOutput) {
  KRQ_Global.LogFile[0] = '\0';
  StdoutCapture capture;
  LogIt(2, 42, "on the screen");
  std::string out = capture.Finish();
  EXPECT_EQ(krqtest::MaskRecords(out),
            "YYYY/MM/DD hh:mm:ss ERROR   #NNNNN: on the screen\n");
  // MaskRecords hides the line number, so it is checked in the unmasked output.
  EXPECT_NE(out.find(" #00042: "), std::string::npos);
  // Standard output is still usable afterwards.
  EXPECT_NE(std::fflush(stdout), EOF);
}

TEST_F(LogWriter, MissingDirectoryReportsEveryRecordOnStandardOutput) {
  std::string path = dir_.File("no-such-dir/krq.log");
  std::snprintf(KRQ_Global.LogFile, sizeof KRQ_Global.LogFile, "%s",
                path.c_str());
  StdoutCapture capture;
  LogIt(0, 1, "lost one");
  LogIt(0, 2, "lost two");
  // The failure line replaces the record and appears once per call, so two calls give two lines
  // without their texts.
  EXPECT_EQ(capture.Finish(),
            "Failed to open the log file.\nFailed to open the log file.\n");
  EXPECT_FALSE(FileExists(dir_.File("no-such-dir")));
}

}  // namespace
