// options.h -- "--name value" and "--flag" arguments of a benchmark.
#ifndef KRQ_BENCH_OPTIONS_H
#define KRQ_BENCH_OPTIONS_H

#include <cstdint>
#include <map>
#include <string>

namespace bench {

class Options {
 public:
  // Parses argv[first..argc): "--name value" pairs, and "--name" alone
  // (followed by another option or nothing) as a flag with value "1".
  Options(int argc, char** argv, int first);

  // The value of --name, or fallback when it was not given.  Text() never
  // fails; Number() exits with status 2 and a message when the value is
  // not a whole decimal number.
  std::string Text(const std::string& name, const std::string& fallback) const;
  int64_t Number(const std::string& name, int64_t fallback) const;
  bool Flag(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench

#endif  // KRQ_BENCH_OPTIONS_H
