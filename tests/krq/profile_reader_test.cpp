// profile_reader_test.cpp -- key lookups over small configuration files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config.h"
#include "test_support.h"

namespace {

using krqtest::TempDir;
using krqtest::WriteFile;

// One string lookup: the file, the key and the call's arguments, and what
// the value buffer and the result must be.
struct StringCase {
  const char* name;
  std::string file;  // "" with missing set: no file at all
  bool missing;
  const char* key;
  const char* defaultValue;
  int32_t size;
  char seqflag;
  std::string value;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

// One integer lookup.
struct IntCase {
  const char* name;
  std::string file;
  const char* key;
  int32_t defaultValue;
  int32_t expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

const std::string kLong80(80, 'x');
const std::string k296(296, 'a');
const std::string k60 = std::string(30, 'q') + std::string(30, 'r');
// A 300-character physical line: a key line of 255 characters, then 45
// characters that reach the reader as a line of their own.
const std::string kSplitLine = "Long=" + std::string(250, 'b') +
                               "Tail=" + std::string(40, 'c') + "\n";

const StringCase kStringCases[] = {
    {"ValueOfBlanksOnlyIsEmpty", "Key=   \n", false, "Key", "dflt", 72, 'N',
     ""},
    {"NothingAfterEqualsIsEmptyNotDefault", "Key=\n", false, "Key", "dflt", 72,
     'N', ""},
    {"BlanksAroundValueAreRemoved", "Key =   v w   \n", false, "Key", "", 72,
     'N', "v w"},
    {"TwoEqualsTakeTheTextAfterTheLast", "Key=a=b\n", false, "Key", "", 72, 'N',
     "b"},
    {"BlankInColumnOneNeverMatches", " Key=v\n", false, "Key", "dflt", 72, 'N',
     "dflt"},
    {"KeyBelowAnEmptyLineIsNotFound", "Other=1\n\nKey=v\n", false, "Key",
     "dflt", 72, 'N', "dflt"},
    {"KeyBelowAnEmptyCrLfLineIsNotFound", "Other=1\r\n\r\nKey=v\r\n", false,
     "Key", "dflt", 72, 'N', "dflt"},
    {"KeyBelowABracketLineIsNotFound", "Other=1\n[section]\nKey=v\n", false,
     "Key", "dflt", 72, 'N', "dflt"},
    {"KeyAboveABracketLineIsFound", "Key=v\n[section]\n", false, "Key", "dflt",
     72, 'N', "v"},
    {"CaseMatters", "key=v\nKEY=w\n", false, "Key", "dflt", 72, 'N', "dflt"},
    {"FirstOfTwoDuplicatesWins", "Key=first\nKey=second\n", false, "Key", "",
     72, 'N', "first"},
    {"KeyMatchesAsPrefix", "OutputQName100=Q100\nOutputQName10=Q10\n", false,
     "OutputQName10", "", 48, 'N', "Q100"},
    {"CommentLinesArePassedOver", "# a comment\n; another\nKey=v\n", false,
     "Key", "", 72, 'N', "v"},
    {"CrLfReadsLikeLf", "A=1\r\nKey=value\r\nB=2\r\n", false, "Key", "", 72,
     'N', "value"},
    {"StrayCarriageReturnEndsTheLine", "Key=abc\rdef\n", false, "Key", "", 72,
     'N', "abc"},
    {"LastLineWithoutLineEnd", "A=1\nKey=last", false, "Key", "", 72, 'N',
     "last"},
    {"FlagYCutsAfterColumn71", "Key=" + kLong80 + "\n", false, "Key", "", 256,
     'Y', std::string(67, 'x')},
    {"FlagLowerYCutsToo", "Key=" + kLong80 + "\n", false, "Key", "", 256, 'y',
     std::string(67, 'x')},
    {"FlagNKeepsTheWholeLine", "Key=" + kLong80 + "\n", false, "Key", "", 256,
     'N', kLong80},
    {"FlagYDropsAnEqualsBeyondColumn71",
     "Key=" + std::string(70, 'k') + "=late\n", false, "Key", "", 256, 'Y',
     std::string(67, 'k')},
    // A line longer than one read is passed over whole: neither its head
    // nor its tail is ever taken for a key line.
    {"LineOf300IsPassedOver", "Key=" + k296 + "\nKey=v\n", false, "Key", "",
     256, 'N', "v"},
    {"RestOfA300LineIsNeverALine", kSplitLine, false, "Tail", "dflt", 256, 'N',
     "dflt"},
    {"CommentOf300HidesNoKey",
     "; " + std::string(253, 'x') + "InputQName=OUT3\nInputQName=IN\n", false,
     "InputQName", "", 48, 'N', "IN"},
    {"LongLineDoesNotEndTheSearch", kSplitLine + "Long=short\n", false, "Long",
     "", 256, 'N', "short"},
    {"FlagYCutsALongLineAtColumn71", "Key=" + k296 + "\nKey=v\n", false, "Key",
     "", 256, 'Y', std::string(67, 'a')},
    // A line of exactly 255 characters is read whole, line feed included,
    // with or without a carriage return before it.
    {"LineOf255IsReadWhole", "Long=" + std::string(250, 'b') + "\nKey=v\n",
     false, "Key", "dflt", 72, 'N', "v"},
    {"LineOf255KeepsItsValue", "Long=" + std::string(250, 'b') + "\n", false,
     "Long", "", 256, 'N', std::string(250, 'b')},
    {"CrLfLineOf255IsReadWhole",
     "Long=" + std::string(249, 'b') + "\r\nKey=v\r\n", false, "Key", "dflt",
     72, 'N', "v"},
    {"ByteOrderMarkIsSkipped", "\xEF\xBB\xBFKey=v\n", false, "Key", "dflt", 72,
     'N', "v"},
    {"ByteOrderMarkOnlyAtTheStart", "A=1\n\xEF\xBB\xBFKey=v\n", false, "Key",
     "dflt", 72, 'N', "dflt"},
    {"ShortFileIsNoByteOrderMark", "K=", false, "K", "dflt", 72, 'N', ""},
    {"Size48KeepsFirst47Characters", "Key=" + k60 + "\n", false, "Key", "", 48,
     'N', k60.substr(0, 47)},
    {"LeadingBlanksCountTowardTheLimit", "Key=      abcdef\n", false, "Key", "",
     8, 'N', "a"},
    {"TrailingTabIsKept", "Key=value\t\n", false, "Key", "", 72, 'N',
     "value\t"},
    {"LeadingTabIsKept", "Key=\tvalue\n", false, "Key", "", 72, 'N', "\tvalue"},
    {"LineWithoutEqualsIsAnEmptyValue", "Key value\n", false, "Key", "dflt", 72,
     'N', ""},
    {"MissingKeyGivesTheDefaultUntrimmed", "Other=1\n", false, "Key", "N ", 72,
     'N', "N "},
    {"MissingFileGivesTheDefault", "", true, "Key", "dflt", 72, 'N', "dflt"},
    {"EmptyFileGivesTheDefault", "", false, "Key", "dflt", 72, 'N', "dflt"},
};

class StringLookup : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringLookup, LeavesValueAndReturnsItsLength) {
  const StringCase& c = GetParam();
  TempDir dir;
  std::string file = dir.File("krq.ini");
  if (!c.missing) WriteFile(file, c.file);

