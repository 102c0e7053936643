// processes_test.cpp -- crash safety and cooperation between real
// processes: children are killed with SIGKILL mid-work, wait for each
// other, and compete for exclusive input.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/child.h"
#include "support/store_kind.h"

namespace {

// A running child helper with a pipe on its standard output; killed and
// reaped when it goes out of scope.
class Child : public testsupport::Child {
 public:
  explicit Child(const std::vector<std::string>& args) : testsupport::Child(ChildHelper(args)) {}
  // Waits for the child to end; returns its exit code.
  int Reap() { return testsupport::ExitCodeOf(Wait()); }
};

class ProcessesTest : public MqiTest {
 protected:
  void PutOne(const char* queue, const std::string& body) {
    MQHOBJ out = OpenOk(hconn_, queue, MQOO_OUTPUT);
    ASSERT_EQ(Put(hconn_, out, body, MQPMO_NO_SYNCPOINT), MQRC_NONE);
    MQLONG cc, rc;
    MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
  }

  // Waits, 20 s at most, until the queue manager counts no live connection
  // but this test's own, so that a killed child's open work is backed out.
  void WaitUntilOnlyThisConnectionIsLive() {
    for (int waited = 0; waited < 20000; waited += 10) {
      mqadmin::QMgrInfo info;
      mqadmin::AdminStatus status = mqadmin::GetQueueManager("QM1", &info);
      ASSERT_TRUE(status.ok()) << status.detail;
      if (info.connections == 1) return;
      ::usleep(10000);
    }
    FAIL() << "a killed child still counts as connected after 20 s";
  }
};

TEST_F(ProcessesTest, KilledBeforeCommitBacksEverythingOut) {
  PutOne("Q1", "input");
  Child child({"hold", "QM1", "Q1", "Q2"});
  ASSERT_EQ(child.ReadLine(), "ready");
  std::vector<mqadmin::QueueInfo> info;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "Q2", &info).ok());
  EXPECT_EQ(info[0].uncommitted, 3);
  child.Kill();

  // An existing connection finds the input back (no new MQCONN needed).
  MQHOBJ in = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
  MQMD md = MQMD_DEFAULT;
  std::string body;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
  gmo.WaitInterval = 20000;
  char buffer[64];
  MQLONG length, cc, rc;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(std::string(buffer, length), "input");
  EXPECT_EQ(md.BackoutCount, 1);
  EXPECT_EQ(Depth("Q2"), 0);
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "Q2", &info).ok());
  EXPECT_EQ(info[0].uncommitted, 0);
  EXPECT_EQ(info[0].open_output, 0);
  // The operator can tell what happened from the queue manager's error log.
  EXPECT_NE(ErrorLog().find("ended without disconnecting: its uncommitted work was backed out"),
            std::string::npos)
      << ErrorLog();
}

TEST_F(ProcessesTest, KilledAfterCommitKeepsEverything) {
  PutOne("Q1", "input");
  Child child({"commit", "QM1", "Q1", "Q2"});
  ASSERT_EQ(child.ReadLine(), "committed");
  child.Kill();
  MQLONG cc, rc;
  MQDISC(&hconn_, &cc, &rc);
  hconn_ = Connect();
  EXPECT_EQ(Depth("Q1"), 0);
  EXPECT_EQ(Depth("Q2"), 3);
  MQHOBJ in = OpenOk(hconn_, "Q2", MQOO_INPUT_SHARED);
  std::string body;
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, "input");
  EXPECT_EQ(md.Persistence, MQPER_PERSISTENT);
}

// The body of message i.  Built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) on "m" + std::to_string(i).
std::string ShuttleBody(int i) {
  std::string body = "m";
  body += std::to_string(i);
  return body;
}

