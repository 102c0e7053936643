// full_disk_put_test.cpp -- a connection that keeps putting while its
// disk fills up gets 2056 and stays alive, and what it put before is there.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/store_kind.h"

namespace {

class FullDiskPutTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    if (!testsupport::StoreIsLocal())
      GTEST_SKIP() << "the messages live on the database server's disk";
    TempDataDirTest::SetUp();
    if (::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") !=
        0)
      GTEST_SKIP() << "cannot mount a small filesystem here (" << std::strerror(errno)
                   << "); needs root";
    mounted_ = true;
    // Small journal segments, so that a spare one exists when the disk fills.
    ::setenv("MQI_JOURNAL_SEGMENT_BYTES", "2097152", 1);
  }
  void TearDown() override {
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
    if (mounted_) ::umount2(data_dir().c_str(), MNT_DETACH);
    TempDataDirTest::TearDown();
  }

  // Writes a file until the filesystem has no space left; returns the
  // bytes it took.
  int64_t Fill() {
    int64_t filled = 0;
    int fd = ::open((data_dir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> block(4096, 'f');
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) filled += n;
    for (ssize_t n; (n = ::write(fd, block.data(), 1)) > 0;) filled += n;
    ::close(fd);
    return filled;
  }

  bool mounted_ = false;
};

TEST_F(FullDiskPutTest, PutsFailWith2056AndTheConnectionLives) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = 999999999;
  ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q", attributes).ok());
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc, rc;
  char qmgr[MQ_Q_MGR_NAME_LENGTH] = "QM1";
  MQCONN(qmgr, &hconn, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, sizeof od.ObjectName, "Q");
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);

  std::string body(100, 'b');
  auto put = [&] {
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_NO_SYNCPOINT;
    MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
    return rc;
  };
  // Enough that the journal has started a spare segment (a store whose
  // files grow faster may fill the disk by itself first).
  int64_t done = 0;
  MQLONG first = MQRC_NONE;
  for (; done < 6000 && (first = put()) == MQRC_NONE; ++done) {
  }
  ASSERT_TRUE(first == MQRC_NONE || first == MQRC_Q_SPACE_NOT_AVAILABLE) << first;
  int64_t filled = Fill();
  // Each put either works (space taken before the disk filled) or is
  // refused for want of space; the process never dies of it.
  MQLONG last = MQRC_NONE;
  for (int n = 0; n < 400000 && (last = put()) == MQRC_NONE; ++n) ++done;
  EXPECT_EQ(last, MQRC_Q_SPACE_NOT_AVAILABLE);
  std::printf("%lld messages put before the disk was full\n", static_cast<long long>(done));

  std::vector<mqadmin::QueueInfo> info;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "Q", &info).ok());
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].depth, done);
  // With space back (when the filler, not the store's own files, took
  // it) puts work again on the same connection.
  ASSERT_EQ(::unlink((data_dir() + "/filler").c_str()), 0);
  if (filled >= (1 << 20)) {
    EXPECT_EQ(put(), MQRC_NONE) << "space is back";
  }
  MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
  MQDISC(&hconn, &cc, &rc);
}

}  // namespace