  char value[512];
  std::memset(value, '#', sizeof value);
  int32_t length = GetProfileString(c.key, c.defaultValue, value, c.size,
                                    file.c_str(), c.seqflag);

  EXPECT_EQ(std::string(value), c.value);
  EXPECT_EQ(length, static_cast<int32_t>(c.value.size()));
  // The buffer is NUL-filled up to size and untouched beyond it.
  for (int32_t i = static_cast<int32_t>(c.value.size()); i < c.size; i++) {
    ASSERT_EQ(value[i], '\0') << "position " << i;
  }
  EXPECT_EQ(value[c.size], '#');
}

INSTANTIATE_TEST_SUITE_P(ProfileReader, StringLookup,
                         ::testing::ValuesIn(kStringCases),
                         [](const ::testing::TestParamInfo<StringCase>& info) {
                           return std::string(info.param.name);
                         });

const IntCase kIntCases[] = {
    {"FifteenBetweenBlanks", "Key=  15  \n", "Key", 99, 15},
    {"DigitsThenLetters", "Key=12abc\n", "Key", 99, 12},
    {"LeadingMinusGivesZero", "Key=-5\n", "Key", 99, 0},
    {"LeadingPlusGivesZero", "Key=+5\n", "Key", 99, 0},
    {"TwoGroupsGiveTheFirst", "Key=12 34\n", "Key", 99, 12},
    {"LettersGiveZero", "Key=abc\n", "Key", 99, 0},
    {"BlanksOnlyGiveZeroNotDefault", "Key=   \n", "Key", 99, 0},
    {"NothingAfterEqualsGivesDefault", "Key=\n", "Key", 99, 99},
    {"LineWithoutEqualsGivesDefault", "Key 15\n", "Key", 99, 99},
    {"TextAfterLastEquals", "Key=7=8\n", "Key", 99, 8},
    {"MissingKeyGivesDefault", "Other=1\n", "Key", -3, -3},
    {"LargestValue", "Key=2147483647\n", "Key", 99, INT32_MAX},
    {"OneBeyondSaturates", "Key=2147483648\n", "Key", 99, INT32_MAX},
    {"FarBeyondSaturates", "Key=99999999999999999999999999\n", "Key", 99,
     INT32_MAX},
    {"ManyLeadingZerosStillCount", "Key=000000000000000000042\n", "Key", 99,
     42},
    {"CrLfValue", "Key=30\r\n", "Key", 99, 30},
};

class IntLookup : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntLookup, ReturnsTheLeadingDigitsOrTheDefault) {
  const IntCase& c = GetParam();
  TempDir dir;
  std::string file = dir.File("krq.ini");
  WriteFile(file, c.file);
  EXPECT_EQ(GetProfileInt(c.key, c.defaultValue, file.c_str(), 'N'),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(ProfileReader, IntLookup,
                         ::testing::ValuesIn(kIntCases),
                         [](const ::testing::TestParamInfo<IntCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ProfileReader, IntLookupInMissingFileGivesDefault) {
  TempDir dir;
  EXPECT_EQ(GetProfileInt("Key", 65536, dir.File("none.ini").c_str(), 'N'),
            65536);
}

TEST(ProfileReader, ReadLineReturnsLastLineThenEnd) {
  TempDir dir;
  std::string file = dir.File("lines.txt");
  WriteFile(file, "one\r\ntwo");
  FILE* stream = std::fopen(file.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  char buffer[256];
  ASSERT_EQ(ReadLine(stream, buffer, 'N'), 1);
  EXPECT_STREQ(buffer, "one");
  ASSERT_EQ(ReadLine(stream, buffer, 'N'), 1);
  EXPECT_STREQ(buffer, "two");
  EXPECT_EQ(ReadLine(stream, buffer, 'N'), 0);
  EXPECT_EQ(ReadLine(stream, buffer, 'N'), 0);
  std::fclose(stream);
}

// Trimming in place: the text, and the whole buffer afterwards (the bytes
// past the old terminator must be untouched, the freed ones NUL).
struct TrimCase {
  const char* name;
  bool prefix;  // RemovePrefixBlanks, else RemoveTrailingBlanks
  std::string before;
  std::string after;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

const TrimCase kTrimCases[] = {
    {"TrailingBlanks", false, "ab  ", "ab"},
    {"TrailingKeepsLeading", false, "  ab", "  ab"},
    {"TrailingAllBlank", false, "   ", ""},
    {"TrailingEmpty", false, "", ""},
    {"TrailingKeepsTab", false, "ab\t ", "ab\t"},
    {"PrefixBlanks", true, "  ab ", "ab "},
    {"PrefixNone", true, "ab", "ab"},
    {"PrefixAllBlank", true, "    ", ""},
    {"PrefixEmpty", true, "", ""},
    {"PrefixKeepsTab", true, " \tab", "\tab"},
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, WorksInPlaceAndLeavesFreedPositionsNul) {
  const TrimCase& c = GetParam();
  char buffer[16];
  std::memset(buffer, 'Z', sizeof buffer);
  std::memcpy(buffer, c.before.c_str(), c.before.size() + 1);
  if (c.prefix) {
    RemovePrefixBlanks(buffer);
  } else {
    RemoveTrailingBlanks(buffer);
  }
  EXPECT_EQ(std::string(buffer), c.after);
  for (size_t i = c.after.size(); i <= c.before.size(); i++) {
    EXPECT_EQ(buffer[i], '\0') << "position " << i;
  }
  for (size_t i = c.before.size() + 1; i < sizeof buffer; i++) {
    EXPECT_EQ(buffer[i], 'Z') << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(ProfileReader, Trim, ::testing::ValuesIn(kTrimCases),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
