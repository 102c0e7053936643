// journal_recovery_test.cpp -- the journal store after a process dies at
// its worst moments (inside the index mutex, between taking a record's
// space and writing it, between writing it and publishing it, between the
// write and the sync, while carrying messages
// forward, while reusing a segment, while rebuilding the index), and after
// its journal's tail is torn or damaged.  After each: nothing committed is
// lost, nothing uncommitted is visible, nothing is doubled, order is kept,
// and damage is reported, never delivered.
//
// The deaths come from the store's test-only seam: MQI_JOURNAL_KILL=<point>
// makes a process SIGKILL itself there (MQI_JOURNAL_STOP=<point>: SIGSTOP).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "stores/journal/journal_format.h"
#include "support/child.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace {

using mqi::journal::ParsedRecord;
using mqi::journal::ParseRecord;
using mqi::journal::ParseResult;
using mqi::journal::SegmentHeader;

// Runs the child helper with `args` and MQI_JOURNAL_KILL=`kill_point`; waits
// for it to end and returns true when it died of SIGKILL.
bool RunKilledChild(const std::vector<std::string>& args, const std::string& kill_point) {
  testsupport::ChildOptions options;
  options.env = {"MQI_JOURNAL_KILL=" + kill_point};
  options.capture_output = false;
  options.alarm_s = 60;  // a fault point never reached fails the test, never hangs it
  testsupport::Child child(ChildHelper(args), options);
  return testsupport::KilledBy(child.Wait(), SIGKILL);
}

// Runs the child helper with `args` for `ms` milliseconds, then kills it.
void RunChildFor(const std::vector<std::string>& args, int ms) {
  testsupport::ChildOptions options;
  options.capture_output = false;
  testsupport::Child child(ChildHelper(args), options);
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  child.Kill();
}

