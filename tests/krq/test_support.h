// test_support.h -- temporary folders, files, captured standard output,
// child processes and masked log records for the KRQ tests.
#ifndef KRQ_TESTS_TEST_SUPPORT_H
#define KRQ_TESTS_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "support/files.h"

namespace krqtest {

// A fresh folder from mkdtemp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path()/name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Makes a fresh temporary folder the working directory and MQI_DATA for
// the lifetime of the object; restores both afterwards.
class WorkingDir {
 public:
  WorkingDir();
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string previous_;
};

// Writes content to path (binary, replacing the file).
void WriteFile(const std::string& path, const std::string& content);
// Returns the content of path, or "" when it cannot be read.
using testsupport::ReadFile;
bool FileExists(const std::string& path);

// Redirects file descriptor 1 (and stdout) into a temporary file from
// construction to Finish(), which returns what was written.  Keep the
// capture tight around the code under test: test failures are reported on
// standard output too.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Finish();

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Replaces the date, time and line number of every log record in text by
// "YYYY/MM/DD hh:mm:ss" and "#NNNNN"; lines that are not well-formed
// records are left as they are, so a malformed prefix fails the
// comparison.
std::string MaskRecords(const std::string& text);

// The records of one masked log, line by line (no line feeds).
std::vector<std::string> Lines(const std::string& text);

// The usage text as users must see it: three lines, 187 characters.
std::string ExpectedUsage();

// The character form of a trigger message: structure id and version, blank
// queue and process names, then triggerData, blank-padded to the full 732
// characters and then cut to length.
std::string TriggerMessage(const std::string& triggerData, size_t length);

// Outcome of a child process.
struct RunResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  std::string out;      // its standard output
  std::string err;      // its standard error
};

// Runs program with exactly the argument vector argv (argument 0
// included; an empty vector is passed as such) in folder workDir, with
// MQI_DATA set to mqiData, and waits for it, killing it after a generous
// limit.  Standard input is /dev/null.
RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& argv,
                     const std::string& workDir, const std::string& mqiData);

}  // namespace krqtest

#endif  // KRQ_TESTS_TEST_SUPPORT_H
