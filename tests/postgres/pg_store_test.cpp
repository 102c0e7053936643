// pg_store_test.cpp -- what only a PostgreSQL store can meet: a server
// that is down, restarted or refusing, a schema that is gone or of another
// version, several data directories ("hosts") sharing one server, and
// URIs that must never keep a password.  Every test has a server of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "pg_server.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "temp_data_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::ReadFile;

using testsupport::Shell;

// A libpq connection of the test's own: another session on the same
// server, an administrator's or a stranger's, doing what the store's
// sessions must put up with.
class OtherSession {
 public:
  explicit OtherSession(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {}
  ~OtherSession() { PQfinish(conn_); }
  OtherSession(const OtherSession&) = delete;
  OtherSession& operator=(const OtherSession&) = delete;
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Sends `sql` (several statements allowed) without waiting for it.
  bool Send(const std::string& sql) { return PQsendQuery(conn_, sql.c_str()) == 1; }
  // Waits for what Send sent: "" when every statement succeeded, else the
  // first error.
  std::string Finish() {
    std::string error;
    while (PGresult* res = PQgetResult(conn_)) {
      ExecStatusType status = PQresultStatus(res);
      if (error.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        error = PQresultErrorMessage(res);
      PQclear(res);
    }
    return error;
  }
  // The notifications received since the last call.
  int Notifications() {
    PQconsumeInput(conn_);
    int count = 0;
    while (PGnotify* note = PQnotifies(conn_)) {
      ++count;
      PQfreemem(note);
    }
    return count;
  }
  // Runs `sql`; as Finish.
  std::string Run(const std::string& sql) { return Send(sql) ? Finish() : PQerrorMessage(conn_); }
  // The first column of the first row `sql` returns ("" when none).
  std::string Value(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    std::string value = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0
                            ? PQgetvalue(res, 0, 0)
                            : "";
    PQclear(res);
    return value;
  }

 private:
  PGconn* conn_;
};

class PgStoreTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    if (!server_.Start())
      GTEST_SKIP() << "no PostgreSQL server could be started: " << server_.error();
  }
  void TearDown() override {
    server_.Stop();
    TempDataDirTest::TearDown();
  }

  // Creates QM1 on the test server with queues Q1 and Q2.
  void CreateQMgr(const std::string& uri) {
    auto status = mqadmin::CreateQueueManager("QM1", 1208, true, uri);
    ASSERT_TRUE(status.ok()) << status.detail;
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q1", {}).ok());
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q2", {}).ok());
  }
  // MQCONN to QM1; returns the reason.
  MQLONG Connect(MQHCONN* hconn) {
    MQCHAR48 name = {'Q', 'M', '1'};
    MQLONG cc, rc;
    MQCONN(name, hconn, &cc, &rc);
    return rc;
  }
  MQHOBJ Open(MQHCONN hconn, const char* queue, MQLONG options) {
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, sizeof od.ObjectName, queue);
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQLONG cc, rc;
    MQOPEN(hconn, &od, options, &hobj, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE) << queue;
    return hobj;
  }
  MQLONG Put(MQHCONN hconn, MQHOBJ hobj, const std::string& body, MQLONG options,
             MQLONG persistence = MQPER_PERSISTENCE_AS_Q_DEF) {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = persistence;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = options;
    MQLONG cc, rc;
    MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
          &cc, &rc);
    return rc;
  }
  MQLONG Get(MQHCONN hconn, MQHOBJ hobj, MQLONG options, std::string* body,
             MQMD* md_out = nullptr) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options;
    char buffer[256];
    MQLONG length = 0, cc, rc;
    MQGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    if (rc == MQRC_NONE) body->assign(buffer, static_cast<size_t>(length));
    if (md_out != nullptr) *md_out = md;
    return rc;
  }
  // A get under syncpoint that waits up to `wait_ms`; its reason.
  MQLONG GetWaiting(MQHCONN hconn, MQHOBJ hobj, MQLONG wait_ms, std::string* body) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_WAIT | MQGMO_SYNCPOINT;
    gmo.WaitInterval = wait_ms;
    char buffer[256];
    MQLONG length = 0, cc, rc;
    MQGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    if (rc == MQRC_NONE) body->assign(buffer, static_cast<size_t>(length));
    return rc;
  }
  void SetMaxDepth(const char* queue, MQLONG max_depth) {
    mqadmin::QueueChanges changes;
    changes.max_depth = max_depth;
    ASSERT_TRUE(mqadmin::AlterQueue("QM1", queue, changes).ok());
  }
  // Counts the standing places of every session (the largest seq marks
  // them).
  std::string StandingPlacesSql() {
    return "SELECT count(*) FROM " + Schema() +
           ".inflight WHERE got = 0 AND seq = 9223372036854775807";
  }
  int64_t Depth(const std::string& queue) {
    std::vector<mqadmin::QueueInfo> info;
    auto status = mqadmin::ShowQueues("QM1", queue, &info);
    EXPECT_TRUE(status.ok()) << status.detail;
    return info.empty() ? -1 : info[0].depth;
  }
  std::string Descriptor() { return ReadFile(data_dir() + "/QM1/store"); }
  // The schema named by QM1's descriptor.
  std::string Schema() {
    std::string text = Descriptor();
    size_t hash = text.find('#');
    return hash == std::string::npos ? "" : text.substr(hash + 1, text.find('\n', hash) - hash - 1);
  }

  PgServer server_;
};