class JournalRecoveryTest : public MqiTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STORE("journal",
                      "kills the journal store at its own fault points and damages its files");
    // Small segments, so that a few hundred messages fill, carry and reuse
    // several of them.
    ::setenv("MQI_JOURNAL_SEGMENT_BYTES", "65536", 1);
    MqiTest::SetUp();
  }
  void TearDown() override {
    MqiTest::TearDown();
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
  }

  std::string Folder() const { return data_dir() + "/QM1"; }

  // Puts `count` persistent messages "m0000".. of `size` bytes on `queue`.
  void PutNumbered(const char* queue, int count, size_t size) {
    MQHOBJ out = OpenOk(hconn_, queue, MQOO_OUTPUT);
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "m%04d", i);
      std::string body(name);
      body.resize(size, '.');
      MQMD md = MQMD_DEFAULT;
      md.Persistence = MQPER_PERSISTENT;
      ASSERT_EQ(Put(hconn_, out, body, MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
  }

  // Every message on `queue` in delivery order (the first `prefix` bytes
  // of each), browsed through `hconn`.
  std::vector<std::string> Browse(MQHCONN hconn, const char* queue, size_t prefix = 5) {
    std::vector<std::string> found;
    MQHOBJ hobj = OpenOk(hconn, queue, MQOO_BROWSE);
    MQLONG options = MQGMO_BROWSE_FIRST;
    while (true) {
      std::string body;
      MQLONG rc = Get(hconn, hobj, options | MQGMO_NO_SYNCPOINT, &body);
      if (rc == MQRC_NO_MSG_AVAILABLE) break;
      EXPECT_EQ(rc, MQRC_NONE);
      if (rc != MQRC_NONE) break;
      found.push_back(body.substr(0, prefix));
      options = MQGMO_BROWSE_NEXT;
    }
    MQLONG cc, rc;
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
    return found;
  }

  // Runs `check` under the index as it is (`first` names it), then again
  // under one rebuilt from the journal alone (the index file removed).
  void UnderBothIndexes(const char* first, const std::function<void()>& check) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? first : "index rebuilt from the journal alone");
      check();
      MQLONG cc, rc;
      MQDISC(&hconn_, &cc, &rc);
      ::unlink((Folder() + "/index").c_str());
      hconn_ = Connect();
    }
  }

  // A child committing one unit of work (a get from Q1, three copies put
  // to Q2), stopped (SIGSTOP) at fault point `point`.
  std::unique_ptr<testsupport::Child> StoppedWriter(const std::string& point) {
    testsupport::ChildOptions options;
    options.env = {"MQI_JOURNAL_STOP=" + point};
    options.alarm_s = 60;  // a writer that never goes on fails the test, never hangs it
    auto writer = std::make_unique<testsupport::Child>(ChildHelper({"commit", "QM1", "Q1", "Q2"}),
                                                       options);
    EXPECT_TRUE(writer->started());
    int status = 0;
    EXPECT_EQ(::waitpid(writer->pid(), &status, WUNTRACED), writer->pid());
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    return writer;
  }

  // The error log and the set-aside list after a writer's death or stop
  // between reserving and publishing: it is named, and nothing was lost
  // or set aside.
  void ExpectGarbageNotDamage() {
    std::string log = ErrorLog();
    EXPECT_NE(log.find("between reserving journal space"), std::string::npos) << log;
    ExpectNothingDamaged();
  }
  // Nothing was lost, cut or set aside.
  void ExpectNothingDamaged() {
    std::string log = ErrorLog();
    EXPECT_EQ(log.find("journal cut"), std::string::npos) << log;
    EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
    std::vector<mqadmin::SetAsideMessage> aside;
    EXPECT_TRUE(mqadmin::ListSetAside("QM1", &aside).ok());
    EXPECT_TRUE(aside.empty());
  }

  // Q1 and Q2 together hold each of the `count` messages PutNumbered made
  // exactly once, each queue in its order.
  void ExpectEachOnceInOrder(int count) {
    std::vector<std::string> q1 = Browse(hconn_, "Q1");
    std::vector<std::string> q2 = Browse(hconn_, "Q2");
    std::map<std::string, int> seen;
    for (const auto* queue : {&q1, &q2}) {
      for (size_t i = 0; i < queue->size(); ++i) {
        ++seen[(*queue)[i]];
        if (i > 0) {
          EXPECT_LT((*queue)[i - 1], (*queue)[i]) << "order broken";
        }
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
    for (const auto& [body, n] : seen) EXPECT_EQ(n, 1) << body;
    EXPECT_EQ(Depth("Q1") + Depth("Q2"), count);
  }

  // A fresh connection; the fixture's may have been broken by a rebuild.
  // Any call on the old one gives 2009 or works, never anything else.
  void Reconnect() {
    MQHOBJ probe;
    MQLONG rc = Open(hconn_, "Q3", MQOO_OUTPUT, &probe);
    EXPECT_TRUE(rc == MQRC_NONE || rc == MQRC_CONNECTION_BROKEN) << rc;
    MQLONG cc;
    MQDISC(&hconn_, &cc, &rc);
    hconn_ = Connect();
  }
};

// One death per fault point of a unit of work that gets one message and
// puts three copies: either all of it took effect or none of it.  The
// test's own connection holds an open unit of work (a get and a put)
// throughout, and keeps it through the index rebuild a death inside the
// mutex causes.
TEST_F(JournalRecoveryTest, AUnitOfWorkKilledAtEachPointIsWholeOrAbsent) {
  struct Case {
    const char* point;
    bool committed;  // the record was written before the death
    bool rebuilds;   // the death was inside the index mutex
  };
  const Case cases[] = {
      {"in-mutex", false, true},
      // The child's get has marked its message and let the mutex go.
      {"get-read-outside", false, false},
      {"after-write", true, true},
      {"before-sync", true, false},
      // Outside the mutex, between taking the record's space and publishing
      // it: before its bytes are written, and after.
      {"after-reserve", false, false},
      {"before-publish", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    PutNumbered("Q1", 1, 100);
    MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_OUTPUT | MQOO_INPUT_SHARED);
    ASSERT_EQ(Put(hconn_, q3, "held", MQPMO_NO_SYNCPOINT), MQRC_NONE);
    std::string held;
    ASSERT_EQ(Get(hconn_, q3, MQGMO_SYNCPOINT, &held), MQRC_NONE);
    ASSERT_EQ(Put(hconn_, q3, "kept", MQPMO_SYNCPOINT), MQRC_NONE);
    ASSERT_TRUE(RunKilledChild({"commit", "QM1", "Q1", "Q2"}, c.point));
    EXPECT_EQ(Depth("Q3"), 1);  // the got message, still invisible to others
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    std::string kept;
    ASSERT_EQ(Get(hconn_, q3, MQGMO_NO_SYNCPOINT, &kept), MQRC_NONE);
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(Get(hconn_, q3, MQGMO_NO_SYNCPOINT, &kept), MQRC_NO_MSG_AVAILABLE);
    MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
    std::vector<std::string> in = Browse(hconn_, "Q1");
    std::vector<std::string> out = Browse(hconn_, "Q2");
    if (c.committed) {
      EXPECT_TRUE(in.empty());
      EXPECT_EQ(out, std::vector<std::string>(3, "m0000"));
    } else {
      EXPECT_EQ(in, std::vector<std::string>{"m0000"});
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(ErrorLog().find("died while it held the journal index") != std::string::npos,
              c.rebuilds);
    // Empty both queues for the next case.
    MQHOBJ q1 = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
    MQHOBJ q2 = OpenOk(hconn_, "Q2", MQOO_INPUT_SHARED);
    std::string body;
    while (Get(hconn_, q1, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) {
    }
    while (Get(hconn_, q2, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) {
    }
    MQCLOSE(hconn_, &q1, MQCO_NONE, &cc, &rc);
    MQCLOSE(hconn_, &q2, MQCO_NONE, &cc, &rc);
    ::unlink((Folder() + "/errors.log").c_str());
  }
}

// A process shuttling messages between two queues dies while carrying live
// messages out of the oldest segment, while reusing a segment, and once
// more in the rebuild that follows a death: every message is still there
// exactly once, each queue in its order.
TEST_F(JournalRecoveryTest, DeathsDuringCarryReuseAndRebuildLoseAndDoubleNothing) {
  constexpr int kMessages = 200;
  PutNumbered("Q1", kMessages, 1000);
  for (const char* point : {"carry", "reuse", "rebuild"}) {
    SCOPED_TRACE(point);
    if (std::string(point) == "rebuild") {
      // A death inside the mutex leaves a rebuild to do; the next process
      // dies half-way through it.
      ASSERT_TRUE(RunKilledChild({"shuttle", "QM1", "Q1", "Q2"}, "in-mutex:5"));
      ASSERT_TRUE(RunKilledChild({"put", "QM1", "Q3", "0"}, "rebuild"));
    } else {
      ASSERT_TRUE(RunKilledChild({"shuttle", "QM1", "Q1", "Q2"}, point));
    }
    Reconnect();
    ExpectEachOnceInOrder(kMessages);
  }
  // The journal stays bounded by the live messages plus a few segments,
  // however long the messages go round.
  RunChildFor({"shuttle", "QM1", "Q1", "Q2"}, 3000);
  EXPECT_EQ(Depth("Q1") + Depth("Q2"), kMessages);
  int segments = 0;
  for (int slot = 0; slot < 64; ++slot) {
    char name[32];
    std::snprintf(name, sizeof name, "/journal/seg-%04d", slot);
    if (::access((Folder() + name).c_str(), F_OK) == 0) ++segments;
  }
  EXPECT_LE(segments, kMessages * 1100 / 65536 + 8);
}

// A committer dies after taking its record's space in the journal and
// before publishing the record: before writing it, or after.  The space is
// garbage, never damage: the next committer waits behind it, finds its
// process gone, and the rebuild it calls for fills the space with an empty
// record (nothing there was written) or replays the record (written
// whole); the next commit then succeeds.  Nothing acknowledged is lost,
// under the rebuilt index nor after a rebuild from the journal alone, and
// nothing is set aside.
TEST_F(JournalRecoveryTest, ACommitterKilledBetweenReserveAndPublishLeavesGarbageNotDamage) {
  struct Case {
    const char* point;
    bool committed;  // the dead committer's record was written whole
    bool outside;    // the next writer puts outside a unit of work, else commits
  };
  const Case cases[] = {
      {"after-reserve", false, false},
      {"before-publish", true, false},
      {"after-reserve", false, true},
      {"before-publish", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.outside ? ", then a put" : ", then a commit"));
    TearDown();
    SetUp();
    PutNumbered("Q1", 3, 100);  // acknowledged before the death
    ASSERT_TRUE(RunKilledChild({"commit", "QM1", "Q1", "Q2"}, c.point));
    // This write comes after the dead one's space.
    MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_OUTPUT);
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    MQLONG cc, rc;
    if (c.outside) {
      ASSERT_EQ(Put(hconn_, q3, "after", MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
    } else {
      ASSERT_EQ(Put(hconn_, q3, "after", MQPMO_SYNCPOINT, &md), MQRC_NONE);
      MQCMIT(hconn_, &cc, &rc);
      ASSERT_EQ(rc, MQRC_NONE);
    }
    MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
    std::vector<std::string> in = {"m0000", "m0001", "m0002"};
    std::vector<std::string> out;
    if (c.committed) {
      in.erase(in.begin());
      out.assign(3, "m0000");
    }
    UnderBothIndexes("rebuilt index", [&] {
      EXPECT_EQ(Browse(hconn_, "Q1"), in);
      EXPECT_EQ(Browse(hconn_, "Q2"), out);
      EXPECT_EQ(Browse(hconn_, "Q3"), std::vector<std::string>{"after"});
    });
    ExpectGarbageNotDamage();
  }
}

// A committer stopped after taking its record's space and then killed
// before writing it costs only its own unit of work: the records other
// connections wrote after its space (here a back-out's count) are kept,
// under the rebuilt index and under one rebuilt from the journal alone.
// A hole left there would be taken for the torn tail of a crash and cut
// the journal with them.
TEST_F(JournalRecoveryTest, AWriterKilledBeforeWritingCostsOnlyItsOwnWork) {
  PutNumbered("Q1", 3, 100);
  PutNumbered("Q3", 1, 100);
  std::unique_ptr<testsupport::Child> writer = StoppedWriter("after-reserve");
  MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_INPUT_SHARED | MQOO_OUTPUT);
  std::string body;
  ASSERT_EQ(Get(hconn_, q3, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  MQLONG cc, rc;
  MQBACK(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  writer->Kill();
  // This commit waits behind the dead writer's space, finds it gone and
  // has the index rebuilt.
  MQMD md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  ASSERT_EQ(Put(hconn_, q3, "after", MQPMO_SYNCPOINT, &md), MQRC_NONE);
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
  UnderBothIndexes("rebuilt index", [&] {
    EXPECT_EQ(Browse(hconn_, "Q1"), (std::vector<std::string>{"m0000", "m0001", "m0002"}));
    EXPECT_TRUE(Browse(hconn_, "Q2").empty());
    EXPECT_EQ(Browse(hconn_, "Q3"), (std::vector<std::string>{"m0000", "after"}));
    MQHOBJ browse = OpenOk(hconn_, "Q3", MQOO_BROWSE);
    MQMD got = MQMD_DEFAULT;
    EXPECT_EQ(Get(hconn_, browse, MQGMO_BROWSE_FIRST | MQGMO_NO_SYNCPOINT, &body, &got), MQRC_NONE);
    EXPECT_EQ(got.BackoutCount, 1);
    MQCLOSE(hconn_, &browse, MQCO_NONE, &cc, &rc);
  });
  std::string log = ErrorLog();
  EXPECT_EQ(log.find("journal cut"), std::string::npos) << log;
  EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
}

// A process shuttling messages dies between reserving and publishing a
// commit, again and again at a later commit: every message is still there
// exactly once, each queue in its order.
TEST_F(JournalRecoveryTest, ShuttlesKilledBetweenReserveAndPublishLoseAndDoubleNothing) {
  constexpr int kMessages = 100;
  PutNumbered("Q1", kMessages, 500);
  for (const char* point :
       {"after-reserve:7", "before-publish:11", "after-reserve:40", "before-publish:3"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(RunKilledChild({"shuttle", "QM1", "Q1", "Q2"}, point));
    Reconnect();
    ExpectEachOnceInOrder(kMessages);
  }
  EXPECT_EQ(ErrorLog().find("set aside"), std::string::npos) << ErrorLog();
}

// A process dies in the middle of a put of a unit of work, made without
// the index mutex: counted in its queue, its entry not yet taken.  The
// next connection finds it dead half way and has the index rebuilt, which
// counts every queue anew: nothing is lost or doubled, and no place of
// either queue stays taken by the dead unit of work.
TEST_F(JournalRecoveryTest, APutterKilledHalfWayThroughAPutLeavesNoPlaceTaken) {
  constexpr int kMessages = 40;
  PutNumbered("Q1", kMessages, 100);
  for (const char* point : {"put-counted:3", "put-counted:17"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(RunKilledChild({"shuttle", "QM1", "Q1", "Q2"}, point));
    Reconnect();
    ExpectEachOnceInOrder(kMessages);
    for (const char* queue : {"Q1", "Q2"}) {
      std::vector<mqadmin::QueueInfo> info;
      ASSERT_TRUE(mqadmin::ShowQueues("QM1", queue, &info).ok());
      EXPECT_EQ(info.at(0).uncommitted, 0) << queue;
    }
  }
  EXPECT_NE(ErrorLog().find("ended in the middle of a put"), std::string::npos) << ErrorLog();
  EXPECT_EQ(ErrorLog().find("set aside"), std::string::npos) << ErrorLog();
}

// A process stopped in the middle of such a put holds back a holder that
// must see every connection's open work (here the deletion of a queue)
// no longer than a stopped holder of the mutex would: 2102 after the lock
// wait.  Puts of other connections never wait for it, and once it goes on
// its unit of work commits whole.
TEST_F(JournalRecoveryTest, APutterStoppedHalfWayHoldsOthersBoundedly) {
  PutNumbered("Q1", 3, 100);
  PutNumbered("Q3", 1, 100);  // known to the index, then empty again
  MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_INPUT_SHARED);
  ASSERT_EQ(Get(hconn_, q3, MQGMO_NO_SYNCPOINT, nullptr), MQRC_NONE);
  MQLONG cc, rc;
  MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
  std::unique_ptr<testsupport::Child> writer = StoppedWriter("put-counted");
  ::setenv("MQI_JOURNAL_LOCK_TIMEOUT_MS", "1000", 1);
  EXPECT_EQ(mqadmin::DeleteQueue("QM1", "Q3").reason, MQRC_RESOURCE_PROBLEM);
  ::unsetenv("MQI_JOURNAL_LOCK_TIMEOUT_MS");
  q3 = OpenOk(hconn_, "Q3", MQOO_OUTPUT);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(hconn_, q3, "mine", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
  ASSERT_EQ(::kill(writer->pid(), SIGCONT), 0);
  EXPECT_EQ(writer->ReadLine(), "committed");
  writer->Kill();
  EXPECT_EQ(Browse(hconn_, "Q1"), (std::vector<std::string>{"m0001", "m0002"}));
  EXPECT_EQ(Browse(hconn_, "Q2"), std::vector<std::string>(3, "m0000"));
  EXPECT_EQ(Depth("Q3"), 3);
}

// A committer stopped (SIGSTOP, a debugger) after taking its record's
// space and before writing it holds the others back no longer than a
// stopped holder of the mutex would: a put outside a unit of work, which
// waits for the records being written, fails with 2102 after the lock
// wait and leaves nothing behind; a commit behind the stopped one fails
// with 2102 too, and its unit of work is backed out for good: its record,
// written whole, is made a filler, so that no rebuild and no crash brings
// back the work of a commit that said it failed.  The connection goes on.
// Once the writer goes on, its commit completes; nothing acknowledged is
// lost, nothing is doubled, and nothing is set aside.
TEST_F(JournalRecoveryTest, AWriterStoppedBetweenReserveAndPublishHoldsOthersBoundedly) {
  PutNumbered("Q1", 3, 100);
  std::unique_ptr<testsupport::Child> writer = StoppedWriter("after-reserve");
  ::setenv("MQI_JOURNAL_LOCK_TIMEOUT_MS", "1000", 1);
  MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_OUTPUT);
  MQMD md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  EXPECT_EQ(Put(hconn_, q3, "lost1", MQPMO_NO_SYNCPOINT, &md), MQRC_RESOURCE_PROBLEM);
  md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  ASSERT_EQ(Put(hconn_, q3, "after", MQPMO_SYNCPOINT, &md), MQRC_NONE);
  MQHOBJ q1 = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
  std::string body;
  ASSERT_EQ(Get(hconn_, q1, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body.substr(0, 5), "m0001");
  MQLONG cc, rc;
  MQCMIT(hconn_, &cc, &rc);
  EXPECT_EQ(rc, MQRC_RESOURCE_PROBLEM);
  MQBACK(hconn_, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE) << "the connection goes on, nothing of the unit left";
  ::unsetenv("MQI_JOURNAL_LOCK_TIMEOUT_MS");
  ASSERT_EQ(::kill(writer->pid(), SIGCONT), 0);
  EXPECT_EQ(writer->ReadLine(), "committed");
  writer->Kill();
  ASSERT_EQ(Put(hconn_, q3, "later", MQPMO_SYNCPOINT, &md), MQRC_NONE);
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQCLOSE(hconn_, &q1, MQCO_NONE, &cc, &rc);
  MQCLOSE(hconn_, &q3, MQCO_NONE, &cc, &rc);
  Reconnect();
  UnderBothIndexes("rebuilt index", [&] {
    EXPECT_EQ(Browse(hconn_, "Q1"), (std::vector<std::string>{"m0001", "m0002"}));
    EXPECT_EQ(Browse(hconn_, "Q2"), std::vector<std::string>(3, "m0000"));
    EXPECT_EQ(Browse(hconn_, "Q3"), std::vector<std::string>{"later"});
  });
  ExpectNothingDamaged();
}

// Several processes commit at once, their records large enough against
// the small segments that one in a few dozen commits rolls to the next
// segment: a record whose space was taken at the end of one segment is
// written and published after another commit has already rolled past it.
// Each message must then be found in the segment it was written to: every
// move succeeds, every message is there exactly once (under the live index
// and under one rebuilt from the journal alone), and nothing is reported
// damaged.
TEST_F(JournalRecoveryTest, CommitsRacingAtSegmentRollsPlaceEveryMessageRight) {
  constexpr int kMessages = 120;
  constexpr int kMovers = 4;
  constexpr int kMovesEach = 400;  // ~2 MB of records: some 30 rolls
  PutNumbered("Q1", kMessages, 1000);
  {
    std::vector<std::unique_ptr<testsupport::Child>> movers;
    testsupport::ChildOptions options;
    options.capture_output = false;
    options.alarm_s = 240;  // a mover stuck on a broken index fails, never hangs
    for (int i = 0; i < kMovers; ++i)
      movers.push_back(std::make_unique<testsupport::Child>(
          ChildHelper({"moves", "QM1", "Q1", "Q2", std::to_string(kMovesEach)}), options));
    for (auto& mover : movers) EXPECT_EQ(testsupport::ExitCodeOf(mover->Wait()), 0);
  }
  UnderBothIndexes("live index", [&] {
    std::map<std::string, int> seen;
    for (const char* queue : {"Q1", "Q2"})
      for (const std::string& body : Browse(hconn_, queue)) ++seen[body];
    EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
    for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(Depth("Q1") + Depth("Q2"), kMessages);
  });
  std::string log = ErrorLog();
  EXPECT_EQ(log.find("index damaged"), std::string::npos) << log;
  std::vector<mqadmin::SetAsideMessage> aside;
  EXPECT_TRUE(mqadmin::ListSetAside("QM1", &aside).ok());
  EXPECT_TRUE(aside.empty());
}

// Browsing reads a message's bytes after letting the index go, while a
// process moves the messages between two queues so fast that their
// segments are carried and reused under the browser: every message a
// browse returns is one of those put, whole, and nothing is reported
// damaged or set aside.
TEST_F(JournalRecoveryTest, BrowsingWhileSegmentsAreReusedReturnsOnlyWholeMessages) {
  constexpr int kMessages = 200;
  constexpr size_t kSize = 1000;
  PutNumbered("Q1", kMessages, kSize);
  testsupport::ChildOptions options;
  options.capture_output = false;
  testsupport::Child shuttle(ChildHelper({"shuttle", "QM1", "Q1", "Q2"}), options);
  ASSERT_TRUE(shuttle.started());
  int browsed = 0;
  for (int round = 0; round < 40; ++round) {
    for (const char* queue : {"Q1", "Q2"}) {
      for (const std::string& body : Browse(hconn_, queue, std::string::npos)) {
        ++browsed;
        std::string name = body.substr(0, 5);
        ASSERT_TRUE(name.size() == 5 && name[0] == 'm' && std::atoi(name.c_str() + 1) < kMessages)
            << name;
        std::string expected = name;
        expected.resize(kSize, '.');
        ASSERT_EQ(body, expected);
      }
    }
  }
  shuttle.Kill();
  EXPECT_GT(browsed, 0);
  std::string log = ErrorLog();
  EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
  Reconnect();
  EXPECT_EQ(Depth("Q1") + Depth("Q2"), kMessages);
}

// The offsets of the records in the one segment file, after its header.
std::vector<std::pair<size_t, size_t>> RecordsOf(const std::string& bytes) {
  std::vector<std::pair<size_t, size_t>> records;
  SegmentHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  uint64_t seq = header.first_seq;
  size_t off = mqi::journal::kSegmentHeaderBytes;
  ParsedRecord record;
  while (off < bytes.size() && ParseRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + off,
                                           bytes.size() - off, seq, &record) == ParseResult::kOk) {
    records.emplace_back(off, record.length);
    off += record.length;
    ++seq;
  }
  return records;
}

// Ten persistent messages, each its own record; then one record is torn or
// damaged and the index thrown away (as after a reboot).  A torn last
// record is the tail of a crash: cut, reported.  Damage to an earlier
// record costs only that record: every whole record after it is kept, the
// messages it may have removed are set aside (never delivered twice), and
// a record damaged only in its body loses only that body's message.
TEST_F(JournalRecoveryTest, ATornOrDamagedJournalLosesOnlyWhatIsDamaged) {
  enum How { kTruncate, kFlipFields, kFlipBody };
  struct Case {
    const char* name;
    int damaged;  // the record torn or flipped
    How how;
    std::vector<int> delivered;  // the messages still offered, in order
    size_t aside;                // set aside, kept
    const char* logged;
  };
  const Case cases[] = {
      {"truncated mid-record",
       9,
       kTruncate,
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       0,
       "journal cut after sequence number"},
      {"flipped bytes in the last record",
       9,
       kFlipFields,
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       0,
       "journal cut after sequence number"},
      {"flipped bytes in an earlier record",
       4,
       kFlipFields,
       {5, 6, 7, 8, 9},
       4,
       "4 message(s) set aside"},
      {"flipped bytes in an earlier record's body",
       4,
       kFlipBody,
       {0, 1, 2, 3, 5, 6, 7, 8, 9},
       1,
       "damaged in its message bodies only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    PutNumbered("Q1", 10, 300);
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
    hconn_ = MQHC_UNUSABLE_HCONN;
    std::string segment = Folder() + "/journal/seg-0000";
    std::vector<std::pair<size_t, size_t>> records = RecordsOf(testsupport::ReadFile(segment));
    ASSERT_EQ(records.size(), 10u);
    auto [offset, length] = records[static_cast<size_t>(c.damaged)];
    if (c.how == kTruncate) {
      ASSERT_EQ(::truncate(segment.c_str(), static_cast<off_t>(offset + length / 2)), 0);
    } else {
      // Half way in is the descriptor; 48 bytes in, the body (after the
      // record's header and the body op's).
      size_t at = c.how == kFlipBody ? offset + 48 : offset + length / 2;
      int fd = ::open(segment.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      char garbage[8] = {'d', 'a', 'm', 'a', 'g', 'e', 'd', '!'};
      ASSERT_EQ(::pwrite(fd, garbage, sizeof garbage, static_cast<off_t>(at)), 8);
      ::close(fd);
    }
    ::unlink((Folder() + "/index").c_str());
    hconn_ = Connect();
    std::vector<std::string> expected;
    for (int i : c.delivered) {
      char name[16];
      std::snprintf(name, sizeof name, "m%04d", i);
      expected.push_back(name);
    }
    EXPECT_EQ(Browse(hconn_, "Q1"), expected);
    std::string log = ErrorLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    std::vector<mqadmin::SetAsideMessage> aside;
    EXPECT_TRUE(mqadmin::ListSetAside("QM1", &aside).ok());
    EXPECT_EQ(aside.size(), c.aside);
    // The journal goes on: new work is kept across another rebuild, and
    // nothing lost, dropped or set aside comes back.
    PutNumbered("Q2", 1, 300);
    MQDISC(&hconn_, &cc, &rc);
    ::unlink((Folder() + "/index").c_str());
    hconn_ = Connect();
    EXPECT_EQ(Browse(hconn_, "Q1"), expected);
    EXPECT_EQ(Browse(hconn_, "Q2"), std::vector<std::string>{"m0000"});
    EXPECT_TRUE(mqadmin::ListSetAside("QM1", &aside).ok());
    EXPECT_EQ(aside.size(), c.aside);
  }
}

// Bytes damaged under a live index are caught when the message is read:
// the get fails with 2195, the error log names the message, the damaged
// bytes are never delivered, and the messages around it still are.
TEST_F(JournalRecoveryTest, AMessageDamagedUnderALiveIndexIsNeverDelivered) {
  // Each way of reading a message meets the damage: a get outside and
  // under syncpoint, and a browse (the last two read the bytes after
  // letting the index go, and must look again under it).
  struct Case {
    const char* queue;
    MQLONG first, next;  // get options for the first and later messages
  };
  const Case cases[] = {
      {"Q1", MQGMO_NO_SYNCPOINT, MQGMO_NO_SYNCPOINT},
      {"Q2", MQGMO_SYNCPOINT, MQGMO_SYNCPOINT},
      {"Q3", MQGMO_BROWSE_FIRST | MQGMO_NO_SYNCPOINT, MQGMO_BROWSE_NEXT | MQGMO_NO_SYNCPOINT},
  };
  for (const Case& c : cases) PutNumbered(c.queue, 3, 300);
  std::string segment = Folder() + "/journal/seg-0000";
  std::vector<std::pair<size_t, size_t>> records = RecordsOf(testsupport::ReadFile(segment));
  ASSERT_EQ(records.size(), 9u);
  int fd = ::open(segment.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  char garbage[4] = {'b', 'a', 'd', '!'};
  // Into each queue's second body: after the record's header (24 bytes)
  // and the body op's (16).
  for (size_t k = 0; k < 3; ++k)
    ASSERT_EQ(
        ::pwrite(fd, garbage, sizeof garbage, static_cast<off_t>(records[3 * k + 1].first + 48)),
        4);
  ::close(fd);
  int number = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    MQHOBJ q = OpenOk(hconn_, c.queue, MQOO_INPUT_SHARED | MQOO_BROWSE);
    std::string body;
    EXPECT_EQ(Get(hconn_, q, c.first, &body), MQRC_NONE);
    EXPECT_EQ(body.substr(0, 5), "m0000");
    EXPECT_EQ(Get(hconn_, q, c.next, &body), MQRC_UNEXPECTED_ERROR);
    EXPECT_EQ(Get(hconn_, q, c.next, &body), MQRC_NONE);
    EXPECT_EQ(body.substr(0, 5), "m0002");
    EXPECT_EQ(Get(hconn_, q, c.next, &body), MQRC_NO_MSG_AVAILABLE);
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    MQCLOSE(hconn_, &q, MQCO_NONE, &cc, &rc);
    // The line names the queue, so that an operator knows where to look.
    std::string line = "message number " + std::to_string(number) + " of queue " + c.queue +
                       " in journal/seg-0000 is damaged";
    EXPECT_NE(ErrorLog().find(line), std::string::npos) << ErrorLog();
    number += 3;
  }
}

}  // namespace
