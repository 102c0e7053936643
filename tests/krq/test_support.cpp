// test_support.cpp -- helpers shared by the KRQ tests.
#include "test_support.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives tests a disposable environment: folders that vanish with their owner, a switched working
// directory, a diverted standard output, a child process run to its end, and log text made
// comparable by masking what varies. WorkingDir and StdoutCapture each own a TempDir, which
// outlives their destructor bodies; RunProgram keeps the child's output in one and reads it back
// before the folder goes. Working directory, environment and descriptor 1 belong to the whole
// process, so objects that change them must nest, not overlap.
extern char** environ;

namespace krqtest {

TempDir::TempDir() : path_(testsupport::MakeTempDir("krq-test-")) {
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() { testsupport::RemoveTree(path_); }

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

WorkingDir::WorkingDir() {
  char current[4096];
  if (getcwd(current, sizeof current) == nullptr) {
    throw std::runtime_error("getcwd failed");
  }
  previous_ = current;
  if (chdir(dir_.path().c_str()) != 0) {
    throw std::runtime_error("chdir failed");
  }
  setenv("MQI_DATA", dir_.path().c_str(), 1);
}

WorkingDir::~WorkingDir() {
  // Leaves the folder before dir_ is destroyed, which happens after this body, so the tree is not
  // removed while it is still the working directory.
  if (chdir(previous_.c_str()) != 0) std::perror("chdir back");
  unsetenv("MQI_DATA");
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also fails the insertion, so this one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must go to the old standard output, not into the capture file.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  int fd = open(dir_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                0600);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture stdout");
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  // saved_ is -1 once the capture has ended, so a later call, the destructor's included, only
  // reads the file again and leaves descriptor 1 alone.
  if (saved_ < 0) return ReadFile(dir_.File("stdout"));
  // Pushes buffered text into the file while descriptor 1 still points there.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  return ReadFile(dir_.File("stdout"));
}

namespace {

// Returns true when text[from, from + count) are all decimal digits.
bool Digits(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Returns the value of the two digits at text[from].
int TwoDigits(const std::string& text, size_t from) {
  return (text[from] - '0') * 10 + (text[from + 1] - '0');
}

// Returns the length of the record prefix that line begins with, or 0 when
// it does not begin with a well-formed one: "YYYY/MM/DD hh:mm:ss ", a
// seven-character label, " #", at least five digits and ": ".
size_t RecordPrefixLength(const std::string& line) {
  static const char* const kLabels[] = {"INFO   ", "WARNING", "ERROR  ",
                                        "ERROR+ "};
  // The order matters: each Digits call proves the line long enough for the compare after it,
  // which would throw std::out_of_range for a start beyond the end.
  if (!Digits(line, 0, 4) || line.compare(4, 1, "/") != 0 ||
      !Digits(line, 5, 2) || line.compare(7, 1, "/") != 0 ||
      !Digits(line, 8, 2) || line.compare(10, 1, " ") != 0 ||
      !Digits(line, 11, 2) || line.compare(13, 1, ":") != 0 ||
      !Digits(line, 14, 2) || line.compare(16, 1, ":") != 0 ||
      !Digits(line, 17, 2) || line.compare(19, 1, " ") != 0) {
    return 0;
  }
  int month = TwoDigits(line, 5), day = TwoDigits(line, 8);
  if (month < 1 || month > 12 || day < 1 || day > 31 ||
      TwoDigits(line, 11) > 23 || TwoDigits(line, 14) > 59 ||
      TwoDigits(line, 17) > 60) {
    return 0;
  }
  bool labelled = false;
  for (const char* label : kLabels) labelled |= line.compare(20, 7, label) == 0;
  if (!labelled || line.compare(27, 2, " #") != 0) return 0;
  // The number starts at 20 + 7 + 2 = 29; with five digits the whole prefix is 29 + 5 + 2 = 36
  // characters long.
  size_t end = 29;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') end++;
  if (end - 29 < 5 || line.compare(end, 2, ": ") != 0) return 0;
  return end + 2;
}

}  // namespace

std::string MaskRecords(const std::string& text) {
  std::string masked;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t prefix = RecordPrefixLength(line);
    if (prefix != 0) {
      masked += "YYYY/MM/DD hh:mm:ss " + line.substr(20, 7) +
                " #NNNNN: " + line.substr(prefix);
    } else {
      masked += line;
    }
    // getline sets eof only when the text ran out before a line feed, so a last line without one
    // does not gain one here.
    if (!in.eof()) masked += '\n';
  }
  return masked;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ExpectedUsage() {
  return std::string("-i ini_filename") + std::string(37, ' ') + "\n" +
         "-i ini_filename    The name of the ini file" + std::string(23, ' ') +
         "\n" + "-?" + std::string(17, ' ') + "Display this help message" +
         std::string(12, ' ') + "[Optional]\n";
}

std::string TriggerMessage(const std::string& triggerData, size_t length) {
  // 8 + 96 = 104 characters precede triggerData, which leaves it 628 of the 732. A length above
  // 732 would add NULs, not blanks.
  std::string message = "TMC    2" + std::string(96, ' ') + triggerData;
  message.resize(732, ' ');
  message.resize(length);
  return message;
}

RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& argv,
                     const std::string& workDir, const std::string& mqiData) {
  TempDir outputs;
  std::string outPath = outputs.File("out");
  std::string errPath = outputs.File("err");

  std::vector<std::string> env = {"MQI_DATA=" + mqiData};
  for (char** entry = environ; *entry != nullptr; entry++) {
    // An inherited MQI_DATA is dropped, so the child sees just the value given here.
    if (std::strncmp(*entry, "MQI_DATA=", 9) != 0) env.emplace_back(*entry);
  }
  // Pointers are taken only once env is complete: a growing vector would move its strings and
  // leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 126 reports a failed setup and 127 a failed execve. A relative program path is looked
    // up from workDir, since chdir has already happened by then.
    if (in < 0 || out < 0 || err < 0 || chdir(workDir.c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (true) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      // Marks a child that was killed here or could not be waited for, so exitStatus keeps its
      // initial -1.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace krqtest
