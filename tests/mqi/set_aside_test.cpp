// set_aside_test.cpp -- messages a store set aside because their bytes were
// damaged: an operator lists them, restores them once repaired (back in
// their place) or discards them.
//
// The bytes are damaged behind the store's back, with the store's own tools
// (SQL on the SQLite file or on the PostgreSQL schema); a store kind this
// file cannot damage skips.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/files.h"

namespace {

// Changes what a store keeps, bypassing the queue manager.
class StoreDoctor {
 public:
  virtual ~StoreDoctor() = default;
  // Replaces the body of the one message whose body is `from` with `to`;
  // returns "" on success, else what went wrong.
  virtual std::string ReplaceBody(const std::string& from, const std::string& to) = 0;
  // Removes the definition of queue `queue`, leaving its messages behind
  // as a queue that is gone would; returns "" on success.
  virtual std::string DropQueueDefinition(const std::string& queue) = 0;
};

// The SQLite store: SQL on qm.db, beside the queue manager's own connections.
class SqliteDoctor : public StoreDoctor {
 public:
  explicit SqliteDoctor(const std::string& folder) : path_(folder + "/qm.db") {}

  std::string ReplaceBody(const std::string& from, const std::string& to) override {
    return Change("UPDATE messages SET body = ?1 WHERE body = ?2", {to, from}, false);
  }
  std::string DropQueueDefinition(const std::string& queue) override {
    return Change("DELETE FROM queues WHERE name = ?1", {queue}, true);
  }

 protected:
  // Runs `sql` with `values` as its parameters, as text or else as blobs;
  // exactly one row must change.
  std::string Change(const char* sql, const std::vector<std::string>& values, bool text) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string problem;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 30000) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      problem = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path_;
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        int size = static_cast<int>(values[i].size());
        if (text) sqlite3_bind_text(stmt, index, values[i].data(), size, SQLITE_TRANSIENT);
        else sqlite3_bind_blob(stmt, index, values[i].data(), size, SQLITE_TRANSIENT);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) problem = sqlite3_errmsg(db);
      else if (sqlite3_changes(db) != 1)
        problem = std::to_string(sqlite3_changes(db)) + " rows changed";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return problem;
  }

  std::string path_;
};

// The journal store: the bytes in its segment files (read by every get, so
// a change shows at once); the definitions are SQLite's.
class JournalDoctor : public SqliteDoctor {
 public:
  explicit JournalDoctor(const std::string& folder)
      : SqliteDoctor(folder), journal_(folder + "/journal") {}

  std::string ReplaceBody(const std::string& from, const std::string& to) override {
    if (from.size() != to.size()) return "the journal keeps a body's length";
    std::string found_in;
    size_t found_at = 0;
    for (int slot = 0; slot < 64; ++slot) {
      char name[32];
      std::snprintf(name, sizeof name, "/seg-%04d", slot);
      std::string content = testsupport::ReadFile(journal_ + name);
      if (content.empty()) continue;
      for (size_t at = content.find(from); at != std::string::npos;
           at = content.find(from, at + 1)) {
        if (!found_in.empty()) return "the body is in the journal more than once";
        found_in = journal_ + name;
        found_at = at;
      }
    }
    if (found_in.empty()) return "the body is not in the journal";
    std::fstream out(found_in, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(found_at));
    out.write(to.data(), static_cast<std::streamsize>(to.size()));
    return out ? "" : "cannot write " + found_in;
  }

 private:
  std::string journal_;
};

// The PostgreSQL store: SQL on the queue manager's schema, found from the
// location in its store descriptor ("postgresql://...#schema").
class PgDoctor : public StoreDoctor {
 public:
  explicit PgDoctor(const std::string& location) {
    size_t hash = location.find('#');
    uri_ = location.substr(0, hash);
    schema_ = hash == std::string::npos ? "" : location.substr(hash + 1);
  }

