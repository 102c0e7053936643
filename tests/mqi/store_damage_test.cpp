// store_damage_test.cpp -- a damaged or unreadable store: the calls fail
// with a bare reason code, and the queue manager's error log says why.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace {

// Tests that damage the bytes of the SQLite database file.
class SqliteDamageTest : public MqiTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STORE("sqlite", "damages the bytes of the SQLite database file");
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

using testsupport::ReadFile;

// Flips the bits of the byte at `offset` of `path`.
void FlipByte(const std::string& path, size_t offset, char current) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  char flipped = static_cast<char>(~current);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// The first result row of `sql` run on the database at `path`.
std::string QueryDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    result = "cannot prepare";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(stmt);
      result = rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr
                   ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
               : rc == SQLITE_DONE || rc == SQLITE_ROW ? ""
                                                       : sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The body of message `i` of a test queue: its number and some padding.
std::string Body(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "body-%04d-", i);
  return head + std::string(150, static_cast<char>('a' + i % 26));
}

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

// A message as put: its body and MsgId.
struct Original {
  std::string body;
  std::string msg_id;
};

TEST_F(SqliteDamageTest, FlippedBytesInBodiesAndIdsAreNeverDelivered) {
  constexpr int kMessages = 300;
  // Q1 is read by browsing, Q2 by getting: both must check.
  std::vector<Original> originals[2];
  const char* queues[2] = {"Q1", "Q2"};
  for (int q = 0; q < 2; ++q) {
    MQHOBJ out = OpenOk(hconn_, queues[q], MQOO_OUTPUT);
    for (int i = 0; i < kMessages; ++i) {
      MQMD md = MQMD_DEFAULT;
      ASSERT_EQ(Put(hconn_, out, Body(i), MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
      originals[q].push_back({Body(i), std::string(reinterpret_cast<char*>(md.MsgId), 24)});
    }
  }
  CloseEverything();

  // Ten bodies and three MsgIds (inside the stored descriptor) of each
  // queue get one byte flipped, where SQLite's own checks cannot see it.
  std::string file = ReadFile(Database());
  std::set<int> damaged[2];
  for (int q = 0; q < 2; ++q) {
    for (int k = 0; k < 10; ++k) {
      int i = 7 + 29 * k;
      size_t at = file.find(originals[q][i].body);  // Q1's copies come first
      if (q == 1) at = file.find(originals[q][i].body, at + 1);
      ASSERT_NE(at, std::string::npos) << i;
      FlipByte(Database(), at + 40, file[at + 40]);
      damaged[q].insert(i);
    }
    for (int i : {100, 201, 299}) {
      const std::string& id = originals[q][i].msg_id;
      bool flipped = false;
      for (size_t at = file.find(id); at != std::string::npos; at = file.find(id, at + 1)) {
        size_t md = at - offsetof(MQMD, MsgId);
        if (at < offsetof(MQMD, MsgId) || file.compare(md, 4, "MD  ") != 0) continue;
        FlipByte(Database(), at + 5, file[at + 5]);
        flipped = true;
      }
      ASSERT_TRUE(flipped) << i;
      damaged[q].insert(i);
    }
  }
  ASSERT_EQ(QueryDatabase(Database(), "PRAGMA integrity_check"), "ok");

  MQHCONN hconn = Connect();
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE(queues[q]);
    bool browse = q == 0;
    MQHOBJ in = OpenOk(hconn, queues[q], browse ? MQOO_BROWSE : MQOO_INPUT_SHARED);
    std::set<std::pair<std::string, std::string>> sound;
    for (const Original& o : originals[q]) sound.insert({o.body, o.msg_id});
    size_t delivered = 0, refused = 0;
    for (int tries = 0; tries < 2 * kMessages; ++tries) {
      MQMD md = MQMD_DEFAULT;
      std::string body;
      MQLONG rc = Get(hconn, in, browse ? MQGMO_BROWSE_NEXT : MQGMO_NO_SYNCPOINT, &body, &md);
      if (rc == MQRC_NO_MSG_AVAILABLE) break;
      if (rc == MQRC_UNEXPECTED_ERROR) {
        ++refused;
        continue;
      }
      ASSERT_EQ(rc, MQRC_NONE);
      ++delivered;
      EXPECT_EQ(sound.count({body, std::string(reinterpret_cast<char*>(md.MsgId), 24)}), 1u)
          << "damaged message delivered: " << body.substr(0, 10);
    }
    EXPECT_EQ(refused, damaged[q].size());
    EXPECT_EQ(delivered, originals[q].size() - damaged[q].size());
    // A second pass meets none of them again: they were set aside.
    MQHOBJ again = OpenOk(hconn, queues[q], MQOO_BROWSE);
    std::string body;
    MQLONG rc = MQRC_NONE;
    size_t seen = 0;
    while ((rc = Get(hconn, again, MQGMO_BROWSE_NEXT, &body)) == MQRC_NONE) ++seen;
    EXPECT_EQ(rc, MQRC_NO_MSG_AVAILABLE);
    EXPECT_EQ(seen, browse ? delivered : 0u);
  }
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
  // Each refusal is in the error log with the queue and the position.
  std::string log = ErrorLog();
  size_t entries = 0;
  for (size_t at = log.find("is damaged"); at != std::string::npos;
       at = log.find("is damaged", at + 1))
    ++entries;
  EXPECT_EQ(entries, damaged[0].size() + damaged[1].size()) << log;
  EXPECT_NE(log.find("message 8 of queue Q1 "), std::string::npos) << log;  // Body(7) browsed
  EXPECT_NE(log.find("message 1 of queue Q2 "), std::string::npos) << log;  // got at the head
}

TEST_F(SqliteDamageTest, ADatabaseFromBeforeChecksumsStillOpens) {
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, out, "old", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  CloseEverything();
  ASSERT_EQ(QueryDatabase(Database(), "ALTER TABLE messages DROP COLUMN checksum"), "");
  ASSERT_EQ(QueryDatabase(Database(),
                          "SELECT count(*) FROM pragma_table_info('messages') "
                          "WHERE name = 'checksum'"),
            "0");
  hconn_ = Connect();
  out = OpenOk(hconn_, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  ASSERT_EQ(Put(hconn_, out, "new", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  // The old message has no checksum to check; the new one has one.
  EXPECT_EQ(QueryDatabase(Database(), "SELECT group_concat(checksum IS NULL) FROM messages"),
            "1,0");
  std::string body;
  EXPECT_EQ(Get(hconn_, out, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "old");
  EXPECT_EQ(Get(hconn_, out, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "new");
}

}  // namespace
