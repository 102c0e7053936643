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

// --tail, --since and --json over a log of known entries: these read only
// the files, so they hold on every store.
class ErrorsFilterTest : public QmctlTest {};

TEST_F(ErrorsFilterTest, TailSinceAndJsonChooseAndShapeTheEntries) {
  MustRun({"create", "QM1"});
  const std::string log = dir() + "/QM1/errors.log";
  std::ofstream(log + ".1") << "2026-12-17T23:59:59.000Z pid 7 QM1: old: rotated away\n";
  std::ofstream(log) << "2026-12-18T08:00:00.000Z pid 8 QM1: first\n"
                        "2026-12-18T09:30:00.500Z pid 9 QM1: second: with a colon\n"
                        "2026-12-18T10:00:00.000Z pid 10 QM1: third\n";
  namespace fs = std::filesystem;
  for (const std::string& path : {log, log + ".1"})
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write);
  struct FilterCase {
    std::vector<std::string> options;
    std::vector<std::string> texts;  // the entries shown, oldest first
  };
  const std::vector<FilterCase> cases = {
      {{}, {"old: rotated away", "first", "second: with a colon", "third"}},
      {{"--tail", "2"}, {"second: with a colon", "third"}},
      {{"--tail", "0"}, {}},
      {{"--tail", "10"}, {"old: rotated away", "first", "second: with a colon", "third"}},
      {{"--since", "2026-12-18"}, {"first", "second: with a colon", "third"}},
      {{"--since", "2026-12-18T09:30"}, {"second: with a colon", "third"}},
      {{"--since", "2026-12-18 09:30:01Z"}, {"third"}},
      {{"--since", "2026-12-18T08:00", "--tail", "1"}, {"third"}},
      {{"--since", "1h"}, {}},  // every entry is from the past, long ago
  };
  for (const FilterCase& c : cases) {
    std::vector<std::string> args{"errors", "QM1", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<nlohmann::json> lines = JsonLines(MustRun(args));
    std::vector<std::string> texts;
    for (const nlohmann::json& line : lines) texts.push_back(line["text"]);
    EXPECT_EQ(texts, c.texts) << Describe(args);
  }
  std::vector<nlohmann::json> lines = JsonLines(
      MustRun({"errors", "QM1", "--json", "--tail", "1"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["time"], "2026-12-18T10:00:00.000Z");
  EXPECT_EQ(lines[0]["pid"], 10);
  EXPECT_EQ(lines[0]["queue_manager"], "QM1");
  // Without --json the entries are the log's own lines.
  EXPECT_EQ(MustRun({"errors", "QM1", "--tail", "1"}),
            "2026-12-18T10:00:00.000Z pid 10 QM1: third\n");
  // A time that is neither form is a usage error naming it.
  for (const char* bad : {"yesterday", "2026-12-18T9:30", "10x", "m", "2026-13"}) {
    ProcessResult r = Qmctl({"errors", "QM1", "--since", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find(std::string("'") + bad + "'"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qmctl_test