TEST_F(ProcessesTest, KilledAtAnyInstantLosesAndDuplicatesNothing) {
  // Each unit of work moves one message between Q1 and Q2.  Whenever the
  // mover dies, every message is on exactly one of the queues.
  constexpr int kMessages = 20;
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  for (int i = 0; i < kMessages; ++i) {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = i % 2 ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    ASSERT_EQ(Put(hconn_, out, ShuttleBody(i), MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Child child({"shuttle", "QM1", "Q1", "Q2"});
    ASSERT_EQ(child.ReadLine(), "ready");
    ::usleep(static_cast<useconds_t>(5000 + round * 7919 % 40000));
    child.Kill();
    // A store on a server learns of the death only when the server sees
    // the client's socket close; until then the mover's work is still open.
    // The local stores know at once.
    WaitUntilOnlyThisConnectionIsLive();
    std::multiset<std::string> bodies;
    for (const char* queue : {"Q1", "Q2"}) {
      MQHOBJ browse = OpenOk(hconn_, queue, MQOO_BROWSE);
      MQLONG option = MQGMO_BROWSE_FIRST;
      std::string body;
      while (Get(hconn_, browse, option, &body) == MQRC_NONE) {
        bodies.insert(body);
        option = MQGMO_BROWSE_NEXT;
      }
      MQLONG cc, rc;
      MQCLOSE(hconn_, &browse, MQCO_NONE, &cc, &rc);
    }
    ASSERT_EQ(bodies.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(bodies.count(ShuttleBody(i)), 1u);
  }
}

TEST_F(ProcessesTest, WaitingGetWakesWhenAnotherProcessCommits) {
  MQHOBJ in = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
  Child child({"put", "QM1", "Q1", "300"});
  ASSERT_EQ(child.ReadLine(), "ready");
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
  gmo.WaitInterval = 30000;
  char buffer[64];
  MQLONG length, cc, rc;
  auto start = std::chrono::steady_clock::now();
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(std::string(buffer, length), "from child");
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(child.ReadLine(), "done");
  EXPECT_EQ(child.Reap(), 0);
}

TEST_F(ProcessesTest, ExclusiveInputIsRefusedAcrossProcessesUntilTheHolderDies) {
  Child child({"exclusive", "QM1", "Q1"});
  ASSERT_EQ(child.ReadLine(), "ready");
  MQHOBJ hobj;
  EXPECT_EQ(Open(hconn_, "Q1", MQOO_INPUT_SHARED, &hobj), MQRC_OBJECT_IN_USE);
  EXPECT_EQ(Open(hconn_, "Q1", MQOO_INPUT_EXCLUSIVE, &hobj), MQRC_OBJECT_IN_USE);
  EXPECT_EQ(Open(hconn_, "Q1", MQOO_OUTPUT, &hobj), MQRC_NONE);
  child.Kill();
  EXPECT_EQ(Open(hconn_, "Q1", MQOO_INPUT_EXCLUSIVE, &hobj), MQRC_NONE);
  // And now the other way round.
  Child second({"exclusive", "QM1", "Q1"});
  EXPECT_EQ(second.ReadLine(), "error MQOPEN 2042");
}

TEST_F(ProcessesTest, MessageIdsAreUniqueAcrossProcesses) {
  for (int i = 0; i < 4; ++i) {
    Child child({"put", "QM1", "Q1", "0"});
    EXPECT_EQ(child.ReadLine(), "ready");
    EXPECT_EQ(child.ReadLine(), "done");
    EXPECT_EQ(child.Reap(), 0);
  }
  PutOne("Q1", "parent");
  std::set<std::string> ids;
  MQHOBJ in = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
  std::string body;
  MQMD md = MQMD_DEFAULT;
  while (Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md) == MQRC_NONE) {
    ids.insert(std::string(reinterpret_cast<char*>(md.MsgId), 24));
    md = MQMD_DEFAULT;
  }
  EXPECT_EQ(ids.size(), 5u);
}

// The process id in a message id (bytes 8 to 11, big-endian).
pid_t PidInMessageId(const MQMD& md) {
  uint32_t pid = 0;
  for (int i = 8; i < 12; ++i) pid = (pid << 8) | md.MsgId[i];
  return static_cast<pid_t>(pid);
}

// In a forked child: `inherited` (the parent's connection, with `out` open
// on Q1) is refused, a connection of its own works and stamps its own pid
// into message ids; then the same once more one fork further down, with
// the child's connection as the inherited one.  Exit code 0 when all held,
// else the number of the first check that failed.
int CheckForkedChild(MQHCONN inherited, MQHOBJ out, int generations) {
  ::alarm(60);
  MQMD md = MQMD_DEFAULT;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_NO_SYNCPOINT;
  char body[] = "child";
  MQLONG cc, rc;
  MQPUT(inherited, out, &md, &pmo, 5, body, &cc, &rc);
  if (rc != MQRC_HCONN_ERROR) return 1;
  MQCHAR48 name = "QM1";
  MQHCONN own;
  MQCONN(name, &own, &cc, &rc);
  if (rc != MQRC_NONE) return 2;
  MQOD od = MQOD_DEFAULT;
  std::strncpy(od.ObjectName, "Q1", sizeof od.ObjectName);
  MQHOBJ mine;
  MQOPEN(own, &od, MQOO_OUTPUT, &mine, &cc, &rc);
  if (rc != MQRC_NONE) return 3;
  md = MQMD_DEFAULT;
  MQPUT(own, mine, &md, &pmo, 5, body, &cc, &rc);
  if (rc != MQRC_NONE) return 4;
  if (PidInMessageId(md) != ::getpid()) return 5;
  if (generations > 1) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) return 6;
    if (grandchild == 0) ::_exit(CheckForkedChild(own, mine, generations - 1));
    int status = 0;
    if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) return 7;
    if (WEXITSTATUS(status) != 0) return 10 + WEXITSTATUS(status);
    // The child's own connection still works after its child has gone.
    md = MQMD_DEFAULT;
    MQPUT(own, mine, &md, &pmo, 5, body, &cc, &rc);
    if (rc != MQRC_NONE || PidInMessageId(md) != ::getpid()) return 8;
  }
  MQDISC(&own, &cc, &rc);
  return rc == MQRC_NONE ? 0 : 9;
}

