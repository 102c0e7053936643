// errors_command_test.cpp -- qmctl errors: the queue manager's error log,
// readable when its store is not, and followed across rotations.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qmctl_fixture.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace qmctl_test {
namespace {

class ErrorsCommandTest : public QmctlTest {
 protected:
  std::string Log() const { return dir() + "/QM1/errors.log"; }
  // The current error log's text.
  std::string LogText() const { return testsupport::ReadFile(Log()); }
  // These tests damage the store through its SQLite file.
  void SetUp() override {
    QmctlTest::SetUp();
    SKIP_UNLESS_STORE("sqlite", "the store is damaged through its SQLite file");
  }
  // Makes the store unreadable: every open logs why.
  void DamageStore() {
    std::ofstream out(dir() + "/QM1/qm.db", std::ios::trunc);
    out << std::string(8192, 'x');
  }
  // True once process `pid` has the current error log open.
  bool HasLogOpen(pid_t pid) const {
    std::error_code ignored;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
      if (std::filesystem::read_symlink(entry.path(), ignored) == Log()) return true;
    }
    return false;
  }
};

TEST_F(ErrorsCommandTest, ShowsWhyAStoreCannotBeOpened) {
  MustRun({"create", "QM1"});
  EXPECT_EQ(MustRun({"errors", "QM1"}), "");  // nothing logged yet
  DamageStore();
  ProcessResult show = Qmctl({"show", "QM1"});
  EXPECT_EQ(show.exit_code, 1);
  // The default queue manager's log is found the same way.
  std::string entries = MustRun({"errors", ""});
  EXPECT_NE(entries.find(" QM1: open store: 2195 MQRC_UNEXPECTED_ERROR: store: file is not a "
                         "database"),
            std::string::npos)
      << entries;
  ProcessResult missing = Qmctl({"errors", "NOPE"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("2058"), std::string::npos) << missing.err;
}

TEST_F(ErrorsCommandTest, ListShowsTheReadableQueueManagersAndFailsOnADamagedOne) {
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2"});
  DamageStore();  // QM1's
  ProcessResult list = Qmctl({"list"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_NE(list.out.find("QM2            running"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("QM1   *        error"), std::string::npos) << list.out;
  EXPECT_NE(list.err.find("open queue manager QM1"), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("file is not a database"), std::string::npos) << list.err;
}

TEST_F(ErrorsCommandTest, FollowShowsNewEntriesAcrossARotationUntilStopped) {
  MustRun({"create", "QM1"});
  DamageStore();
  Qmctl({"show", "QM1"});  // entry 1, before the follower starts
  ASSERT_NE(LogText(), "");
  auto follower = StartQmctl({"errors", "QM1", "--follow"});
  ASSERT_TRUE(WaitFor([&] { return HasLogOpen(follower->pid()); }));
  // The log is rotated as a full one is: renamed, then started anew.
  std::filesystem::rename(Log(), Log() + ".1");
  std::ofstream(Log()) << "2026-12-18T00:00:00.000Z pid 1 QM1: the first entry after rotating\n";
  // Owner and group only, as the store makes it: one others can read is refused.
  namespace fs = std::filesystem;
  fs::permissions(Log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write);
  Qmctl({"show", "QM1"});  // entry 3, into the new file
  ASSERT_NE(LogText().find("open store:"), std::string::npos) << LogText();
  follower->Signal(SIGTERM);
  ProcessResult followed = follower->Finish(kRunTimeout);
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  size_t first = followed.out.find("open store:");
  size_t rotated = followed.out.find("the first entry after rotating");
  size_t last = followed.out.find("open store:", rotated);
  ASSERT_NE(first, std::string::npos) << followed.out;
  ASSERT_NE(rotated, std::string::npos) << followed.out;
  ASSERT_NE(last, std::string::npos) << followed.out;
  EXPECT_LT(first, rotated);
  EXPECT_LT(rotated, last);
}

}  // namespace
}  // namespace qmctl_test
