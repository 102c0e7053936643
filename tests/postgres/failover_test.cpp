// failover_test.cpp -- the loss of the PostgreSQL primary, survived: a
// queue manager whose URI names a primary and its synchronous streaming
// standby (target_session_attrs=read-write), two producer hosts putting
// numbered persistent messages in batches and two krq hosts copying them
// destructively to three outputs.  Mid-run the primary is killed (pg_ctl
// stop -m immediate) and the standby promoted.  Every connection open at
// the loss sees 2009 and its unit of work rolled back; a new MQCONN
// through the same URI reaches the new primary; krq started again drains
// the input; every message a producer saw committed is on every output
// exactly once, and nothing else is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqi_admin.h"
#include "pg_hosts.h"
#include "support/child.h"

namespace {

using namespace pghosts;

constexpr char kSide[] = "MH.SIDE";
constexpr int kProducers = 2;
constexpr int kKrqs = 2;
// Producer runs started before the primary is killed may go on past the
// loss only so far: the kill comes once output has appeared.
constexpr int kOutputBeforeKill = 100;

// Copies `text` into the name field `field` of `size` bytes, NUL-padded.
void SetName(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A connection of the test's own with queue kSide open for input and
// output, disconnected on destruction.
class SideConnection {
 public:
  SideConnection() {
    MQCHAR48 name = {};
    SetName(name, sizeof name, kQMgr);
    MQCONN(name, &hconn_, &cc_, &rc_);
    if (cc_ != MQCC_OK) return;
    connected_ = true;
    MQOD od = MQOD_DEFAULT;
    SetName(od.ObjectName, sizeof od.ObjectName, kSide);
    MQOPEN(hconn_, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT | MQOO_BROWSE, &hobj_, &cc_, &rc_);
  }
  ~SideConnection() {
    MQLONG cc = 0, rc = 0;
    if (connected_) MQDISC(&hconn_, &cc, &rc);
  }
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  // Completion code and reason of the last call.
  MQLONG cc() const { return cc_; }
  MQLONG rc() const { return rc_; }

  // Puts `body` with `options` (syncpoint or not).
  void Put(const std::string& body, MQLONG options) {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = options;
    MQPUT(hconn_, hobj_, &md, &pmo, static_cast<MQLONG>(body.size()),
          const_cast<char*>(body.data()), &cc_, &rc_);
  }
  // Gets the next message with `options`; its body, "" when none.
  std::string Get(MQLONG options) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options;
    char buffer[256];
    MQLONG length = 0;
    MQGET(hconn_, hobj_, &md, &gmo, sizeof buffer, buffer, &length, &cc_, &rc_);
    return cc_ == MQCC_OK ? std::string(buffer, static_cast<size_t>(length)) : "";
  }
  void Commit() { MQCMIT(hconn_, &cc_, &rc_); }
  // Every committed body on the queue, by browsing.
  std::vector<std::string> Bodies() {
    std::vector<std::string> bodies;
    MQLONG first = MQGMO_BROWSE_FIRST | MQGMO_NO_SYNCPOINT;
    for (std::string body = Get(first); cc_ == MQCC_OK;
         body = Get(MQGMO_BROWSE_NEXT | MQGMO_NO_SYNCPOINT))
      bodies.push_back(body);
    return bodies;
  }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
  bool connected_ = false;
  MQLONG cc_ = 0, rc_ = 0;
};

using testsupport::Shell;

class FailoverTest : public SharedQMgrTest {
 protected:
  void SetUp() override {
    if (!server_.Start(true)) GTEST_SKIP() << "no PostgreSQL standby: " << server_.error();
    CreateQueueManager(server_.multi_uri());
    if (HasFatalFailure()) return;
    mqadmin::QueueAttributes side;
    ASSERT_TRUE(mqadmin::DefineQueue(kQMgr, kSide, side).ok());
  }
};

TEST_F(FailoverTest, PrimaryKilledAndStandbyPromotedLosesAndDoublesNothing) {
  std::vector<Host*> producers, krqs;
  for (int i = 0; i < kProducers; ++i) producers.push_back(AddHost("producer" + std::to_string(i)));
  for (int i = 0; i < kKrqs; ++i) krqs.push_back(AddKrqHost("krq" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());

  // The test's own unit of work, open across the loss: a committed message
  // taken under syncpoint and a new one put under syncpoint.
  UseCreator();
  {
    SideConnection setup;
    setup.Put("before", MQPMO_NO_SYNCPOINT);
    ASSERT_EQ(setup.rc(), MQRC_NONE);
  }
  SideConnection open_work;
  ASSERT_EQ(open_work.Get(MQGMO_SYNCPOINT), "before") << open_work.rc();
  open_work.Put("uncommitted", MQPMO_SYNCPOINT);
  ASSERT_EQ(open_work.rc(), MQRC_NONE);

  for (Host* host : producers) StartProducer(host);
  for (Host* host : krqs) StartKrq(host);
  // Producers keep putting fresh ranges until krq has copied enough, so
  // that producers and krq are both at work when the primary goes.
  for (int waited = 0;; waited += 50) {
    reliability::SleepMs(50);
    for (Host* host : producers) {
      int status = 0;
      if (::waitpid(host->pid, &status, WNOHANG) == host->pid) {
        Ended(host, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        StartProducer(host);
      }
    }
    UseCreator();
    auto [depth, uncommitted] = reliability::DepthAndUncommitted(kQMgr, kOutputs[0]);
    if (depth >= kOutputBeforeKill) break;
    ASSERT_LT(waited, 120000) << "krq copied nothing: "
                              << reliability::ReadFile(krqs[0]->dir + "/krq.out");
  }
  ASSERT_TRUE(server_.Halt("immediate")) << server_.error();

  // Every process ends by itself: the producers with a failed call (their
  // acknowledged batches in their logs), krq on its broken connection.
  for (Host* host : producers) {
    int status = reliability::WaitFor(host->pid, 120000);
    EXPECT_NE(status, -2) << "a producer went on after the primary's loss";
    // 2059 only for a producer that was connecting at that moment: the
    // standby, not yet promoted, does not take writes.  A producer whose
    // run ended between the last look above and the kill has committed
    // all of it and says nothing.
    std::string log = reliability::ReadFile(host->dir + "/producer-" + std::to_string(host->first) +
                                            ".out");
    EXPECT_TRUE(status == 0 || log.find("RC=2009") != std::string::npos ||
                log.find("MQCONN CC=2 RC=2059") != std::string::npos)
        << "status " << status << ": " << log;
    Ended(host, status == 0);
  }
  for (Host* host : krqs) {
    EXPECT_NE(reliability::WaitFor(host->pid, 120000), -2)
        << "krq went on after the primary's loss";
    std::string log = reliability::ReadFile(host->dir + "/krq.log");
    EXPECT_NE(log.find("RC=2009"), std::string::npos) << log;
    host->pid = -1;
  }
  // The test's own connection sees the loss, not a commit.
  open_work.Commit();
  EXPECT_EQ(open_work.cc(), MQCC_FAILED);
  EXPECT_EQ(open_work.rc(), MQRC_CONNECTION_BROKEN);

  ASSERT_TRUE(server_.Promote()) << server_.error();

  // A new connection through the same URI reaches the new primary, where
  // the open unit of work was rolled back: the message taken is back, the
  // one put is not there.
  UseCreator();
  {
    SideConnection after;
    ASSERT_EQ(after.cc(), MQCC_OK) << after.rc();
    EXPECT_EQ(after.Bodies(), std::vector<std::string>{"before"});
    after.Put("after", MQPMO_SYNCPOINT);
    after.Commit();
    EXPECT_EQ(after.rc(), MQRC_NONE);
  }

  // Production resumes on the new primary with krq running again.
  for (Host* host : producers) StartProducer(host);
  for (Host* host : krqs) StartKrq(host);
  for (Host* host : producers) {
    int status = reliability::WaitFor(host->pid, 120000);
    EXPECT_EQ(status, 0) << "producer failed on the new primary: "
                         << reliability::ReadFile(host->dir + "/producer-" +
                                                  std::to_string(host->first) + ".out");
    Ended(host, status == 0);
  }
  DrainWith(krqs);
  std::printf("producer runs: %zu\n", runs_.size());
  CheckExactlyOnce();
}

// The URI naming both servers goes through qmctl as it is: create keeps it
// in the descriptor (no password: the password file has it), show prints
// it, a second host attaches with it (the database searched for the
// queue manager), and after the primary's loss and the promotion qmctl
// on either host reaches the new primary with every committed message.
TEST(FailoverQmctlTest, UriNamingBothServersServesCreateAttachShowAndAfterTheLoss) {
  PgServer server;
  if (!server.Start(true)) GTEST_SKIP() << "no PostgreSQL standby: " << server.error();
  reliability::ScratchDir scratch;
  std::string a = "MQI_DATA='" + scratch.path() + "/a' '" KRQ_QMCTL "' ";
  std::string b = "MQI_DATA='" + scratch.path() + "/b' '" KRQ_QMCTL "' ";
  const std::string& uri = server.multi_uri();
  int status = 0;
  std::string out = Shell(a + "create QMF --store '" + uri + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::string descriptor = reliability::ReadFile(scratch.path() + "/a/QMF/store");
  EXPECT_EQ(descriptor.rfind("postgresql\n" + uri + "#mqi_qmf_", 0), 0u) << descriptor;
  out = Shell(a + "show QMF", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("store postgresql " + uri + "#mqi_qmf_"), std::string::npos) << out;
  out = Shell(a + "define QMF Q1", &status);
  ASSERT_EQ(status, 0) << out;
  out = Shell(b + "attach QMF '" + uri + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(reliability::ReadFile(scratch.path() + "/b/QMF/store"), descriptor);
  out = Shell(b + "put QMF Q1 --text 'before the loss'", &status);
  ASSERT_EQ(status, 0) << out;

  ASSERT_TRUE(server.Halt("immediate")) << server.error();
  // No server takes writes: the standby refuses, so the queue manager is
  // not available rather than read-only.
  out = Shell(a + "get QMF Q1", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("2059"), std::string::npos) << out;
  ASSERT_TRUE(server.Promote()) << server.error();
  out = Shell(a + "get QMF Q1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("before the loss"), std::string::npos) << out;
  out = Shell(b + "put QMF Q1 --text 'after the loss'", &status);
  EXPECT_EQ(status, 0) << out;
  out = Shell(a + "get QMF Q1", &status);
  EXPECT_NE(out.find("after the loss"), std::string::npos) << out;
}

}  // namespace
