// options.cpp -- see options.h.
#include "options.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

// Collects every "--name [value]" of argv[first..argc); a later repetition
// of a name replaces the earlier value.
Options::Options(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", word.c_str());
      std::exit(2);
    }
    bool has_value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    values_[word.substr(2)] = has_value ? argv[++i] : "1";
  }
}

// Returns the text given for --name, or fallback.
std::string Options::Text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// Returns the number given for --name, or fallback; a value that is not a
// whole number ends the program, since a benchmark with a misread size
// would print misleading figures.
int64_t Options::Number(const std::string& name, int64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0') {
    std::fprintf(stderr, "--%s needs a number, not '%s'\n", name.c_str(), it->second.c_str());
    std::exit(2);
  }
  return value;
}

// True when --name was given with a value other than 0.
bool Options::Flag(const std::string& name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second != "0";
}

}  // namespace bench
