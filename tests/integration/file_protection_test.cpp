// file_protection_test.cpp -- the log and the archive a run writes: who may
// read them, and what a file-size limit does to a run.
//
// Both files hold what other local users must not read or write (message
// bodies, a log an operator trusts), so a file krq creates is owner and
// group only (0660), as the queue manager's own files are, whatever the
// umask; an existing file is appended to as it is.  A write past the
// file-size limit (ulimit -f) fails like any other write instead of
// killing the run with SIGXFSZ.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "krq_fixture.h"

namespace krqtest {
namespace {

class FileProtection : public KrqTest {
 protected:
  // The permission bits of a file in the working folder; -1 when missing.
  int Mode(const std::string& name) {
    struct stat info;
    if (::stat((workDir_ + "/" + name).c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  }

  // Writes bytes to a file in the working folder with exactly mode.
  void Prefill(const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = workDir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Runs krq with the archive on under umask mask.
  KrqRun RunUnderUmask(mode_t mask) {
    const mode_t old = ::umask(mask);
    KrqRun run = RunKrq({{"UseArchive", "Y"}});
    ::umask(old);
    return run;
  }
};

// Exactly owner and group read-write, as the store's own files are.
TEST_F(FileProtection, NewLogAndArchiveAreOwnerAndGroupOnly) {
  for (mode_t mask : {022, 000, 077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TearDown();
    SetUp();
    PutMessages("IN", {Numbered(1)});
    KrqRun run = RunUnderUmask(mask);
    EXPECT_EQ(Mode("krq.log"), 0660);
    EXPECT_EQ(Mode("archive.txt"), 0660);
    EXPECT_EQ(ReadFile("archive.txt"), "message 1\n");
    EXPECT_EQ(run.log.back(), "INFO    KRQ is now stopping.");
  }
}

TEST_F(FileProtection, ExistingLogAndArchiveKeepTheirModeAndContent) {
  const std::string oldRecord =
      "2024/03/07 09:05:02 INFO    #00697: an old record\n";
  Prefill("krq.log", oldRecord, 0644);
  Prefill("archive.txt", "old body\n", 0666);
  PutMessages("IN", {Numbered(1)});
  RunUnderUmask(000);
  EXPECT_EQ(Mode("krq.log"), 0644);
  EXPECT_EQ(Mode("archive.txt"), 0666);
  EXPECT_EQ(ReadFile("archive.txt"), "old body\nmessage 1\n");
  const std::string log = ReadFile("krq.log");
  EXPECT_EQ(log.substr(0, oldRecord.size()), oldRecord);
  EXPECT_NE(log.find("KRQ is now stopping."), std::string::npos);
}

// A log or archive already at the file-size limit: every write to it fails
// and the run still copies every message and ends normally.
TEST_F(FileProtection, FileSizeLimitFailsTheWriteNotTheRun) {
  // Old records, so that the log still reads as a log; about 2 MB, far
  // more than the queue manager's own files grow to in the run, which the
  // limit binds too.
  const std::string record = "2024/03/07 09:05:02 INFO    #00697: old record\n";
  std::string full;
  for (int i = 0; i < 40000; i++) full += record;
  const rlim_t kLimit = full.size();
  for (const char* file : {"krq.log", "archive.txt"}) {
    SCOPED_TRACE(file);
    TearDown();
    SetUp();
    Prefill(file, full, 0600);
    PutMessages("IN", {Numbered(1), Numbered(2)});

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit lowered = old;
    lowered.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    KrqChild child = StartKrq({{"UseArchive", "Y"}});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    KrqRun run = WaitKrq(child);

    EXPECT_EQ(run.status, 0) << "krq did not exit normally";
    for (const char* queue : {"OUT1", "OUT2", "OUT3"}) {
      EXPECT_EQ(Browse(queue).size(), 2u) << queue;
    }
    EXPECT_EQ(Browse("IN").size(), 0u);
    EXPECT_EQ(ReadFile(file).size(), kLimit);
    if (std::string(file) == "archive.txt") {
      ASSERT_FALSE(run.log.empty());
      EXPECT_EQ(run.log.back(), "INFO    KRQ is now stopping.");
    }
  }
}

}  // namespace
}  // namespace krqtest