  std::string ReplaceBody(const std::string& from, const std::string& to) override {
    return Change("UPDATE messages SET body = $1 WHERE body = $2", {to, from});
  }
  std::string DropQueueDefinition(const std::string& queue) override {
    return Change("DELETE FROM queues WHERE name = convert_from($1, 'UTF8')", {queue});
  }

 private:
  // Runs `sql` with `values` as its binary (bytea) parameters; exactly one
  // row must change.
  std::string Change(const char* sql, const std::vector<std::string>& values) {
    PGconn* conn = PQconnectdb(uri_.c_str());
    std::string problem;
    if (PQstatus(conn) != CONNECTION_OK) {
      problem = PQerrorMessage(conn);
    } else {
      const char* path[] = {schema_.c_str()};
      PGresult* set = PQexecParams(conn, "SELECT set_config('search_path', $1, false)", 1, nullptr,
                                   path, nullptr, nullptr, 0);
      if (PQresultStatus(set) != PGRES_TUPLES_OK) problem = PQerrorMessage(conn);
      PQclear(set);
      std::vector<const char*> data;
      std::vector<int> lengths;
      std::vector<int> formats(values.size(), 1);
      for (const std::string& value : values) {
        data.push_back(value.data());
        lengths.push_back(static_cast<int>(value.size()));
      }
      PGresult* res = problem.empty()
                          ? PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                         data.data(), lengths.data(), formats.data(), 0)
                          : nullptr;
      if (res != nullptr && PQresultStatus(res) != PGRES_COMMAND_OK) problem = PQerrorMessage(conn);
      else if (res != nullptr && std::string(PQcmdTuples(res)) != "1")
        problem = std::string(PQcmdTuples(res)) + " rows changed";
      PQclear(res);
    }
    PQfinish(conn);
    return problem;
  }

  std::string uri_;
  std::string schema_;
};

class SetAsideTest : public MqiTest {
 protected:
  void SetUp() override {
    MqiTest::SetUp();
    if (HasFatalFailure()) return;
    // The kind and location as the queue manager recorded them.
    std::ifstream descriptor(data_dir() + "/QM1/store");
    std::string kind, location;
    std::getline(descriptor, kind);
    std::getline(descriptor, location);
    if (kind == "sqlite") doctor_ = std::make_unique<SqliteDoctor>(data_dir() + "/QM1");
    if (kind == "postgresql") doctor_ = std::make_unique<PgDoctor>(location);
    if (kind == "journal") doctor_ = std::make_unique<JournalDoctor>(data_dir() + "/QM1");
    if (!doctor_) GTEST_SKIP() << "no way here to damage the bytes of a " << kind << " store";
  }