// A URI with a secret in it, or with a value libpq does not know, is
// refused as a configuration error and leaves nothing behind.
TEST_F(PgStoreTest, UriWithAPasswordIsRefusedAndNothingIsKept) {
  struct Case {
    std::string uri, said;
  } cases[] = {
      {server_.uri().substr(0, 13) + "krq:secret@" +
           server_.uri().substr(server_.uri().find('@') + 1),
       "password file"},
      {server_.uri() + "?password=secret", "password file"},
      {server_.uri() + "?sslpassword=secret", "service file"},
      {server_.uri() + "?sslmode=bogus", "invalid sslmode value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto status = mqadmin::CreateQueueManager("QM1", 1208, true, c.uri);
    EXPECT_EQ(status.reason, MQRC_UNEXPECTED_ERROR);
    EXPECT_NE(status.detail.find(c.said), std::string::npos) << status.detail;
    EXPECT_EQ(status.detail.find("secret"), std::string::npos) << status.detail;
    std::vector<mqadmin::QMgrInfo> list;
    ASSERT_TRUE(mqadmin::ListQueueManagers(&list).ok());
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(PgStoreTest, DescriptorNamesServerAndSchemaOnly) {
  CreateQMgr(server_.uri());
  std::string text = Descriptor();
  EXPECT_EQ(text.rfind("postgresql\n" + server_.uri() + "#mqi_qm1_", 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  mqadmin::QMgrInfo info;
  ASSERT_TRUE(mqadmin::GetQueueManager("QM1", &info).ok());
  EXPECT_EQ(info.store, "postgresql " + server_.uri() + "#" + Schema());
}

TEST_F(PgStoreTest, UnixSocketFolderAsHost) {
  CreateQMgr(server_.socket_uri());
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  EXPECT_EQ(Put(hconn, q, "over the socket", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  std::string body;
  EXPECT_EQ(Get(hconn, q, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "over the socket");
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
}

// Two data directories play two hosts: one creates, the other attaches;
// qmctl in each moves messages both ways over loopback TCP.
TEST_F(PgStoreTest, SecondHostAttachesAndSharesTheQueues) {
  CreateQMgr(server_.uri());
  testsupport::TempDir host_b_dir("krq-pg-host-b-");
  ASSERT_TRUE(host_b_dir.ok());
  const std::string& host_b = host_b_dir.path();
  std::string a = "MQI_DATA='" + data_dir() + "' '" KRQ_QMCTL "' ";
  std::string b = "MQI_DATA='" + host_b + "' '" KRQ_QMCTL "' ";
  int status = 0;
  // The database is searched for QM1 when the URI names no schema.
  std::string out = Shell(b + "attach QM1 '" + server_.uri() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(host_b + "/QM1/store"), Descriptor());
  out = Shell(b + "put QM1 Q1 --text 'from host b'", &status);
  ASSERT_EQ(status, 0) << out;
  out = Shell(a + "get QM1 Q1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("from host b"), std::string::npos) << out;
  // Attaching a name the database does not hold is refused, leaving nothing.
  out = Shell(b + "attach QM2 '" + server_.uri() + "'", &status);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(std::filesystem::exists(host_b + "/QM2"));
}

TEST_F(PgStoreTest, DownServerGives2059PromptlyAndTheServersMessage) {
  CreateQMgr(server_.uri());
  ASSERT_TRUE(server_.Halt()) << server_.error();
  MQHCONN hconn;
  auto start = Clock::now();
  EXPECT_EQ(Connect(&hconn), MQRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  EXPECT_NE(ErrorLog().find("Connection refused"), std::string::npos) << ErrorLog();
  int status = 0;
  std::string shown = Shell("'" KRQ_QMCTL "' show QM1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(shown.find("Connection refused"), std::string::npos) << shown;
  ASSERT_TRUE(server_.Resume()) << server_.error();
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
}

TEST_F(PgStoreTest, ServerThatNeverAnswersTimesOut) {
  // A listener that accepts and then says nothing.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::string uri = "postgresql://krq@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                    "/krq?connect_timeout=2";
  auto start = Clock::now();
  auto status = mqadmin::CreateQueueManager("QM1", 1208, true, uri);
  EXPECT_EQ(status.reason, MQRC_Q_MGR_NOT_AVAILABLE) << status.detail;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  ::close(listener);
}

TEST_F(PgStoreTest, WrongPasswordGives2035AndTheServersMessage) {
  CreateQMgr(server_.uri());
  ::setenv("PGPASSWORD", "not-the-password", 1);
  MQHCONN hconn;
  EXPECT_EQ(Connect(&hconn), MQRC_NOT_AUTHORIZED);
  ::unsetenv("PGPASSWORD");
  EXPECT_NE(ErrorLog().find("password authentication failed"), std::string::npos) << ErrorLog();
}

TEST_F(PgStoreTest, MissingSchemaGives2058AndTheServersMessage) {
  CreateQMgr(server_.uri());
  ASSERT_TRUE(server_.Sql("DROP SCHEMA " + Schema() + " CASCADE"));
  MQHCONN hconn;
  EXPECT_EQ(Connect(&hconn), MQRC_Q_MGR_NAME_ERROR);
  EXPECT_NE(ErrorLog().find("does not exist"), std::string::npos) << ErrorLog();
  int status = 0;
  std::string shown = Shell("'" KRQ_QMCTL "' show QM1", &status);
  EXPECT_NE(shown.find("does not exist"), std::string::npos) << shown;
}

// The server says so by its error code, whatever language it writes its
// messages in; what the schema holds stays.
TEST_F(PgStoreTest, CreateOnASchemaThatExistsGives2100AndLeavesItAlone) {
  ASSERT_TRUE(server_.Sql("CREATE SCHEMA taken"));
  ASSERT_TRUE(server_.Sql("CREATE TABLE taken.mine(x int)"));
  auto status = mqadmin::CreateQueueManager("QM1", 1208, true, server_.uri() + "#taken");
  EXPECT_EQ(status.reason, MQRC_OBJECT_ALREADY_EXISTS) << status.detail;
  EXPECT_NE(status.detail.find("taken"), std::string::npos) << status.detail;
  EXPECT_TRUE(server_.Sql("SELECT x FROM taken.mine"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() + "/QM1"));
}

TEST_F(PgStoreTest, SchemaOfAnotherVersionGives2195) {
  CreateQMgr(server_.uri());
  ASSERT_TRUE(server_.Sql("UPDATE " + Schema() + ".qmgr SET schema_version = 99"));
  MQHCONN hconn;
  EXPECT_EQ(Connect(&hconn), MQRC_UNEXPECTED_ERROR);
  EXPECT_NE(ErrorLog().find("version 99"), std::string::npos) << ErrorLog();
}

TEST_F(PgStoreTest, SameNameFromTwoDataDirectoriesNeverCollides) {
  CreateQMgr(server_.uri());
  std::string first = Schema();
  std::string first_dir = data_dir();
  testsupport::TempDir second_dir_owner("krq-pg-second-");
  ASSERT_TRUE(second_dir_owner.ok());
  const std::string& second_dir = second_dir_owner.path();
  ::setenv("MQI_DATA", second_dir.c_str(), 1);
  CreateQMgr(server_.uri());
  std::string second = ReadFile(second_dir + "/QM1/store");
  EXPECT_EQ(second.find(first), std::string::npos);
  // Deleting one drops its schema and leaves the other working.
  ASSERT_TRUE(mqadmin::DeleteQueueManager("QM1").ok());
  ::setenv("MQI_DATA", first_dir.c_str(), 1);
  EXPECT_EQ(Depth("Q1"), 0);
  EXPECT_TRUE(server_.Sql("SELECT 1 FROM " + first + ".qmgr"));
  std::string gone = second.substr(second.find('#') + 1);
  gone.pop_back();
  EXPECT_FALSE(server_.Sql("SELECT 1 FROM " + gone + ".qmgr"));
}

// A queue manager made when the in-flight records were kept in a logged
// table has it made unlogged by the next connection that gets the table's
// lock for a moment; one that cannot (another session holds the lock)
// connects without waiting for it and works with the table as it is.
TEST_F(PgStoreTest, LoggedInFlightTableOfAnEarlierBuildIsMadeUnlogged) {
  CreateQMgr(server_.uri());
  std::string table = Schema() + ".inflight";
  std::string persistence = "SELECT relpersistence FROM pg_class WHERE oid = '" + table +
                            "'::regclass";
  OtherSession other(server_.uri());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.Value(persistence), "u");
  ASSERT_EQ(other.Run("ALTER TABLE " + table + " SET LOGGED"), "");
  ASSERT_EQ(other.Value(persistence), "p");

  ASSERT_EQ(other.Run("BEGIN; LOCK TABLE " + table + " IN ACCESS SHARE MODE"), "");
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  EXPECT_EQ(other.Value(persistence), "p");
  MQHOBJ q = Open(hconn, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn, q, "kept", MQPMO_SYNCPOINT), MQRC_NONE);
  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  ASSERT_EQ(other.Run("COMMIT"), "");

  MQHCONN second;
  ASSERT_EQ(Connect(&second), MQRC_NONE);
  EXPECT_EQ(other.Value(persistence), "u");
  std::string body;
  ASSERT_EQ(Get(hconn, q, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "kept");
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 0);
  MQDISC(&second, &cc, &rc);
  MQDISC(&hconn, &cc, &rc);
}

// The maximum depth counts other connections' uncommitted puts, as a local
// queue manager does: the last place, taken by a put still inside a unit
// of work on another "host", is not given away twice.
TEST_F(PgStoreTest, MaximumDepthCountsOtherConnectionsUncommittedPuts) {
  CreateQMgr(server_.uri());
  SetMaxDepth("Q1", 2);
  MQHCONN a, b;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  ASSERT_EQ(Connect(&b), MQRC_NONE);
  MQHOBJ qa = Open(a, "Q1", MQOO_OUTPUT);
  MQHOBJ qb = Open(b, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(a, qa, "committed", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(Put(a, qa, "pending", MQPMO_SYNCPOINT), MQRC_NONE);
  // The record of a's put is sent without waiting; b sees it at once
  // or within a moment.
  MQLONG reason = MQRC_NONE;
  for (int i = 0; i < 50 && reason != MQRC_Q_FULL; ++i) {
    reason = Put(b, qb, "one too many", MQPMO_SYNCPOINT);
    if (reason == MQRC_NONE) {
      MQLONG cc, rc;
      MQBACK(b, &cc, &rc);
      ::usleep(20 * 1000);
    }
  }
  EXPECT_EQ(reason, MQRC_Q_FULL);
  MQLONG cc, rc;
  MQBACK(a, &cc, &rc);
  EXPECT_EQ(Put(b, qb, "fits now", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  MQDISC(&a, &cc, &rc);
  MQDISC(&b, &cc, &rc);
}

// A session putting far from full keeps standing places of the queue
// across its units of work, so that such a put costs no place of its
// own.  Another session filling the queue takes them, the one the
// owner's open unit of work counts on too: the queue ends at exactly its
// maximum depth, no put is refused while a place stands empty, and the
// owner's commit fails with 2003, losing nothing.  Its next put there
// looks afresh and is refused at once.
TEST_F(PgStoreTest, StandingPlacesGoToOtherSessionsAsTheQueueFills) {
  CreateQMgr(server_.uri());
  constexpr int kMaxDepth = 400;
  SetMaxDepth("Q1", kMaxDepth);
  MQHCONN a, b;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  ASSERT_EQ(Connect(&b), MQRC_NONE);
  MQHOBJ qa = Open(a, "Q1", MQOO_OUTPUT);
  MQHOBJ qb = Open(b, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQLONG cc, rc;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Put(a, qa, "a" + std::to_string(i), MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(a, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
  }
  OtherSession admin(server_.uri());
  ASSERT_TRUE(admin.ok());
  std::string standing = StandingPlacesSql();
  EXPECT_GT(std::stoi(admin.Value(standing)), 0);
  ASSERT_EQ(Put(a, qa, "a-open", MQPMO_SYNCPOINT), MQRC_NONE);

  int b_puts = 0;
  MQLONG reason = MQRC_NONE;
  while (b_puts <= kMaxDepth && (reason = Put(b, qb, "b", MQPMO_NO_SYNCPOINT)) == MQRC_NONE)
    ++b_puts;
  EXPECT_EQ(reason, MQRC_Q_FULL);
  EXPECT_EQ(4 + b_puts, kMaxDepth);
  EXPECT_EQ(admin.Value(standing), "0");

  MQCMIT(a, &cc, &rc);
  EXPECT_EQ(rc, MQRC_BACKED_OUT);
  EXPECT_NE(ErrorLog().find("filled: another session took the place"), std::string::npos)
      << ErrorLog();
  EXPECT_EQ(Depth("Q1"), kMaxDepth);
  EXPECT_EQ(Put(a, qa, "a-full", MQPMO_SYNCPOINT), MQRC_Q_FULL);
  MQBACK(a, &cc, &rc);
  // One taken off: a's next unit of work fits, and the queue is full again.
  std::string body;
  ASSERT_EQ(Get(b, qb, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "a0");
  ASSERT_EQ(Put(a, qa, "a-fits", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(a, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), kMaxDepth);
  EXPECT_EQ(Put(b, qb, "b", MQPMO_NO_SYNCPOINT), MQRC_Q_FULL);
  MQDISC(&a, &cc, &rc);
  MQDISC(&b, &cc, &rc);
  EXPECT_EQ(admin.Value("SELECT count(*) FROM " + Schema() + ".inflight"), "0");
}

// A lower maximum depth holds at once for the places sessions keep
// standing: the queue never goes past it.
TEST_F(PgStoreTest, LoweredMaximumDepthTakesStandingPlacesAway) {
  CreateQMgr(server_.uri());
  MQHCONN a;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  MQHOBJ qa = Open(a, "Q1", MQOO_OUTPUT);
  MQLONG cc, rc;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Put(a, qa, "a", MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(a, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
  }
  OtherSession admin(server_.uri());
  std::string standing = StandingPlacesSql();
  EXPECT_NE(admin.Value(standing), "0");
  SetMaxDepth("Q1", 3);
  EXPECT_EQ(admin.Value(standing), "0");
  // Refused at the put or, counting on a place gone, at the commit.
  MQLONG put = Put(a, qa, "one too many", MQPMO_SYNCPOINT);
  MQCMIT(a, &cc, &rc);
  EXPECT_TRUE(put == MQRC_Q_FULL || rc == MQRC_BACKED_OUT) << put << " " << rc;
  EXPECT_EQ(Put(a, qa, "one too many", MQPMO_SYNCPOINT), MQRC_Q_FULL);
  MQBACK(a, &cc, &rc);
  EXPECT_EQ(Depth("Q1"), 3);
  MQDISC(&a, &cc, &rc);
}

// A statement the server cancels inside a unit of work (statement_timeout;
// a trigger the test adds makes one put slow) spoils that unit of work,
// however the application ends it, and leaves no place of the queue taken:
// another connection then fills the queue to its maximum depth, no more.
TEST_F(PgStoreTest, CancelledPutLeavesNoPlaceOfTheQueueTaken) {
  CreateQMgr(server_.uri() + "?options=-c%20statement_timeout%3D1000");
  SetMaxDepth("Q1", 3);
  std::string schema = Schema();
  ASSERT_TRUE(server_.Sql("CREATE FUNCTION " + schema +
                          ".slow_put() RETURNS trigger "
                          "LANGUAGE plpgsql AS $$BEGIN IF NEW.body = convert_to('slow', 'UTF8') "
                          "THEN PERFORM pg_sleep(30); END IF; RETURN NEW; END$$"));
  ASSERT_TRUE(server_.Sql("CREATE TRIGGER slow_put BEFORE INSERT ON " + schema +
                          ".messages FOR EACH ROW EXECUTE FUNCTION " + schema + ".slow_put()"));
  enum class End { kBackout, kCommit, kDisconnect };
  for (End end : {End::kBackout, End::kCommit, End::kDisconnect}) {
    SCOPED_TRACE(static_cast<int>(end));
    MQHCONN hconn;
    ASSERT_EQ(Connect(&hconn), MQRC_NONE);
    MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT);
    EXPECT_EQ(Put(hconn, q, "one", MQPMO_SYNCPOINT), MQRC_NONE);
    EXPECT_EQ(Put(hconn, q, "two", MQPMO_SYNCPOINT), MQRC_NONE);
    EXPECT_EQ(Put(hconn, q, "slow", MQPMO_SYNCPOINT), MQRC_UNEXPECTED_ERROR);
    MQLONG cc, rc;
    if (end == End::kBackout) {
      MQBACK(hconn, &cc, &rc);
      EXPECT_EQ(rc, MQRC_NONE);
    } else if (end == End::kCommit) {
      MQCMIT(hconn, &cc, &rc);
      EXPECT_EQ(rc, MQRC_BACKED_OUT);
    }
    MQDISC(&hconn, &cc, &rc);
  }
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Put(hconn, q, "fits", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Put(hconn, q, "one too many", MQPMO_NO_SYNCPOINT), MQRC_Q_FULL);
  EXPECT_EQ(Depth("Q1"), 3);
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
}

// A put whose place cannot be taken at the put (another session holds
// the queue's turn past the second connection's lock wait) goes on, and
// the commit takes the place under the turn: when the last place went to
// another put meanwhile, the commit backs the unit of work out with 2003,
// the reason in the error log, and nothing of it is seen; otherwise it
// commits.
TEST_F(PgStoreTest, PutWithoutItsPlaceHasItTakenAtTheCommit) {
  CreateQMgr(server_.uri());
  SetMaxDepth("Q1", 1);
  std::string schema = Schema();
  struct Case {
    bool other_put;  // another session takes the last place meanwhile
    MQLONG commit;
    const char* left;  // the one message on the queue afterwards
  };
  for (const Case& c : {Case{true, MQRC_BACKED_OUT, "placed"}, Case{false, MQRC_NONE, "late"}}) {
    SCOPED_TRACE(c.other_put);
    MQHCONN hconn;
    ASSERT_EQ(Connect(&hconn), MQRC_NONE);
    MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
    // A first put made the queue's turn; it is backed out.
    ASSERT_EQ(Put(hconn, q, "first", MQPMO_SYNCPOINT), MQRC_NONE);
    MQLONG cc, rc;
    MQBACK(hconn, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    OtherSession holder(server_.uri());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(holder.Run("BEGIN"), "");
    ASSERT_EQ(holder.Value("SELECT 1 FROM " + schema + ".depth WHERE shard = -1 FOR UPDATE"), "1");
    EXPECT_EQ(Put(hconn, q, "late", MQPMO_SYNCPOINT), MQRC_NONE);
    ASSERT_EQ(holder.Run("COMMIT"), "");
    if (c.other_put) {
      MQHCONN other;
      ASSERT_EQ(Connect(&other), MQRC_NONE);
      MQHOBJ oq = Open(other, "Q1", MQOO_OUTPUT);
      EXPECT_EQ(Put(other, oq, "placed", MQPMO_NO_SYNCPOINT), MQRC_NONE);
      MQDISC(&other, &cc, &rc);
    }
    MQCMIT(hconn, &cc, &rc);
    EXPECT_EQ(rc, c.commit);
    EXPECT_EQ(Depth("Q1"), 1);
    std::string body;
    EXPECT_EQ(Get(hconn, q, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
    EXPECT_EQ(body, c.left);
    EXPECT_EQ(Depth("Q1"), 0);
    MQDISC(&hconn, &cc, &rc);
  }
  EXPECT_NE(ErrorLog().find("found no place left at the commit"), std::string::npos) << ErrorLog();
}

// A put outside syncpoint whose place cannot be had in time (another
// session holds the queue's turn, and inside a unit of work the put goes
// on the connection that waits for no lock long) fails and stores
// nothing, even with a place the session left earlier (one that could
// not be given back) still there: the put's row goes in only on a place
// of its own.  Once the session ends, the queue takes exactly its
// maximum depth.
TEST_F(PgStoreTest, PutOutsideSyncpointWithoutItsPlaceStoresNothing) {
  CreateQMgr(server_.uri());
  SetMaxDepth("Q1", 2);
  std::string schema = Schema();
  OtherSession other(server_.uri());
  ASSERT_TRUE(other.ok());
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn, q, "unit", MQPMO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(other.Run("INSERT INTO " + schema + ".inflight SELECT (SELECT max(id) FROM " + schema +
                      ".sessions), qid, -1, 0 FROM " + schema + ".queues WHERE name = 'Q1'"),
            "");
  ASSERT_EQ(other.Run("BEGIN"), "");
  ASSERT_EQ(other.Value("SELECT 1 FROM " + schema + ".depth WHERE shard = -1 FOR UPDATE"), "1");
  EXPECT_NE(Put(hconn, q, "refused", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(other.Run("COMMIT"), "");
  EXPECT_EQ(Depth("Q1"), 0);
  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQDISC(&hconn, &cc, &rc);
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  q = Open(hconn, "Q1", MQOO_OUTPUT);
  EXPECT_EQ(Put(hconn, q, "fits", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Put(hconn, q, "one too many", MQPMO_NO_SYNCPOINT), MQRC_Q_FULL);
  EXPECT_EQ(Depth("Q1"), 2);
  EXPECT_EQ(other.Value("SELECT count(*) FROM " + schema + ".inflight"), "0");
  MQDISC(&hconn, &cc, &rc);
}

// A put under syncpoint to a queue this session has put to before goes
// without waiting for its answer, checked against what the session last
// saw of the queue.  When the queue changed meanwhile so that the put no
// longer passes, the server refuses the row and the commit backs the unit
// of work out with 2003, saying why in the error log; the next put there
// waits for its answer and gets the queue's own reason.
TEST_F(PgStoreTest, PutSentWithoutWaitingToAChangedQueueBacksOutAtTheCommit) {
  CreateQMgr(server_.uri());
  struct Case {
    const char* what;
    mqadmin::QueueChanges change, undo;
    MQLONG next;
  };
  std::vector<Case> cases(3);
  cases[0].what = "put inhibited";
  cases[0].change.put_inhibited = true;
  cases[0].undo.put_inhibited = false;
  cases[0].next = MQRC_PUT_INHIBITED;
  cases[1].what = "shorter maximum length";
  cases[1].change.max_msg_length = 3;
  cases[1].undo.max_msg_length = 4194304;
  cases[1].next = MQRC_MSG_TOO_BIG_FOR_Q;
  cases[2].what = "another default priority";
  cases[2].change.default_priority = 5;
  cases[2].undo.default_priority = 0;
  cases[2].next = MQRC_NONE;
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQLONG cc, rc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Put(hconn, q, "seen", MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(hconn, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q1", c.change).ok());
    EXPECT_EQ(Put(hconn, q, "stale", MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(hconn, &cc, &rc);
    EXPECT_EQ(rc, MQRC_BACKED_OUT);
    EXPECT_EQ(Depth("Q1"), 1);
    EXPECT_EQ(Put(hconn, q, "next", MQPMO_SYNCPOINT), c.next);
    MQCMIT(hconn, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    std::string body;
    MQMD md = MQMD_DEFAULT;
    EXPECT_EQ(Get(hconn, q, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
    if (c.next == MQRC_NONE) {
      EXPECT_EQ(body, "next");
      EXPECT_EQ(md.Priority, 5);
      EXPECT_EQ(Get(hconn, q, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
    }
    EXPECT_EQ(body, "seen");
    EXPECT_EQ(Depth("Q1"), 0);
    ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q1", c.undo).ok());
  }
  MQDISC(&hconn, &cc, &rc);
  EXPECT_NE(ErrorLog().find("sent without waiting was refused"), std::string::npos) << ErrorLog();
}

// A stop marks the queue manager stopped and then ends its sessions'
// server connections.  A unit of work whose puts went without waiting in
// between is refused by the server for the stop, and its commit says so
// with 2009, as every call after a stop does, not with the 2003 of a
// queue that changed.
TEST_F(PgStoreTest, PutSentWithoutWaitingAcrossAStopFailsTheCommitWith2009) {
  CreateQMgr(server_.uri());
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ q = Open(hconn, "Q1", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQLONG cc, rc;
  ASSERT_EQ(Put(hconn, q, "seen", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(hconn, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  OtherSession admin(server_.uri());
  ASSERT_TRUE(admin.ok());
  // The stop's first half, its connections' end not yet come.
  ASSERT_EQ(admin.Run("UPDATE " + Schema() + ".qmgr SET state = 2"), "");
  EXPECT_EQ(Put(hconn, q, "across the stop", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_CONNECTION_BROKEN);
  EXPECT_EQ(Put(hconn, q, "after", MQPMO_NO_SYNCPOINT), MQRC_CONNECTION_BROKEN);
  MQDISC(&hconn, &cc, &rc);
  ASSERT_EQ(admin.Run("UPDATE " + Schema() + ".qmgr SET state = 0"), "");
  EXPECT_EQ(Depth("Q1"), 1);
}

// In a get loop (each unit of work begun by the same get) the commit sends
// the next get with it.  Every message is still got once and in order,
// through a loop that runs dry and a commit that fails, and the message a
// get sent ahead holds goes back to the others as soon as the session
// does anything but that get.
TEST_F(PgStoreTest, GetLoopTakesItsNextMessageWithTheCommitAndGivesItBackOtherwise) {
  CreateQMgr(server_.uri());
  MQHCONN a, b;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  ASSERT_EQ(Connect(&b), MQRC_NONE);
  MQHOBJ in = Open(a, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQHOBJ out = Open(a, "Q2", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQHOBJ other = Open(b, "Q1", MQOO_INPUT_SHARED);
  MQLONG cc, rc;
  auto put = [&](const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies)
      ASSERT_EQ(Put(a, in, body, MQPMO_NO_SYNCPOINT), MQRC_NONE);
  };
  // One turn of the loop: the get, its copy to Q2, the commit.
  auto turn = [&](std::string* body, MQMD* md = nullptr) {
    MQLONG got = Get(a, in, MQGMO_SYNCPOINT, body, md);
    if (got != MQRC_NONE) return got;
    EXPECT_EQ(Put(a, out, *body, MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(a, &cc, &rc);
    return rc;
  };
  std::string body;

  put({"m1", "m2", "m3", "m4"});
  for (const char* expected : {"m1", "m2", "m3", "m4"}) {
    ASSERT_EQ(turn(&body), MQRC_NONE) << expected;
    EXPECT_EQ(body, expected);
  }
  EXPECT_EQ(Get(a, in, MQGMO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
  put({"m5"});
  ASSERT_EQ(turn(&body), MQRC_NONE);
  EXPECT_EQ(body, "m5");
  EXPECT_EQ(Depth("Q2"), 5);

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"a put outside syncpoint",
       [&] {
         EXPECT_EQ(Put(a, out, "p", MQPMO_NO_SYNCPOINT), MQRC_NONE);
       }},
      {"a get of another queue",
       [&] {
         EXPECT_EQ(Get(a, out, MQGMO_SYNCPOINT, &body), MQRC_NONE);
         MQCMIT(a, &cc, &rc);
       }},
      {"a back-out",
       [&] {
         MQBACK(a, &cc, &rc);
       }},
      {"a close of the queue",
       [&] {
         MQCLOSE(a, &in, MQCO_NONE, &cc, &rc);
         EXPECT_EQ(rc, MQRC_NONE);
         in = Open(a, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
       }},
      {"a disconnect",
       [&] {
         MQDISC(&a, &cc, &rc);
         EXPECT_EQ(rc, MQRC_NONE);
         ASSERT_EQ(Connect(&a), MQRC_NONE);
         in = Open(a, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
         out = Open(a, "Q2", MQOO_INPUT_SHARED | MQOO_OUTPUT);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put({"x1", "x2", "x3"});
    ASSERT_EQ(turn(&body), MQRC_NONE);
    ASSERT_EQ(turn(&body), MQRC_NONE);
    EXPECT_EQ(body, "x2");
    c.call();
    // x3, which the loop's next get would have had, is free at once.
    EXPECT_EQ(Get(b, other, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
    EXPECT_EQ(body, "x3");
    EXPECT_EQ(Depth("Q1"), 0);
  }

  // A disconnect in the middle of a loop's unit of work commits it and
  // ends the session whole, the next get's transaction included.
  put({"z1", "z2", "z3", "z4"});
  ASSERT_EQ(turn(&body), MQRC_NONE);
  ASSERT_EQ(turn(&body), MQRC_NONE);
  ASSERT_EQ(Get(a, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "z3");
  MQDISC(&a, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  OtherSession admin(server_.uri());
  EXPECT_EQ(admin.Value("SELECT count(*) FROM " + Schema() + ".sessions"), "1");
  EXPECT_EQ(Get(b, other, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "z4");
  EXPECT_EQ(Depth("Q1"), 0);
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  in = Open(a, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  out = Open(a, "Q2", MQOO_INPUT_SHARED | MQOO_OUTPUT);

  // A commit that fails, with the next get sent behind it: the unit of
  // work is backed out whole and its message got again, once.
  put({"y1", "y2", "y3", "y4"});
  ASSERT_EQ(turn(&body), MQRC_NONE);
  ASSERT_EQ(turn(&body), MQRC_NONE);
  mqadmin::QueueChanges inhibit, allow;
  inhibit.put_inhibited = true;
  allow.put_inhibited = false;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q2", inhibit).ok());
  EXPECT_EQ(turn(&body), MQRC_BACKED_OUT);
  EXPECT_EQ(body, "y3");
  EXPECT_EQ(Depth("Q1"), 2);
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q2", allow).ok());
  MQMD md = MQMD_DEFAULT;
  for (const char* expected : {"y3", "y4"}) {
    ASSERT_EQ(turn(&body, &md), MQRC_NONE) << expected;
    EXPECT_EQ(body, expected);
    EXPECT_EQ(md.BackoutCount, std::string(expected) == "y3" ? 1 : 0);
  }
  EXPECT_EQ(Depth("Q1"), 0);
  MQDISC(&a, &cc, &rc);
  MQDISC(&b, &cc, &rc);
  EXPECT_EQ(ErrorLog().find("get sent ahead"), std::string::npos) << ErrorLog();
}

// An exclusive lock on one of the store's tables, asked for by another
// session while a unit of work holds a lock on that table, never freezes
// the queue manager: the store waits for the server only where the server
// sees the wait, and for a bounded time, so the unit of work commits and
// the lock is granted after it.
TEST_F(PgStoreTest, TableLockAskedForUnderAnOpenUnitOfWorkFreezesNothing) {
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ in = Open(hconn, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQHOBJ out = Open(hconn, "Q2", MQOO_OUTPUT);
  for (std::string table : {"inflight", "messages"}) {
    SCOPED_TRACE(table);
    ASSERT_EQ(Put(hconn, in, "original", MQPMO_NO_SYNCPOINT), MQRC_NONE);
    std::string body;
    ASSERT_EQ(Get(hconn, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
    // The locker gives up after 40 s, which is what frees a frozen store.
    OtherSession locker(server_.uri());
    OtherSession watcher(server_.uri());
    ASSERT_TRUE(locker.ok() && watcher.ok());
    ASSERT_EQ(locker.Run("SET lock_timeout = '40s'"), "");
    ASSERT_TRUE(
        locker.Send("BEGIN; LOCK TABLE " + schema + "." + table + " IN ACCESS EXCLUSIVE MODE"));
    std::string waiting;
    for (int i = 0; i < 400 && waiting != "1"; ++i) {
      ::usleep(10 * 1000);
      waiting = watcher.Value("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '" +
                              schema + "." + table + "'::regclass");
    }
    ASSERT_EQ(waiting, "1") << "the lock request never queued behind the unit of work";
    EXPECT_EQ(Put(hconn, out, body, MQPMO_SYNCPOINT), MQRC_NONE);
    MQLONG cc, rc;
    MQCMIT(hconn, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    EXPECT_EQ(locker.Finish(), "");
    EXPECT_EQ(locker.Run("COMMIT"), "");
  }
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(Depth("Q1"), 0);
  EXPECT_EQ(Depth("Q2"), 2);
}

// A session needs two server connections.  With a slot for only one
// left, MQCONN fails with 2102 and the server's reason in the error log,
// leaves no session registered, and succeeds once there is room again;
// the calls after a good MQCONN never meet the shortage.
TEST_F(PgStoreTest, ConnectWithOneSlotLeftFailsItselfWithTheCause) {
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  // The cluster's superuser may connect over the socket without a password.
  std::string superuser_uri = server_.socket_uri();
  superuser_uri.replace(superuser_uri.find("user=krq"), 8, "user=postgres");
  OtherSession superuser(superuser_uri);
  ASSERT_TRUE(superuser.ok());
  ASSERT_EQ(superuser.Run("ALTER ROLE krq CONNECTION LIMIT 1"), "");
  MQHCONN hconn;
  EXPECT_EQ(Connect(&hconn), MQRC_RESOURCE_PROBLEM);
  EXPECT_NE(ErrorLog().find("too many connections"), std::string::npos) << ErrorLog();
  ASSERT_EQ(superuser.Run("ALTER ROLE krq CONNECTION LIMIT -1"), "");
  EXPECT_EQ(superuser.Value("SELECT count(*) FROM " + schema + ".sessions"), "0");
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  ASSERT_EQ(superuser.Run("ALTER ROLE krq CONNECTION LIMIT 2"), "");
  MQHOBJ q = Open(hconn, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn, q, "one", MQPMO_SYNCPOINT), MQRC_NONE);
  std::string body;
  EXPECT_EQ(Get(hconn, q, MQGMO_NO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Get(hconn, q, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  ASSERT_EQ(superuser.Run("ALTER ROLE krq CONNECTION LIMIT -1"), "");
}

// A get under syncpoint that finds nothing and waits holds no server
// transaction open while it waits: a server that ends connections idle in
// a transaction after 300 ms ends none of the queue manager's, and an
// exclusive lock on the messages asked for during the wait is granted at
// once, not after it.
TEST_F(PgStoreTest, WaitingGetHoldsNoTransactionOpen) {
  CreateQMgr(server_.uri() + "?options=-c%20idle_in_transaction_session_timeout%3D300");
  std::string schema = Schema();
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ in = Open(hconn, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQLONG got = MQRC_NONE;
  std::thread waiter([&] {
    std::string ignored;
    got = GetWaiting(hconn, in, 2500, &ignored);
  });
  OtherSession locker(server_.uri());
  ASSERT_TRUE(locker.ok());
  // Well into the wait (past the server's 300 ms), the lock is asked for
  // with a bound that ends before the wait does.
  ::usleep(800 * 1000);
  EXPECT_EQ(locker.Run("SET lock_timeout = '1s'; BEGIN; LOCK TABLE " + schema +
                       ".messages IN ACCESS EXCLUSIVE MODE; COMMIT"),
            "");
  waiter.join();
  EXPECT_EQ(got, MQRC_NO_MSG_AVAILABLE);
  // The session lives on: a message put now is got and committed.
  ASSERT_EQ(Put(hconn, in, "after the wait", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  std::string body;
  EXPECT_EQ(Get(hconn, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "after the wait");
  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 0);
}

// A commit wakes waiting gets with a NOTIFY, which makes every committing
// transaction that sends one take turns, disk flush included: so it sends
// one only when a get waits on a queue it adds messages to, whatever the
// way the messages came (a unit of work, a put outside syncpoint).
TEST_F(PgStoreTest, CommitsNotifyOnlyWhenAGetWaitsOnTheirQueue) {
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  OtherSession listener(server_.uri());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.Run("LISTEN " + schema), "");
  MQHCONN a, b;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  ASSERT_EQ(Connect(&b), MQRC_NONE);
  MQHOBJ q1 = Open(a, "Q1", MQOO_OUTPUT);
  MQHOBJ q2 = Open(a, "Q2", MQOO_OUTPUT);
  MQHOBJ in = Open(b, "Q1", MQOO_INPUT_SHARED);
  MQLONG cc, rc;
  auto put_all_ways = [&](MQHOBJ hobj) {
    EXPECT_EQ(Put(a, hobj, "u", MQPMO_SYNCPOINT), MQRC_NONE);
    MQCMIT(a, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    // The first put outside syncpoint takes the long way, the next the
    // short one.
    EXPECT_EQ(Put(a, hobj, "n", MQPMO_NO_SYNCPOINT), MQRC_NONE);
    EXPECT_EQ(Put(a, hobj, "n", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  };
  put_all_ways(q1);
  std::string body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(b, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  ::usleep(200 * 1000);
  EXPECT_EQ(listener.Notifications(), 0);

  std::string woken;
  MQLONG woke = MQRC_NONE;
  std::thread waiter([&] { woke = GetWaiting(b, in, 20000, &woken); });
  OtherSession admin(server_.uri());
  std::string waiting = "SELECT count(*) FROM " + schema + ".inflight WHERE got = 2";
  for (int i = 0; i < 200 && admin.Value(waiting) != "1"; ++i) ::usleep(10 * 1000);
  EXPECT_EQ(admin.Value(waiting), "1");
  put_all_ways(q2);
  ::usleep(200 * 1000);
  EXPECT_EQ(listener.Notifications(), 0);
  EXPECT_EQ(Put(a, q1, "wake", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(a, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  waiter.join();
  EXPECT_EQ(woke, MQRC_NONE);
  EXPECT_EQ(woken, "wake");
  EXPECT_GE(listener.Notifications(), 1);
  MQCMIT(b, &cc, &rc);
  for (int i = 0; i < 200 && admin.Value(waiting) != "0"; ++i) ::usleep(10 * 1000);
  EXPECT_EQ(admin.Value(waiting), "0");
  MQDISC(&a, &cc, &rc);
  MQDISC(&b, &cc, &rc);
}

// A role that may only connect to the database (PUBLIC may, by default;
// the test server revokes that) can take any advisory lock and send any notification.  With every
// lock near the keys it can see held by it, connections, opens for input, commits to a triggered
// queue and a stop all go through, and a flood of notifications costs a waiting get a few looks a
// second, never a loop.
TEST_F(PgStoreTest, RoleThatMayOnlyConnectCanNeitherFreezeNorSpin) {
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  ASSERT_TRUE(mqadmin::DefineQueue("QM1", "INIT", {}).ok());
  ASSERT_TRUE(mqadmin::DefineProcess("QM1", {"P1", "/bin/true", "", ""}).ok());
  mqadmin::QueueChanges trigger;
  trigger.trigger_control = true;
  trigger.trigger_type = MQTT_EVERY;
  trigger.initiation_queue = "INIT";
  trigger.process_name = "P1";
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q2", trigger).ok());
  // The cluster's superuser may connect over the socket without a password.
  std::string superuser_uri = server_.socket_uri();
  superuser_uri.replace(superuser_uri.find("user=krq"), 8, "user=postgres");
  std::string stranger_uri = server_.socket_uri();
  stranger_uri.replace(stranger_uri.find("user=krq"), 8, "user=stranger");
  ASSERT_EQ(OtherSession(superuser_uri)
                .Run("CREATE ROLE stranger LOGIN; "
                     "GRANT CONNECT ON DATABASE krq TO stranger"),
            "");
  // A lock wait the store would not end by itself fails its call after 5 s
  // instead of hanging the test.
  ::setenv("PGOPTIONS", "-c lock_timeout=5000", 1);
  MQHCONN first, second;
  ASSERT_EQ(Connect(&first), MQRC_NONE);
  MQHOBJ waiting = Open(first, "Q1", MQOO_INPUT_SHARED);
  OtherSession stranger(stranger_uri);
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(stranger.Run("SELECT pg_try_advisory_lock(k.k, n), pg_try_advisory_lock(-k.k, n) "
                         "FROM (SELECT DISTINCT classid::int AS k FROM pg_locks "
                         "WHERE locktype = 'advisory' AND objsubid = 2) k, "
                         "generate_series(0, 400) n"),
            "");
  EXPECT_EQ(Connect(&second), MQRC_NONE);
  Open(second, "Q1", MQOO_INPUT_SHARED);
  MQHOBJ out = Open(second, "Q2", MQOO_OUTPUT);
  EXPECT_EQ(Put(second, out, "triggers", MQPMO_SYNCPOINT), MQRC_NONE);
  MQLONG cc, rc;
  MQCMIT(second, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("INIT"), 1);

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    OtherSession sender(stranger_uri);
    while (flooding) sender.Run("NOTIFY " + schema);
  });
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
  gmo.WaitInterval = 2000;
  char buffer[64];
  MQLONG length = 0;
  MQGET(first, waiting, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NO_MSG_AVAILABLE);
  flooding = false;
  flood.join();
  MQDISC(&second, &cc, &rc);
  MQDISC(&first, &cc, &rc);
  // The sessions' statistics reach the server as their connections end.
  OtherSession watcher(server_.uri());
  for (int i = 0; i < 500 && watcher.Value("SELECT count(*) FROM pg_stat_activity "
                                           "WHERE application_name = 'mqi'") != "0";
       ++i)
    ::usleep(10 * 1000);
  std::string scans = watcher.Value(
      "SELECT COALESCE(idx_scan, 0) + COALESCE(seq_scan, 0) FROM pg_stat_user_tables "
      "WHERE relid = '" +
      schema + ".messages'::regclass");
  ASSERT_FALSE(scans.empty());
  EXPECT_LT(std::stoll(scans), 600) << "scans of the messages during a 2 s wait under a flood";

  EXPECT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kStopped).ok());
  ::unsetenv("PGOPTIONS");
}

// A role that may only connect can take a session's advisory lock too, so
// holding it must not keep the session alive once its own connection is
// gone: its exclusive open is forgotten and the queue opens again.
TEST_F(PgStoreTest, RoleThatMayOnlyConnectCannotKeepADeadSessionAlive) {
  CreateQMgr(server_.uri());
  std::string superuser_uri = server_.socket_uri();
  superuser_uri.replace(superuser_uri.find("user=krq"), 8, "user=postgres");
  std::string stranger_uri = server_.socket_uri();
  stranger_uri.replace(stranger_uri.find("user=krq"), 8, "user=stranger");
  OtherSession superuser(superuser_uri);
  ASSERT_EQ(superuser.Run("CREATE ROLE stranger LOGIN; GRANT CONNECT ON DATABASE krq TO stranger"),
            "");
  MQHCONN dying;
  ASSERT_EQ(Connect(&dying), MQRC_NONE);
  Open(dying, "Q1", MQOO_INPUT_EXCLUSIVE);
  OtherSession stranger(stranger_uri);
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(stranger.Value("SELECT count(*) FILTER (WHERE pg_try_advisory_lock_shared(k, n)) FROM "
                           "(SELECT DISTINCT classid::int AS k, objid::int AS n FROM pg_locks "
                           "WHERE locktype = 'advisory' AND objsubid = 2) l"),
            "1");
  // The session's server connections end, as a killed client's do.
  EXPECT_EQ(superuser.Value("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) "
                            "FROM pg_stat_activity WHERE application_name = 'mqi'"),
            "2");
  MQHCONN next;
  ASSERT_EQ(Connect(&next), MQRC_NONE);
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, sizeof od.ObjectName, "Q1");
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, rc;
  MQOPEN(next, &od, MQOO_INPUT_EXCLUSIVE, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE) << "the dead session still holds the queue";
  MQDISC(&next, &cc, &rc);
  MQDISC(&dying, &cc, &rc);
}

// qmctl create tells when everyone may connect to the database (as PUBLIC
// may by default; the test server revokes it) or create in it, and is
// quiet once that is revoked.
TEST_F(PgStoreTest, CreateWarnsWhileEveryoneMayConnectToTheDatabase) {
  std::string qmctl = "MQI_DATA='" + data_dir() + "' '" KRQ_QMCTL "' ";
  int status = 0;
  ASSERT_TRUE(server_.Sql("GRANT CONNECT, TEMPORARY ON DATABASE krq TO PUBLIC"));
  std::string out = Shell(qmctl + "create QM1 --store '" + server_.uri() + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("warning: PUBLIC may connect to database krq"), std::string::npos) << out;
  ASSERT_TRUE(server_.Sql("REVOKE CONNECT, TEMPORARY ON DATABASE krq FROM PUBLIC"));
  out = Shell(qmctl + "create QM2 --store '" + server_.uri() + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

// Sessions and queues are numbered from 1 on the server, and each live
// session holds a lock of its number: an open for input of any queue must
// never wait for one of them, whatever the numbers.
TEST_F(PgStoreTest, OpensNeverWaitForOtherSessions) {
  CreateQMgr(server_.uri());
  for (int i = 3; i <= 12; ++i)
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q" + std::to_string(i), {}).ok());
  std::vector<MQHCONN> held(12);
  for (MQHCONN& hconn : held) ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  auto start = Clock::now();
  for (MQHCONN hconn : held)
    for (int i = 1; i <= 12; ++i) {
      // Appended, not "Q" + std::to_string(i): GCC 12 at -O3 warns falsely
      // (-Wrestrict) inside the insert that form compiles to.
      std::string queue = "Q";
      queue += std::to_string(i);
      Open(hconn, queue.c_str(), MQOO_INPUT_SHARED | MQOO_OUTPUT);
    }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  MQLONG cc, rc;
  for (MQHCONN& hconn : held) MQDISC(&hconn, &cc, &rc);
}

// The server restarted under an open unit of work: the call fails with
// 2009, the server has rolled the work back, committed messages are all
// there once, and the next MQCONN works.
class PgRestartTest : public PgStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PgRestartTest, OpenUnitOfWorkRolledBackCommittedKept) {
  CreateQMgr(server_.uri());
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ in = Open(hconn, "Q1", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQHOBJ out = Open(hconn, "Q2", MQOO_OUTPUT);
  for (const char* body : {"one", "two", "three"})
    ASSERT_EQ(Put(hconn, in, body, MQPMO_NO_SYNCPOINT, MQPER_PERSISTENT), MQRC_NONE);
  std::string body;
  ASSERT_EQ(Get(hconn, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  ASSERT_EQ(Put(hconn, out, body, MQPMO_SYNCPOINT, MQPER_PERSISTENT), MQRC_NONE);

  ASSERT_TRUE(server_.Restart(GetParam())) << server_.error();
  EXPECT_EQ(Put(hconn, out, "after", MQPMO_SYNCPOINT), MQRC_CONNECTION_BROKEN);
  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_CONNECTION_BROKEN);
  MQDISC(&hconn, &cc, &rc);
  EXPECT_NE(ErrorLog().find("connection to the PostgreSQL server lost"), std::string::npos);

  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 3);
  EXPECT_EQ(Depth("Q2"), 0);
  in = Open(hconn, "Q1", MQOO_INPUT_SHARED);
  std::vector<std::string> bodies;
  while (Get(hconn, in, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) bodies.push_back(body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  MQDISC(&hconn, &cc, &rc);
}

// The server restarted while two connections had units of work open:
// puts that took two of the three places of a queue, one more place taken
// on another connection, a get under syncpoint.  Once connected again,
// nothing of that work is left: the queue takes puts up to its maximum
// depth again and shows nothing uncommitted.  The got message's back-out
// count is what its record kept: counted after a clean shutdown, lost in
// a crash, which empties the in-flight records (before any session comes
// back) along with the units of work they told of.
TEST_P(PgRestartTest, NoInFlightStateOutlivesTheServer) {
  bool crash = std::string(GetParam()) == "immediate";
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  SetMaxDepth("Q1", 3);
  MQHCONN a, b;
  ASSERT_EQ(Connect(&a), MQRC_NONE);
  ASSERT_EQ(Connect(&b), MQRC_NONE);
  MQHOBJ a_full = Open(a, "Q1", MQOO_OUTPUT);
  MQHOBJ a_in = Open(a, "Q2", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  MQHOBJ b_full = Open(b, "Q1", MQOO_OUTPUT);
  ASSERT_EQ(Put(a, a_in, "held", MQPMO_NO_SYNCPOINT, MQPER_PERSISTENT), MQRC_NONE);
  ASSERT_EQ(Put(a, a_full, "one", MQPMO_SYNCPOINT), MQRC_NONE);
  ASSERT_EQ(Put(a, a_full, "two", MQPMO_SYNCPOINT), MQRC_NONE);
  std::string body;
  ASSERT_EQ(Get(a, a_in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  ASSERT_EQ(Put(b, b_full, "three", MQPMO_SYNCPOINT), MQRC_NONE);
  // The records are sent without waiting: all four are in within a moment.
  OtherSession watcher(server_.uri());
  ASSERT_TRUE(watcher.ok());
  std::string records;
  for (int i = 0; i < 500 && records != "4"; ++i) {
    records = watcher.Value("SELECT count(*) FROM " + schema + ".inflight");
    if (records != "4") ::usleep(10 * 1000);
  }
  ASSERT_EQ(records, "4");

  ASSERT_TRUE(server_.Restart(GetParam())) << server_.error();
  if (crash) {
    OtherSession after(server_.uri());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.Value("SELECT count(*) FROM " + schema + ".inflight"), "0");
  }
  MQLONG cc, rc;
  for (MQHCONN* hconn : {&a, &b}) {
    MQCMIT(*hconn, &cc, &rc);
    EXPECT_EQ(rc, MQRC_CONNECTION_BROKEN);
    MQDISC(hconn, &cc, &rc);
  }

  MQHCONN c;
  ASSERT_EQ(Connect(&c), MQRC_NONE);
  MQHOBJ full = Open(c, "Q1", MQOO_OUTPUT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Put(c, full, "fits", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Put(c, full, "one too many", MQPMO_NO_SYNCPOINT), MQRC_Q_FULL);
  std::vector<mqadmin::QueueInfo> info;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "", &info).ok());
  for (const mqadmin::QueueInfo& queue : info) {
    SCOPED_TRACE(queue.name);
    EXPECT_EQ(queue.uncommitted, 0);
    EXPECT_EQ(queue.depth, queue.name == "Q1" ? 3 : queue.name == "Q2" ? 1 : 0);
  }
  MQHOBJ in = Open(c, "Q2", MQOO_INPUT_SHARED);
  MQMD md;
  ASSERT_EQ(Get(c, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, "held");
  EXPECT_EQ(md.BackoutCount, crash ? 0 : 1);
  MQDISC(&c, &cc, &rc);
}

INSTANTIATE_TEST_SUITE_P(Modes, PgRestartTest, ::testing::Values("fast", "immediate"));

// A get that finds its queue empty must not read the whole messages table
// to tell so: with other queues holding many messages, every such get
// would cost a scan of all of them.  The table is analyzed first, so the
// server plans with what it holds (every row on Q2).
TEST_F(PgStoreTest, GetsOnAnEmptyQueueNeverScanTheWholeMessagesTable) {
  CreateQMgr(server_.uri());
  std::string schema = Schema();
  MQHCONN hconn;
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ full = Open(hconn, "Q2", MQOO_OUTPUT);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Put(hconn, full, "message " + std::to_string(i), MQPMO_NO_SYNCPOINT), MQRC_NONE);
  MQLONG cc, rc;
  MQDISC(&hconn, &cc, &rc);
  OtherSession watcher(server_.uri());
  ASSERT_TRUE(watcher.ok());
  ASSERT_EQ(watcher.Run("ANALYZE " + schema + ".messages"), "");
  // A session's statistics reach the server as its connections end.
  auto seq_scans = [&] {
    for (int i = 0; i < 500 && watcher.Value("SELECT count(*) FROM pg_stat_activity "
                                             "WHERE application_name = 'mqi'") != "0";
         ++i)
      ::usleep(10 * 1000);
    std::string scans = watcher.Value(
        "SELECT COALESCE(seq_scan, 0) FROM pg_stat_user_tables WHERE relid = '" + schema +
        ".messages'::regclass");
    return scans.empty() ? int64_t{-1} : std::stoll(scans);
  };
  int64_t before = seq_scans();
  ASSERT_GE(before, 0);
  ASSERT_EQ(Connect(&hconn), MQRC_NONE);
  MQHOBJ empty = Open(hconn, "Q1", MQOO_INPUT_SHARED);
  constexpr int kGets = 20;
  for (int i = 0; i < kGets; ++i) {
    std::string body;
    EXPECT_EQ(Get(hconn, empty, MQGMO_SYNCPOINT | MQGMO_NO_WAIT, &body), MQRC_NO_MSG_AVAILABLE);
    EXPECT_EQ(Get(hconn, empty, MQGMO_NO_SYNCPOINT | MQGMO_NO_WAIT, &body), MQRC_NO_MSG_AVAILABLE);
  }
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  // The first few statements of a connection may be planned with the
  // values they carry; past those, none scans the table.
  EXPECT_LT(seq_scans() - before, 5)
      << "sequential scans of the messages for " << 2 * kGets << " gets on an empty queue";
  EXPECT_EQ(Depth("Q2"), 300);
}

}  // namespace
