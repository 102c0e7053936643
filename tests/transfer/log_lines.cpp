// log_lines.cpp -- a KRQ log file as records the tests can compare.
#include "log_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

// Contract in log_lines.h.
std::vector<std::string> MaskedLogLines(const std::string& path) {
  static const std::regex prefix(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO   |WARNING|ERROR  ) #\d{5,}: (.*)$)");
  std::vector<std::string> lines;
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, prefix)) << line;
    lines.push_back(match.size() == 3 ? match[1].str() + " " + match[2].str()
                                      : line);
  }
  return lines;
}