  // Puts `bodies` on `queue` outside a unit of work, in order; their
  // descriptors as the puts returned them.
  std::vector<MQMD> PutAll(const std::string& queue, const std::vector<std::string>& bodies) {
    std::vector<MQMD> descriptors;
    MQHOBJ out = OpenOk(hconn_, queue, MQOO_OUTPUT);
    for (const std::string& body : bodies) {
      MQMD md = MQMD_DEFAULT;
      EXPECT_EQ(Put(hconn_, out, body, MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
      descriptors.push_back(md);
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
    return descriptors;
  }

  // Damages the stored `body` (one byte changed, same length) and gets the
  // head of `queue`, which must be that message: the get fails with 2195
  // and the store sets the message aside.  With `syncpoint` the get is in
  // a unit of work, committed after it.
  void DamageAndSetAside(const std::string& queue, const std::string& body,
                         bool syncpoint = false) {
    ASSERT_EQ(doctor_->ReplaceBody(body, Damaged(body)), "");
    MQHOBJ in = OpenOk(hconn_, queue, MQOO_INPUT_SHARED);
    std::string got;
    EXPECT_EQ(Get(hconn_, in, syncpoint ? MQGMO_SYNCPOINT : MQGMO_NO_SYNCPOINT, &got),
              MQRC_UNEXPECTED_ERROR)
        << got;
    MQLONG cc, rc;
    if (syncpoint) {
      MQCMIT(hconn_, &cc, &rc);
      EXPECT_EQ(rc, MQRC_NONE);
    }
    MQCLOSE(hconn_, &in, MQCO_NONE, &cc, &rc);
  }

  // `body` with its last byte changed.
  static std::string Damaged(std::string body) {
    body.back() ^= 0x20;
    return body;
  }

  // The set-aside messages of QM1; fails the test when they cannot be listed.
  std::vector<mqadmin::SetAsideMessage> List() {
    std::vector<mqadmin::SetAsideMessage> listed;
    mqadmin::AdminStatus status = mqadmin::ListSetAside("QM1", &listed);
    EXPECT_TRUE(status.ok()) << status.reason << " " << status.detail;
    return listed;
  }

  // Whether the rate counters of `queue` agree with its depth: every
  // message counted onto it is either counted off or still on it.
  ::testing::AssertionResult CountersAgree(const std::string& queue) {
    std::vector<mqadmin::QueueInfo> info;
    mqadmin::AdminStatus status = mqadmin::ShowQueues("QM1", queue, &info);
    if (!status.ok() || info.size() != 1) return ::testing::AssertionFailure() << status.detail;
    if (info[0].enqueued - info[0].dequeued == info[0].depth) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "enqueued " << info[0].enqueued << ", dequeued "
                                         << info[0].dequeued << ", depth " << info[0].depth;
  }

  // Every body got from `queue` until it is empty, in order.
  std::vector<std::string> GetAll(const std::string& queue) {
    std::vector<std::string> bodies;
    MQHOBJ in = OpenOk(hconn_, queue, MQOO_INPUT_SHARED);
    std::string body;
    MQLONG rc;
    while ((rc = Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body)) == MQRC_NONE) bodies.push_back(body);
    EXPECT_EQ(rc, MQRC_NO_MSG_AVAILABLE);
    MQLONG cc;
    MQCLOSE(hconn_, &in, MQCO_NONE, &cc, &rc);
    return bodies;
  }

  std::unique_ptr<StoreDoctor> doctor_;
};

TEST_F(SetAsideTest, ARepairedMessageIsRestoredToItsPlaceWithoutATrigger) {
  mqadmin::QueueChanges full;
  full.max_depth = 3;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q1", full).ok());
  std::vector<MQMD> put = PutAll("Q1", {"first", "second", "third"});
  DamageAndSetAside("Q1", "first");
  EXPECT_EQ(Depth("Q1"), 2);
  EXPECT_TRUE(CountersAgree("Q1"));

  std::vector<mqadmin::SetAsideMessage> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  const mqadmin::SetAsideMessage aside = listed[0];
  EXPECT_GT(aside.id, 0);
  EXPECT_EQ(aside.queue, "Q1");
  EXPECT_EQ(aside.length, 5);
  EXPECT_FALSE(aside.intact);
  EXPECT_NE(aside.reason.find("checksum"), std::string::npos) << aside.reason;
  // Its descriptor as it was put.
  EXPECT_EQ(std::memcmp(aside.md.MsgId, put[0].MsgId, sizeof put[0].MsgId), 0);
  EXPECT_EQ(std::string(aside.md.PutDate, 8), std::string(put[0].PutDate, 8));
  EXPECT_EQ(std::string(aside.md.PutTime, 8), std::string(put[0].PutTime, 8));

  // Still damaged: refused, and it stays set aside.
  mqadmin::AdminStatus status = mqadmin::RestoreSetAside("QM1", aside.id);
  EXPECT_EQ(status.reason, MQRC_UNEXPECTED_ERROR);
  EXPECT_NE(status.detail.find("damaged"), std::string::npos) << status.detail;
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(Depth("Q1"), 2);

  // A restore is no new arrival: a trigger on every message stays silent.
  ASSERT_TRUE(mqadmin::DefineProcess("QM1", {"P1", "/bin/true", "", ""}).ok());
  mqadmin::QueueChanges trigger;
  trigger.trigger_control = true;
  trigger.trigger_type = MQTT_EVERY;
  trigger.initiation_queue = "Q3";
  trigger.process_name = "P1";
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q1", trigger).ok());

  ASSERT_EQ(doctor_->ReplaceBody(Damaged("first"), "first"), "");
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].intact);
  status = mqadmin::RestoreSetAside("QM1", aside.id);
  ASSERT_TRUE(status.ok()) << status.reason << " " << status.detail;
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Depth("Q1"), 3);
  EXPECT_TRUE(CountersAgree("Q1"));
  EXPECT_EQ(Depth("Q3"), 0);
  EXPECT_EQ(mqadmin::RestoreSetAside("QM1", aside.id).reason, MQRC_NO_MSG_AVAILABLE);
  // It counts against the maximum depth again.
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  EXPECT_EQ(Put(hconn_, out, "fourth", MQPMO_NO_SYNCPOINT), MQRC_Q_FULL);
  MQLONG cc, rc;
  MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
  // Ahead of the messages put after it, as if it had never left.
  EXPECT_EQ(GetAll("Q1"), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SetAsideTest, ADiscardedMessageIsGoneAndItsQueueEmpty) {
  PutAll("Q1", {"doomed", "kept"});
  DamageAndSetAside("Q1", "doomed", true);
  std::vector<mqadmin::SetAsideMessage> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  int64_t id = listed[0].id;
  EXPECT_EQ(GetAll("Q1"), std::vector<std::string>{"kept"});
  // A queue holding a set-aside message is not empty: it would be lost.
  EXPECT_EQ(mqadmin::DeleteQueue("QM1", "Q1").reason, MQRC_Q_NOT_EMPTY);

  mqadmin::AdminStatus status = mqadmin::DiscardSetAside("QM1", id);
  ASSERT_TRUE(status.ok()) << status.reason << " " << status.detail;
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Depth("Q1"), 0);
  EXPECT_TRUE(CountersAgree("Q1"));
  struct Case {
    const char* what;
    int64_t id;
  };
  const Case unknown[] = {
      {"the discarded one", id}, {"zero", 0}, {"negative", -id}, {"never used", id + 1000000}};
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mqadmin::DiscardSetAside("QM1", c.id).reason, MQRC_NO_MSG_AVAILABLE);
    EXPECT_EQ(mqadmin::RestoreSetAside("QM1", c.id).reason, MQRC_NO_MSG_AVAILABLE);
  }
  // Its queue's counts are right again: nothing is left on it.
  status = mqadmin::DeleteQueue("QM1", "Q1");
  EXPECT_TRUE(status.ok()) << status.reason << " " << status.detail;
}

TEST_F(SetAsideTest, AMessageWhoseQueueIsGoneIsListedAndCanOnlyBeDiscarded) {
  PutAll("Q2", {"orphan"});
  DamageAndSetAside("Q2", "orphan");
  ASSERT_EQ(doctor_->ReplaceBody(Damaged("orphan"), "orphan"), "");
  ASSERT_EQ(doctor_->DropQueueDefinition("Q2"), "");

  std::vector<mqadmin::SetAsideMessage> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].queue, "");
  EXPECT_TRUE(listed[0].intact);
  EXPECT_EQ(mqadmin::RestoreSetAside("QM1", listed[0].id).reason, MQRC_UNKNOWN_OBJECT_NAME);
  mqadmin::AdminStatus status = mqadmin::DiscardSetAside("QM1", listed[0].id);
  EXPECT_TRUE(status.ok()) << status.reason << " " << status.detail;
  EXPECT_TRUE(List().empty());
}

}  // namespace
