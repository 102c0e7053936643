// queue_counts_test.cpp -- the depth, uncommitted count and the in / out
// counters that show reports, through every state a message passes.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/store_kind.h"

namespace {

class QueueCountsTest : public MqiTest {
 protected:
  mqadmin::QueueInfo Show(const std::string& queue) {
    std::vector<mqadmin::QueueInfo> queues;
    mqadmin::AdminStatus status = mqadmin::ShowQueues("QM1", queue, &queues);
    EXPECT_TRUE(status.ok()) << status.detail;
    return queues.empty() ? mqadmin::QueueInfo{} : queues[0];
  }
  // Puts `body` with `expiry` (tenths of a second).
  void PutExpiring(MQHOBJ hobj, const std::string& body, MQLONG expiry) {
    MQMD md = MQMD_DEFAULT;
    md.Expiry = expiry;
    ASSERT_EQ(Put(hconn_, hobj, body, MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
  }
};

TEST_F(QueueCountsTest, DepthCountsCommittedUnexpiredMessagesThroughEveryState) {
  MQHOBJ q = OpenOk(hconn_, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(hconn_, q, "c", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  PutExpiring(q, "soon gone", 1);
  ::usleep(300 * 1000);  // expired, not yet removed by any get
  // Two puts and one get inside a unit of work.
  ASSERT_EQ(Put(hconn_, q, "p1", MQPMO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(Put(hconn_, q, "p2", MQPMO_SYNCPOINT), MQRC_NONE);
  std::string body;
  ASSERT_EQ(Get(hconn_, q, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  mqadmin::QueueInfo info = Show("Q1");
  EXPECT_EQ(info.depth, 3);  // the pending get still counts, the expired one does not
  EXPECT_EQ(info.uncommitted, 3);
  EXPECT_EQ(info.enqueued, 4);  // the pending puts count in once committed
  EXPECT_EQ(info.dequeued, 0);

  MQLONG cc, rc;
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  info = Show("Q1");
  EXPECT_EQ(info.depth, 4);
  EXPECT_EQ(info.uncommitted, 0);
  EXPECT_EQ(info.enqueued, 6);
  EXPECT_EQ(info.dequeued, 1);

  // A backed-out put never went in; a backed-out get never went out.
  ASSERT_EQ(Put(hconn_, q, "undone", MQPMO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(Get(hconn_, q, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  MQBACK(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  info = Show("Q1");
  EXPECT_EQ(info.depth, 4);
  EXPECT_EQ(info.enqueued, 6);
  EXPECT_EQ(info.dequeued, 1);
  // Draining the queue removes the expired message on the way.
  while (Get(hconn_, q, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) {
  }
  info = Show("Q1");
  EXPECT_EQ(info.depth, 0);
  EXPECT_EQ(info.dequeued, 6);
  EXPECT_EQ(Show("Q2").enqueued, 0);
}

// Runs `sql` on the database file directly; "" on success, else the error.
std::string ExecDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    char* error = nullptr;
    result = sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK ? "" : error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return result;
}

TEST_F(QueueCountsTest, ASqliteDatabaseFromBeforeTheCountersIsBroughtUpToDate) {
  SKIP_UNLESS_STORE("sqlite", "rewrites the tables of the SQLite database file");
  MQHOBJ q = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, q, "old", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  MQLONG cc, rc;
  MQDISC(&hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  hconn_ = MQHC_UNUSABLE_HCONN;
  // The tables as they were before the counters.
  ASSERT_EQ(ExecDatabase(data_dir() + "/QM1/qm.db",
                         "DROP TRIGGER messages_added; DROP TRIGGER messages_removed;"
                         "DROP INDEX messages_expiring;"
                         "ALTER TABLE queues DROP COLUMN enqueued;"
                         "ALTER TABLE queues DROP COLUMN dequeued;"
                         "CREATE TRIGGER messages_added AFTER INSERT ON messages BEGIN"
                         "  UPDATE queues SET stored = stored + 1 WHERE qid = NEW.qid; END;"
                         "CREATE TRIGGER messages_removed AFTER DELETE ON messages BEGIN"
                         "  UPDATE queues SET stored = stored - 1 WHERE qid = OLD.qid; END;"),
            "");
  hconn_ = Connect();
  q = OpenOk(hconn_, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  ASSERT_EQ(Put(hconn_, q, "new", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  mqadmin::QueueInfo info = Show("Q1");
  EXPECT_EQ(info.depth, 2);
  EXPECT_EQ(info.enqueued, 1);  // counted from the upgrade on
  std::string body;
  ASSERT_EQ(Get(hconn_, q, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "old");
  info = Show("Q1");
  EXPECT_EQ(info.depth, 1);
  EXPECT_EQ(info.dequeued, 1);
}

// The one number `sql` gives on the database file directly; -1 on failure.
int64_t QueryDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t result = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    result = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

// The journal keeps its messages in the journal: its database is the
// catalog alone.  A journal queue manager made while its database still had
// the SQLite store's messages table (empty, with its counting triggers)
// opens and counts as before, the table left untouched.
TEST_F(QueueCountsTest, AJournalDatabaseHoldsNoMessagesTableAndAnOldOneStillOpens) {
  SKIP_UNLESS_STORE("journal", "looks into the journal store's database file");
  std::string database = data_dir() + "/QM1/qm.db";
  const char* kTables = "SELECT count(*) FROM sqlite_master WHERE name = 'messages'";
  EXPECT_EQ(QueryDatabase(database, kTables), 0);
  MQHOBJ q = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, q, "one", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(Put(hconn_, q, "two", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  MQLONG cc, rc;
  MQDISC(&hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  hconn_ = MQHC_UNUSABLE_HCONN;
  // What such a queue manager's database held beside the definitions.
  ASSERT_EQ(ExecDatabase(database,
                         "CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                         "  qid INTEGER NOT NULL, state INTEGER NOT NULL, owner INTEGER NOT NULL,"
                         "  rank INTEGER NOT NULL, expiry_at INTEGER NOT NULL,"
                         "  persistent INTEGER NOT NULL, backout_count INTEGER NOT NULL DEFAULT 0,"
                         "  msg_id BLOB NOT NULL, correl_id BLOB NOT NULL, md BLOB NOT NULL,"
                         "  body BLOB NOT NULL, checksum INTEGER);"
                         "CREATE INDEX messages_order ON messages(qid, state, rank);"
                         "CREATE INDEX messages_expiring ON messages(qid, expiry_at)"
                         "  WHERE expiry_at != 0;"
                         "CREATE TRIGGER messages_added AFTER INSERT ON messages BEGIN"
                         "  UPDATE queues SET stored = stored + 1 WHERE qid = NEW.qid; END;"
                         "CREATE TRIGGER messages_removed AFTER DELETE ON messages BEGIN"
                         "  UPDATE queues SET stored = stored - 1 WHERE qid = OLD.qid; END;"),
            "");
  hconn_ = Connect();
  q = OpenOk(hconn_, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  ASSERT_EQ(Put(hconn_, q, "three", MQPMO_SYNCPOINT), MQRC_NONE);
  mqadmin::QueueInfo info = Show("Q1");
  EXPECT_EQ(info.depth, 2);
  EXPECT_EQ(info.uncommitted, 1);
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  std::vector<std::string> bodies;
  std::string body;
  while (Get(hconn_, q, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) bodies.push_back(body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  info = Show("Q1");
  EXPECT_EQ(info.depth, 0);
  EXPECT_EQ(info.open_input, 1);
  EXPECT_EQ(QueryDatabase(database, "SELECT count(*) FROM messages"), 0);
}

}  // namespace
