// qmctl_fixture.cpp -- a fresh data directory per test and qmctl runs in it.
#include "qmctl_fixture.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qmctl_test {

// A folder under $TMPDIR (or /tmp) that no other test uses.
void QmctlTest::SetUp() {
  dir_ = testsupport::MakeTempDir("qmctl-test-");
  // A fatal failure here makes gtest skip the test body, so no test runs without its own
  // directory.
  ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
}

void QmctlTest::TearDown() { testsupport::RemoveTree(dir_); }

// Blocks until the child ends or kRunTimeout passes, and judges nothing: tests that expect qmctl
// to fail use this and check the result themselves.
ProcessResult QmctlTest::Qmctl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{QMCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, Env(), input, kRunTimeout);
}

namespace {

// True for a progress line ("qmctl: put 340/1000 messages"), which a slow
// machine may print for any longer put or get: it is not an error.
bool IsProgressLine(const std::string& line) {
  for (const char* verb : {"qmctl: put ", "qmctl: got ", "qmctl: browsed "}) {
    const std::string prefix = verb;
    if (line.rfind(prefix, 0) != 0) continue;
    size_t at = prefix.size();
    const size_t digits = at;
    // For "qmctl: put 340/1000 messages" the scan starts at 11 and stops at 19, and the rest must
    // be exactly " messages". Any further text makes the line count as an error. The cast is
    // needed because isdigit is undefined for negative char values.
    while (at < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == '/'))
      at++;
    return at > digits && line.compare(at, std::string::npos, " messages") == 0;
  }
  return false;
}

// err without its progress lines.
std::string WithoutProgressLines(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!IsProgressLine(line)) kept += line + "\n";
  }
  return kept;
}

}  // namespace

// Uses EXPECT because ASSERT only works in functions returning void; after a failure the caller
// still gets whatever output there was.
std::string QmctlTest::MustRun(const std::vector<std::string>& args, const std::string& input) {
  ProcessResult r = Qmctl(args, input);
  EXPECT_EQ(r.exit_code, 0) << Describe(args) << "\n" << r.err;
  EXPECT_EQ(WithoutProgressLines(r.err), "") << Describe(args);
  return r.out;
}

// Returns while the child is still running. The caller owns it and should call Finish for the
// result; dropping the pointer earlier kills the child.
std::unique_ptr<Process> QmctlTest::StartQmctl(const std::vector<std::string>& args,
                                               const std::string& input, bool hold_input_open) {
  std::vector<std::string> argv{QMCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, Env(), input, hold_input_open);
}

nlohmann::json QmctlTest::ShowQueue(const std::string& qmgr, const std::string& queue) {
  std::string out = MustRun({"show", qmgr, queue, "--json"});
  nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
  // Parsing with exceptions off yields a discarded value for bad JSON, which has to be ruled out
  // before indexing, since indexing it throws. A missing "queues" key becomes null with size 0 and
  // fails here too.
  if (shown.is_discarded() || shown["queues"].size() != 1) {
    ADD_FAILURE() << "show " << queue << " gave: " << out;
    return nlohmann::json::object();
  }
  return shown["queues"][0];
}

int64_t QmctlTest::Depth(const std::string& qmgr, const std::string& queue) {
  nlohmann::json q = ShowQueue(qmgr, queue);
  // The empty object from a failed ShowQueue has no "depth", so the caller gets -1 instead of an
  // exception.
  return q.contains("depth") ? q["depth"].get<int64_t>() : -1;
}

std::vector<nlohmann::json> QmctlTest::JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // Unlike ShowQueue, this throws on a line that isn't JSON, blank ones included; a newline at
    // the very end adds no entry.
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Four characters to three bytes; "=" ends a group early.
std::string DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw std::invalid_argument("base64 length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned bits = 0;
    int chars = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') break;
      int v = value(c);
      if (v < 0) throw std::invalid_argument("base64 character");
      bits = bits << 6 | static_cast<unsigned>(v);
      ++chars;
    }
    // Lines up a short group as if four characters had been read, so the byte shifts below stay
    // the same. "TWE=" gives 18 bits, moved up by 6 to 0x4D6100, and its three characters yield
    // two bytes, "Ma".
    bits <<= 6 * (4 - chars);
    if (chars >= 2) out += static_cast<char>((bits >> 16) & 0xff);
    if (chars >= 3) out += static_cast<char>((bits >> 8) & 0xff);
    if (chars == 4) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "qmctl";
  // Quotes keep empty arguments and those with spaces visible in failure messages: {"put", "A B"}
  // becomes qmctl 'put' 'A B'.
  for (const auto& a : args) text += " '" + a + "'";
  return text;
}

}  // namespace qmctl_test
