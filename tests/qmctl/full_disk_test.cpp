// full_disk_test.cpp -- the commands that only look (show, list, browse)
// still work when the queue manager's disk is full.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qmctl_fixture.h"
#include "support/store_kind.h"

namespace qmctl_test {
namespace {

// The data directory on a small filesystem of its own, filled up.
class FullDiskTest : public QmctlTest {
 protected:
  void SetUp() override {
    if (!testsupport::StoreIsLocal())
      GTEST_SKIP() << "the messages live on the database server's disk";
    QmctlTest::SetUp();
    // Room for an empty queue manager: the journal's index and first
    // segment take more than SQLite's database.
    std::string options = Kind() == "sqlite" ? "size=2m,mode=0700" : "size=8m,mode=0700";
    if (::mount("tmpfs", dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a small filesystem here (" << std::strerror(errno)
                   << "); needs root";
    mounted_ = true;
  }
  void TearDown() override {
    if (reader_ != nullptr) sqlite3_close(reader_);
    if (mounted_) ::umount2(dir().c_str(), MNT_DETACH);
    QmctlTest::TearDown();
  }

  // Holds a read transaction open on QM1's database, as a reader in the
  // middle of its work would: the log then cannot start over in the space
  // it has, and every write needs new space.
  void HoldRead() {
    ASSERT_EQ(
        sqlite3_open_v2((dir() + "/QM1/qm.db").c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(reader_, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }

  // Writes a file until the filesystem has no space left.
  void Fill() {
    int fd = ::open((dir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

  // The store kind new queue managers get.
  static std::string Kind() { return testsupport::StoreKind(); }

  bool mounted_ = false;
  sqlite3* reader_ = nullptr;
};

TEST_F(FullDiskTest, ShowListAndBrowseWorkOnAFullDisk) {
  if (Kind() != "sqlite")
    GTEST_SKIP() << "keeps the SQLite log from reusing its space with a held read";
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q"});
  MustRun({"put", "QM1", "Q", "--text", "one", "--text", "two", "--text", "three"});
  HoldRead();
  Fill();
  // Writing really fails now.
  ProcessResult put = Qmctl({"put", "QM1", "Q", "--text", "four"});
  ASSERT_NE(put.exit_code, 0) << "the disk is not full";
  EXPECT_NE(put.err.find("2056"), std::string::npos) << put.err;

  std::string shown = MustRun({"show", "QM1", "Q", "--json"});
  EXPECT_NE(shown.find("\"depth\":3"), std::string::npos) << shown;
  EXPECT_NE(MustRun({"list"}).find("QM1"), std::string::npos);
  std::vector<nlohmann::json> browsed = JsonLines(
      MustRun({"browse", "QM1", "Q", "--all", "--json"}));
  ASSERT_EQ(browsed.size(), 3u);
  EXPECT_EQ(DecodeBase64(browsed[2]["Data"]), "three");
  // A get needs to write, and says so; the messages stay.
  ProcessResult get = Qmctl({"get", "QM1", "Q"});
  EXPECT_NE(get.exit_code, 0);
  EXPECT_NE(get.err.find("2056"), std::string::npos) << get.err;

  // With space again, everything works as before: no connection of the
  // full-disk time is left holding anything.
  sqlite3_close(reader_);
  reader_ = nullptr;
  ASSERT_EQ(::unlink((dir() + "/filler").c_str()), 0);
  MustRun({"put", "QM1", "Q", "--text", "four"});
  std::vector<nlohmann::json> got = JsonLines(MustRun({"get", "QM1", "Q", "--all", "--json"}));
  ASSERT_EQ(got.size(), 4u);
  nlohmann::json queue = ShowQueue("QM1", "Q");
  EXPECT_EQ(queue.dump().find("\"open_input\":1"), std::string::npos) << queue.dump();
}

TEST_F(FullDiskTest, ShowListAndBrowseWorkOnAFullDiskWithNobodyAttached) {
  // With no process attached the store's log and shared-memory file are
  // gone, and a full disk has no room to make them again.
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q"});
  MustRun({"put", "QM1", "Q", "--text", "one", "--text", "two"});
  Fill();
  std::string shown = MustRun({"show", "QM1", "Q", "--json"});
  EXPECT_NE(shown.find("\"depth\":2"), std::string::npos) << shown;
  EXPECT_NE(MustRun({"list"}).find("QM1"), std::string::npos);
  std::vector<nlohmann::json> browsed = JsonLines(
      MustRun({"browse", "QM1", "Q", "--all", "--json"}));
  ASSERT_EQ(browsed.size(), 2u);
  EXPECT_EQ(DecodeBase64(browsed[1]["Data"]), "two");
  // A journal may still have room in a segment it made earlier; SQLite
  // needs new space for every write.
  if (Kind() == "sqlite") {
    for (std::vector<std::string> writes : {std::vector<std::string>{"get", "QM1", "Q"},
                                            {"put", "QM1", "Q", "--text", "three"},
                                            {"define", "QM1", "Q2"}}) {
      ProcessResult write = Qmctl(writes);
      EXPECT_NE(write.exit_code, 0) << Describe(writes);
      EXPECT_NE(write.err.find("2056"), std::string::npos) << write.err;
    }
  }
  ASSERT_EQ(::unlink((dir() + "/filler").c_str()), 0);
  std::vector<nlohmann::json> got = JsonLines(MustRun({"get", "QM1", "Q", "--all", "--json"}));
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace qmctl_test
