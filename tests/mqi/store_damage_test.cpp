// store_damage_test.cpp -- a damaged or unreadable store: the calls fail
// with a bare reason code, and the queue manager's error log says why.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"

namespace {

// Tests that damage the bytes of the SQLite database file.
class SqliteDamageTest : public MqiTest {
 protected:
  void SetUp() override {
    const char* kind = std::getenv("MQI_STORE");
    if (kind != nullptr && *kind != '\0' && std::string(kind) != "sqlite")
      GTEST_SKIP() << "damages the bytes of the SQLite database file";
    MqiTest::SetUp();
  }

  // Ends the fixture's connection, so the last close folds the log into
  // the database file and removes it: the file alone holds everything.
  void CloseEverything() {
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    hconn_ = MQHC_UNUSABLE_HCONN;
    ASSERT_NE(::access(Database().c_str(), F_OK), -1);
    ASSERT_EQ(::access((Database() + "-wal").c_str(), F_OK), -1) << "log not folded in";
  }

  std::string Database() const { return data_dir() + "/QM1/qm.db"; }

  // The whole error log of QM1 ("" when there is none).
  std::string ErrorLog() const {
    std::ifstream in(data_dir() + "/QM1/errors.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // MQCONN to QM1; returns the reason.
  MQLONG TryConnect() {
    MQCHAR48 name = {'Q', 'M', '1'};
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1, rc = -1;
    MQCONN(name, &hconn, &cc, &rc);
    if (rc == MQRC_NONE) MQDISC(&hconn, &cc, &rc);
    return rc;
  }
};

// Overwrites `size` bytes of `path` at `offset` with `byte`.
void Overwrite(const std::string& path, off_t offset, size_t size, char byte) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string bytes(size, byte);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(size));
  ::close(fd);
}

TEST_F(SqliteDamageTest, AnUnreadableStoreLeavesItsReasonInTheErrorLog) {
  // Enough messages for the tables to spread over many pages.
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Put(hconn_, out, std::string(3000, 'm'), MQPMO_NO_SYNCPOINT), MQRC_NONE);
  CloseEverything();
  struct Damage {
    const char* name;
    off_t from;          // first byte overwritten
    const char* reason;  // what the error log must say
  };
  // Every page but the first (which holds the schema), or the header too.
  const Damage damages[] = {
      {"pages overwritten", 4096, "database disk image is malformed"},
      {"header overwritten", 0, "file is not a database"},
  };
  int fd = ::open(Database().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Overwrite(Database(), damage.from, static_cast<size_t>(size - damage.from), '\x5a');
    ::unlink((data_dir() + "/QM1/errors.log").c_str());
    EXPECT_EQ(TryConnect(), MQRC_UNEXPECTED_ERROR);
    EXPECT_NE(ErrorLog().find(damage.reason), std::string::npos) << ErrorLog();
    EXPECT_NE(ErrorLog().find(" QM1: "), std::string::npos) << ErrorLog();
  }
}

}  // namespace
