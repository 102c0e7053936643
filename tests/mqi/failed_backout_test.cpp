// failed_backout_test.cpp -- a unit of work whose back-out failed is never
// committed, neither by MQCMIT nor by MQDISC.
//
// The fault is real: another process holds the SQLite database's write
// lock, so every write of the connection waits out its busy timeout
// (shortened for the test) and fails with 2102.  The unit of work is the
// one a copying program leaves when its second put fails: a message got
// from Q1 under syncpoint and put to Q2, the put to Q3 refused.  Whatever
// happens next, the message must end up back on Q1 and nowhere else.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mqi_fixture.h"
#include "support/store_kind.h"

namespace {

// The hold_write_lock helper on a database, holding its write lock from
// Hold until Release (or destruction).
class LockHolder {
 public:
  ~LockHolder() { Release(); }
  // Starts the holder on database; true once it holds the lock.
  bool Hold(const std::string& database) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(HOLD_WRITE_LOCK_EXECUTABLE, "hold_write_lock", database.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string said;
    char byte;
    while (said.find('\n') == std::string::npos && ::read(out[0], &byte, 1) == 1) said += byte;
    ::close(out[0]);
    return said == "ready\n";
  }
  // Ends the holder, which releases the lock.
  void Release() {
    if (pid_ <= 0) return;
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class FailedBackoutTest : public MqiTest {
 protected:
  void SetUp() override {
    ::setenv("MQI_SQLITE_BUSY_TIMEOUT_MS", "200", 1);
    MqiTest::SetUp();
    SKIP_UNLESS_STORE("sqlite", "the fault is a lock on the SQLite store's database");
  }
  void TearDown() override {
    holder_.Release();
    MqiTest::TearDown();
    ::unsetenv("MQI_SQLITE_BUSY_TIMEOUT_MS");
  }

  // Leaves hconn with a half-copied unit of work whose back-out failed:
  // "M" got from Q1 and put to Q2, the put to Q3 and the back-out failed
  // with 2102 because the lock is held.  The lock stays held.
  void HalfCopyAndFailTheBackout(MQHCONN hconn) {
    MQHOBJ feed = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
    ASSERT_EQ(Put(hconn_, feed, "M", MQPMO_NO_SYNCPOINT), MQRC_NONE);
    MQLONG cc, rc;
    MQCLOSE(hconn_, &feed, MQCO_NONE, &cc, &rc);

    MQHOBJ in = OpenOk(hconn, "Q1", MQOO_INPUT_SHARED);
    MQHOBJ out2 = OpenOk(hconn, "Q2", MQOO_OUTPUT);
    MQHOBJ out3 = OpenOk(hconn, "Q3", MQOO_OUTPUT);
    std::string body;
    ASSERT_EQ(Get(hconn, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
    ASSERT_EQ(Put(hconn, out2, body, MQPMO_SYNCPOINT), MQRC_NONE);
    ASSERT_TRUE(holder_.Hold(data_dir() + "/QM1/qm.db"));
    ASSERT_EQ(Put(hconn, out3, body, MQPMO_SYNCPOINT), MQRC_RESOURCE_PROBLEM);
    MQBACK(hconn, &cc, &rc);
    ASSERT_EQ(cc, MQCC_FAILED);
    ASSERT_EQ(rc, MQRC_RESOURCE_PROBLEM);
  }

  // Checks that "M" is back on Q1 (backed out once) and on no other queue.
  void ExpectBackOnTheInputOnly() {
    EXPECT_EQ(Depth("Q2"), 0);
    EXPECT_EQ(Depth("Q3"), 0);
    MQHOBJ in = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED);
    std::string body;
    MQMD md = MQMD_DEFAULT;
    EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
    EXPECT_EQ(body, "M");
    EXPECT_EQ(md.BackoutCount, 1);
    MQLONG cc, rc;
    MQCLOSE(hconn_, &in, MQCO_NONE, &cc, &rc);
  }

  LockHolder holder_;
};

// Once the lock is gone, MQDISC backs the work out instead of committing
// it; while it is still held, MQDISC breaks the connection and the work is
// backed out as a dead connection's, which the error log records.
TEST_F(FailedBackoutTest, DisconnectNeverCommitsWorkWhoseBackoutFailed) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "lock released before MQDISC" : "lock held at MQDISC");
    MQHCONN hconn = Connect();
    HalfCopyAndFailTheBackout(hconn);
    if (HasFatalFailure()) return;
    if (released) holder_.Release();

    MQLONG cc, rc;
    MQDISC(&hconn, &cc, &rc);
    if (released) {
      EXPECT_EQ(cc, MQCC_OK);
      EXPECT_EQ(rc, MQRC_NONE);
    } else {
      EXPECT_EQ(cc, MQCC_FAILED);
      EXPECT_EQ(rc, MQRC_RESOURCE_PROBLEM);
      holder_.Release();
      EXPECT_NE(ErrorLog().find("MQDISC after a failed back-out"), std::string::npos) << ErrorLog();
    }
    EXPECT_EQ(hconn, MQHC_UNUSABLE_HCONN);
    ExpectBackOnTheInputOnly();
  }
}

// MQCMIT after a failed back-out backs out and says so (2003); the next
// unit of work on the connection commits as usual.
TEST_F(FailedBackoutTest, CommitAfterAFailedBackoutBacksOut) {
  MQHCONN hconn = Connect();
  HalfCopyAndFailTheBackout(hconn);
  if (HasFatalFailure()) return;
  holder_.Release();

  MQLONG cc, rc;
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(cc, MQCC_FAILED);
  EXPECT_EQ(rc, MQRC_BACKED_OUT);
  EXPECT_EQ(Depth("Q1"), 1);
  EXPECT_EQ(Depth("Q2"), 0);

  MQHOBJ out2 = OpenOk(hconn, "Q2", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn, out2, "N", MQPMO_SYNCPOINT), MQRC_NONE);
  MQCMIT(hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q2"), 1);
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
}

}  // namespace
