// error_log_test.cpp -- what a queue manager recovers from on its own
// leaves an entry in its error log: triggers that could not fire and
// checkpoints that failed.  (Dead connections: processes_test.cpp.)  And
// the entries of a process that keeps the log open follow its rotations.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/error_log.h"
#include "mqi_fixture.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace {

class ErrorLogTest : public MqiTest {
 protected:
  // How often `text` occurs in the error log.
  size_t Count(const std::string& text) const {
    std::string log = ErrorLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_F(ErrorLogTest, ATriggerThatCannotFireIsLoggedWhenItStarts) {
  mqadmin::QueueChanges changes;
  changes.trigger_control = true;
  changes.trigger_type = MQTT_EVERY;
  changes.initiation_queue = "NO.SUCH.INITQ";
  changes.process_name = "P";
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "Q1", changes).ok());
  MQHOBJ out = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(hconn_, out, "m", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  // Once, not once per message that meets the same problem.
  EXPECT_EQ(Count("trigger message for queue Q1 not put: initiation queue 'NO.SUCH.INITQ' "
                  "does not exist"),
            1u)
      << ErrorLog();
}

// A process keeps its log open, and its entries still follow the file as
// the documentation has it: into a new errors.log once another process
// rotated or removed the old one, and when this one passes the limit
// itself, renamed to errors.log.1 and started anew.
TEST_F(ErrorLogTest, EntriesFollowTheLogAcrossRotations) {
  std::string log = data_dir() + "/QM1/errors.log";
  mqi::RecordError("QM1", "first entry");  // the log is open from here on
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  std::ofstream(log) << "another process's entry\n";
  mqi::RecordError("QM1", "second entry");
  EXPECT_EQ(Count("another process's entry"), 1u) << ErrorLog();
  EXPECT_EQ(Count("second entry"), 1u) << ErrorLog();
  ::unlink(log.c_str());
  mqi::RecordError("QM1", "third entry");
  EXPECT_EQ(Count("third entry"), 1u) << ErrorLog();
  // Full: this process renames it and starts a new one.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(mqi::kErrorLogLimit)), 0);
  mqi::RecordError("QM1", "fourth entry");
  EXPECT_EQ(ErrorLog().find("third entry"), std::string::npos);
  EXPECT_EQ(Count("fourth entry"), 1u) << ErrorLog();
  struct stat old;
  ASSERT_EQ(::stat((log + ".1").c_str(), &old), 0);
  EXPECT_GE(static_cast<size_t>(old.st_size), mqi::kErrorLogLimit);
}

// The error log of QM1 in `data_dir` ("" when there is none).
std::string ErrorLogIn(const std::string& data_dir) {
  return testsupport::ReadFile(data_dir + "/QM1/errors.log");
}

// The data directory on a filesystem of its own, small enough that the
// database file cannot grow by the log's size when the log is folded in.
class SmallDiskTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STORE("sqlite", "about the SQLite store's log checkpoints");
    TempDataDirTest::SetUp();
    if (::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=80m,mode=0700") !=
        0)
      GTEST_SKIP() << "cannot mount a small filesystem here (" << std::strerror(errno)
                   << "); needs root";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(data_dir().c_str(), MNT_DETACH);
    TempDataDirTest::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(SmallDiskTest, AFailedCheckpointIsLogged) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = 100000;
  ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q1", attributes).ok());
  MQCHAR48 name = {'Q', 'M', '1'};
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = -1, rc = -1;
  MQCONN(name, &hconn, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, sizeof od.ObjectName, "Q1");
  MQHOBJ out = MQHO_UNUSABLE_HOBJ;
  MQOPEN(hconn, &od, MQOO_OUTPUT, &out, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  // The error log gets its space now: on a disk that is full, an entry
  // could not be written otherwise.
  int log_fd = ::open((data_dir() + "/QM1/errors.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                      0660);
  ASSERT_GE(log_fd, 0);
  ASSERT_EQ(::fallocate(log_fd, FALLOC_FL_KEEP_SIZE, 0, 65536), 0) << std::strerror(errno);
  ::close(log_fd);
  // Large messages fill the log towards its checkpoint; by then the disk
  // has too little room left for the database file to take them in.
  std::string body(60000, 'b');
  const std::string entry =
      "checkpoint of the store's log into the database failed: database or disk is full";
  for (int i = 0; i < 5000 && rc == MQRC_NONE; ++i) {
    if (ErrorLogIn(data_dir()).find(entry) != std::string::npos) break;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_NO_SYNCPOINT;
    MQPUT(hconn, out, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  }
  std::string log = ErrorLogIn(data_dir());
  EXPECT_NE(log.find(entry), std::string::npos) << "log: " << log << " (last put: " << rc << ")";
  MQDISC(&hconn, &cc, &rc);
}

}  // namespace