TEST_F(ProcessesTest, ForkedChildrenUseOnlyTheirOwnConnectionsAndIds) {
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(Put(hconn_, out, "parent", MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
  EXPECT_EQ(PidInMessageId(md), ::getpid());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(CheckForkedChild(hconn_, out, 2));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(testsupport::ExitCodeOf(status), 0);
  // The parent's connection is untouched by its children.
  md = MQMD_DEFAULT;
  EXPECT_EQ(Put(hconn_, out, "parent", MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
  EXPECT_EQ(PidInMessageId(md), ::getpid());
  // One from the parent before and after, two from the child, one from
  // the grandchild; the refused puts left nothing.
  EXPECT_EQ(Depth("Q1"), 5);
}

// Processes that put side by side to a queue until it is full take
// exactly its maximum depth between them: no place is given twice, none
// is lost, however the puts interleave.  `command` is the child's: "fill"
// puts under syncpoint and commits at the end, "fill-now" puts outside
// syncpoint.
void RacePutsForTheLastPlaces(const char* command) {
  constexpr int kMaxDepth = 300;
  constexpr int kPutters = 6;
  mqadmin::QueueChanges changes;
  changes.max_depth = kMaxDepth;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q2", changes).ok());
  std::vector<std::unique_ptr<Child>> putters;
  for (int i = 0; i < kPutters; ++i)
    putters.push_back(std::make_unique<Child>(std::vector<std::string>{command, "QM1", "Q2"}));
  int total = 0;
  for (auto& putter : putters) {
    std::string line = putter->ReadLine();
    ASSERT_EQ(line.rfind("put ", 0), 0u) << line;
    total += std::atoi(line.c_str() + 4);
  }
  EXPECT_EQ(total, kMaxDepth);
  std::vector<mqadmin::QueueInfo> info;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "Q2", &info).ok());
  EXPECT_EQ(info[0].depth, kMaxDepth);
  EXPECT_EQ(info[0].uncommitted, 0);
}

TEST_F(ProcessesTest, PutsRacingForTheLastPlacesTakeExactlyTheMaximumDepth) {
  RacePutsForTheLastPlaces("fill");
  EXPECT_EQ(Depth("Q2"), 300);
}

TEST_F(ProcessesTest, PutsOutsideSyncpointRacingForTheLastPlacesTakeExactlyTheMaximumDepth) {
  RacePutsForTheLastPlaces("fill-now");
  EXPECT_EQ(Depth("Q2"), 300);
}

TEST_F(ProcessesTest, StopBacksOutAnotherProcesssWork) {
  PutOne("Q1", "input");
  Child child({"hold", "QM1", "Q1", "Q2"});
  ASSERT_EQ(child.ReadLine(), "ready");
  ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kStopped).ok());
  ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kRunning).ok());
  EXPECT_EQ(Depth("Q1"), 1);
  EXPECT_EQ(Depth("Q2"), 0);
  child.Kill();
}

}  // namespace

namespace {

// Wall clock, ms since the epoch, as the store records a connection's start.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The live connection of process `pid` in the list, or nullptr.
const mqadmin::ConnectionInfo* FindPid(const std::vector<mqadmin::ConnectionInfo>& list,
                                       pid_t pid) {
  for (const auto& c : list)
    if (c.pid == pid) return &c;
  return nullptr;
}

}  // namespace

TEST_F(ProcessesTest, ConnectionsListsLiveProcessesWithTheirOpenQueues) {
  int64_t before = WallMs();
  Child child({"exclusive", "QM1", "Q2"});
  ASSERT_EQ(child.ReadLine(), "ready");
  int64_t after = WallMs();

  std::vector<mqadmin::ConnectionInfo> list;
  mqadmin::AdminStatus status = mqadmin::ListConnections("QM1", &list);
  ASSERT_TRUE(status.ok()) << status.detail;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const mqadmin::ConnectionInfo* theirs = FindPid(list, child.pid());
  ASSERT_NE(theirs, nullptr);
  // The kernel keeps the first 15 characters of a program's name.
  EXPECT_EQ(theirs->program, std::string("mqi_child_helper").substr(0, 15));
  EXPECT_EQ(theirs->host, host);
  EXPECT_GE(theirs->since_ms, before);
  EXPECT_LE(theirs->since_ms, after);
  ASSERT_EQ(theirs->queues.size(), 1u);
  EXPECT_EQ(theirs->queues[0].queue, "Q2");
  EXPECT_TRUE(theirs->queues[0].input);
  EXPECT_FALSE(theirs->queues[0].output);
  // This test's own connection is there too, with nothing open.
  const mqadmin::ConnectionInfo* ours = FindPid(list, ::getpid());
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(ours->queues.empty());
  EXPECT_NE(ours->id, theirs->id);

  // Once the child is gone it is no longer listed, whether or not anything
  // else has noticed its death yet.
  pid_t gone = child.pid();
  child.Kill();
  status = mqadmin::ListConnections("QM1", &list);
  ASSERT_TRUE(status.ok()) << status.detail;
  EXPECT_EQ(FindPid(list, gone), nullptr);
  EXPECT_NE(FindPid(list, ::getpid()), nullptr);
  EXPECT_EQ(list.size(), 1u);
}
