// journal_faults_test.cpp -- the journal store against the faults a real
// disk, a real reboot and a real machine produce: names that were never
// made durable, a lost or damaged file, few descriptors, a stopped
// process, a damaged shared index, files others can reach, a full or
// read-only disk.
//
// One table: each row sets up the same queue manager (60 persistent
// messages of 3 KB on Q1, about five 64 KiB segments), injects its fault
// and checks what the store then does.  Every row states what the fault
// may cost at most; before the store was mended each of them lost or
// doubled messages, crashed, hung or misreported.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/store_kind.h"

namespace {

constexpr int kMessages = 60;
constexpr size_t kBodyBytes = 3000;

class JournalFaultsTest;

// One fault: how to inject it into the queue manager the fixture made, and
// what must hold afterwards.
struct FaultRow {
  const char* name;
  std::function<void(JournalFaultsTest&)> inject;
  std::function<void(JournalFaultsTest&)> check;
  int disk_kib = 0;  // > 0: the data directory is a file system this small
};

// Rows print as their names in test output.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class JournalFaultsTest : public MqiTest, public ::testing::WithParamInterface<FaultRow> {
 public:
  // The rows use the fixture's connection and helpers.
  using MqiTest::Connect;
  using MqiTest::Get;
  using MqiTest::hconn_;
  using MqiTest::OpenOk;
  using MqiTest::Put;
  using TempDataDirTest::data_dir;

  void SetUp() override {
    SKIP_UNLESS_STORE("journal", "damages the journal store's own files");
    ::setenv("MQI_JOURNAL_SEGMENT_BYTES", "65536", 1);
    if (GetParam().disk_kib > 0) {
      TempDataDirTest::SetUp();
      std::string options = "size=" + std::to_string(GetParam().disk_kib) + "k,mode=0700";
      if (::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno) << ")";
      mounted_ = true;
      ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
      for (const char* queue : {"Q1", "Q2", "Q3"})
        ASSERT_TRUE(mqadmin::DefineQueue("QM1", queue, {}).ok());
      hconn_ = Connect();
    } else {
      MqiTest::SetUp();
    }
    PutNumbered("Q1", kMessages);
    // The fixture's connection goes: most faults are injected between
    // processes' lives, as after a reboot.
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
    hconn_ = MQHC_UNUSABLE_HCONN;
  }
  void TearDown() override {
    if (mounted_) {
      if (hconn_ != MQHC_UNUSABLE_HCONN) {
        MQLONG cc, rc;
        MQDISC(&hconn_, &cc, &rc);
      }
      ::umount2(data_dir().c_str(), MNT_DETACH);
      TempDataDirTest::TearDown();
    } else {
      MqiTest::TearDown();
    }
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
  }

  // The segment files' slots, in order.
  std::vector<int> SegmentSlots() const {
    std::vector<int> slots;
    if (DIR* dir = ::opendir(Journal().c_str())) {
      while (struct dirent* entry = ::readdir(dir)) {
        int slot = 0;
        char extra = 0;
        if (std::sscanf(entry->d_name, "seg-%4d%c", &slot, &extra) == 1) slots.push_back(slot);
      }
      ::closedir(dir);
    }
    std::sort(slots.begin(), slots.end());
    return slots;
  }

  // The offset of the first `text` in segment file `slot`, or -1.
  off_t FindInSegment(int slot, const std::string& text) const {
    size_t at = testsupport::ReadFile(Segment(slot)).find(text);
    return at == std::string::npos ? -1 : static_cast<off_t>(at);
  }

  bool mounted_ = false;

  // A handle a row keeps open on the fixture's connection while it runs.
  MQHOBJ live_ = MQHO_UNUSABLE_HOBJ;

  std::string Folder() const { return data_dir() + "/QM1"; }
  std::string Journal() const { return Folder() + "/journal"; }
  std::string Segment(int slot) const {
    char name[32];
    std::snprintf(name, sizeof name, "/seg-%04d", slot);
    return Journal() + name;
  }

  // The index is shared memory in a file; after a reboot it is rebuilt
  // from the journal.  Removing it emulates that.
  void Reboot() { ::unlink((Folder() + "/index").c_str()); }

  // Puts `count` persistent messages "m0000".. of kBodyBytes on `queue`.
  void PutNumbered(const char* queue, int count) {
    MQHOBJ out = OpenOk(hconn_, queue, MQOO_OUTPUT);
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "m%04d", i);
      std::string body(name);
      body.resize(kBodyBytes, '.');
      MQMD md = MQMD_DEFAULT;
      md.Persistence = MQPER_PERSISTENT;
      ASSERT_EQ(Put(hconn_, out, body, MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
    }
    MQLONG cc, rc;
    MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
  }

  // What a fresh connection browses on `queue`: the five-byte names in
  // delivery order, and the reason that ended the browse (2033 when it
  // reached the end; the connect or open reason when those failed).
  struct Browsed {
    std::vector<std::string> names;
    MQLONG reason = MQRC_NONE;
  };
  Browsed BrowseAll(const char* queue) {
    Browsed out;
    MQCHAR48 name = {};
    std::memcpy(name, "QM1", 3);
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc, rc;
    MQCONN(name, &hconn, &cc, &rc);
    if (rc != MQRC_NONE) {
      out.reason = rc;
      return out;
    }
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, sizeof od.ObjectName, queue);
    MQOPEN(hconn, &od, MQOO_BROWSE, &hobj, &cc, &rc);
    if (rc != MQRC_NONE) {
      out.reason = rc;
    } else {
      MQLONG options = MQGMO_BROWSE_FIRST;
      while (true) {
        std::string body;
        rc = Get(hconn, hobj, options | MQGMO_NO_SYNCPOINT, &body);
        if (rc != MQRC_NONE) break;
        out.names.push_back(body.substr(0, 5));
        options = MQGMO_BROWSE_NEXT;
      }
      out.reason = rc;
      MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
    }
    MQDISC(&hconn, &cc, &rc);
    return out;
  }

  // The queue manager's set-aside messages.
  std::vector<mqadmin::SetAsideMessage> SetAside() {
    std::vector<mqadmin::SetAsideMessage> listed;
    mqadmin::AdminStatus status = mqadmin::ListSetAside("QM1", &listed);
    EXPECT_TRUE(status.ok()) << status.detail;
    return listed;
  }

  // How a run of the child helper ended: what it printed, and its exit
  // status (kNoNamespace when it could not make its mount namespace).
  struct ChildRun {
    std::string out;
    int exit_code = -1;
  };
  static constexpr int kNoNamespace = 77;

  // Runs mqi_child_helper with `args` in a child process that has only
  // descriptors 0, 1 and 2 open and, for each path in `read_only`, in a
  // mount namespace of its own where that path is bound read-only over
  // itself: to the child that file or folder is on a read-only file
  // system, to every other process nothing changed.  Waits for it to end.
  static ChildRun RunHelper(const std::vector<std::string>& args,
                            const std::vector<std::string>& read_only = {}) {
    testsupport::ChildOptions options;
    if (!read_only.empty()) {
      options.before_exec = &BindReadOnly;
      options.context = const_cast<std::vector<std::string>*>(&read_only);
    }
    testsupport::Child child(ChildHelper(args), options);
    ChildRun run;
    if (!child.started()) return run;
    run.out = child.ReadAll();
    run.exit_code = testsupport::ExitCodeOf(child.Wait());
    return run;
  }

  // In the child: a mount namespace of its own with each path of the
  // std::vector<std::string> at `paths` bound read-only over itself.
  // Only async-signal-safe calls; kNoNamespace when it cannot.
  static int BindReadOnly(void* paths) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return kNoNamespace;
    for (const std::string& path : *static_cast<const std::vector<std::string>*>(paths))
      if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return kNoNamespace;
    return 0;
  }

  // Flips bit `bit` of the byte at `offset` of `path`.
  static void FlipBit(const std::string& path, off_t offset, int bit) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, offset), 1);
    byte ^= static_cast<unsigned char>(1u << bit);
    ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
  }
};

// Checks that `browsed` holds each of the 60 messages at most once, in
// order, ended at the queue's end, and at least `at_least` of them.
void ExpectSubsetInOrder(const JournalFaultsTest::Browsed& browsed, int at_least) {
  EXPECT_EQ(browsed.reason, MQRC_NO_MSG_AVAILABLE);
  EXPECT_GE(static_cast<int>(browsed.names.size()), at_least);
  for (size_t i = 1; i < browsed.names.size(); ++i)
    EXPECT_LT(browsed.names[i - 1], browsed.names[i]) << "doubled or out of order at " << i;
}

// --- the faults -----------------------------------------------------------
// Each row: its name (a test name: letters, digits, underscores), the
// injection, the check.

std::vector<FaultRow> Rows() {
  std::vector<FaultRow> rows;

  // Nothing injected: the baseline every row is measured against.
  rows.push_back({"no_fault", [](JournalFaultsTest&) {},
                  [](JournalFaultsTest& t) {
                    t.Reboot();
                    JournalFaultsTest::Browsed b = t.BrowseAll("Q1");
                    ExpectSubsetInOrder(b, kMessages);
                  }});

  // --- names, damage, space -------------------------------------------
  // A spare renamed into place whose rename never reached the disk: after
  // the reboot the segment is still under its spare name.  It holds
  // records, so it is adopted, never deleted.
  rows.push_back(
      {"spare_rename_not_durable",
       [](JournalFaultsTest& t) {
         ASSERT_GE(t.SegmentSlots().size(), 3u);
         ASSERT_EQ(::rename(t.Segment(2).c_str(), (t.Journal() + "/spare-999999.tmp").c_str()), 0);
         t.Reboot();
       },
       [](JournalFaultsTest& t) {
         ExpectSubsetInOrder(t.BrowseAll("Q1"), kMessages);
         EXPECT_NE(t.ErrorLog().find("spare-999999.tmp held journal data: adopted"),
                   std::string::npos)
             << t.ErrorLog();
       }});
  // A middle segment lost: its messages are lost with it, the messages
  // before it are set aside (a lost record may have removed them), every
  // later one is delivered; the error log names the file and the records.
  rows.push_back({"middle_segment_missing",
                  [](JournalFaultsTest& t) {
                    ASSERT_GE(t.SegmentSlots().size(), 3u);
                    ASSERT_EQ(::unlink(t.Segment(1).c_str()), 0);
                    t.Reboot();
                  },
                  [](JournalFaultsTest& t) {
                    JournalFaultsTest::Browsed b = t.BrowseAll("Q1");
                    ExpectSubsetInOrder(b, kMessages / 3);
                    ASSERT_FALSE(b.names.empty());
                    EXPECT_EQ(b.names.back(), "m0059");
                    std::string log = t.ErrorLog();
                    EXPECT_NE(log.find("journal/seg-0001 is missing"), std::string::npos) << log;
                    EXPECT_NE(log.find("of the journal are lost"), std::string::npos) << log;
                    EXPECT_NE(log.find("set aside, never delivered"), std::string::npos) << log;
                    // The ones set aside are whole; restored, every message
                    // that survived is there once, in order.
                    std::vector<mqadmin::SetAsideMessage> aside = t.SetAside();
                    EXPECT_FALSE(aside.empty());
                    for (const mqadmin::SetAsideMessage& m : aside) {
                      EXPECT_TRUE(m.intact);
                      EXPECT_EQ(m.queue, "Q1");
                      EXPECT_TRUE(mqadmin::RestoreSetAside("QM1", m.id).ok());
                    }
                    JournalFaultsTest::Browsed all = t.BrowseAll("Q1");
                    ExpectSubsetInOrder(all, static_cast<int>(b.names.size() + aside.size()));
                    EXPECT_EQ(all.names.size(), b.names.size() + aside.size());
                  }});
  // The segment with the newest records lost: nothing is left to tell what
  // they removed, so every survivor is set aside (whole, to be restored),
  // none is delivered twice.
  rows.push_back(
      {"newest_segment_missing",
       [](JournalFaultsTest& t) {
         std::vector<int> slots = t.SegmentSlots();
         int newest = -1;
         for (int slot : slots)
           if (t.FindInSegment(slot, "m0059") > 0) newest = slot;
         // A spare made after the last roll has the highest slot.
         ASSERT_TRUE(newest >= 0 && newest < slots.back());
         ASSERT_EQ(::unlink(t.Segment(newest).c_str()), 0);
         t.Reboot();
       },
       [](JournalFaultsTest& t) {
         EXPECT_TRUE(t.BrowseAll("Q1").names.empty());
         EXPECT_NE(t.ErrorLog().find("may have held the newest records"), std::string::npos)
             << t.ErrorLog();
         std::vector<mqadmin::SetAsideMessage> aside = t.SetAside();
         EXPECT_GE(aside.size(), static_cast<size_t>(kMessages / 2));
         for (const mqadmin::SetAsideMessage& m : aside)
           EXPECT_TRUE(mqadmin::RestoreSetAside("QM1", m.id).ok());
         JournalFaultsTest::Browsed all = t.BrowseAll("Q1");
         ExpectSubsetInOrder(all, static_cast<int>(aside.size()));
         EXPECT_EQ(all.names.size(), aside.size());
         // Handled once: what was restored stays after another reboot.
         t.Reboot();
         EXPECT_EQ(t.BrowseAll("Q1").names, all.names);
         EXPECT_TRUE(t.SetAside().empty());
       }});
  // One flipped bit in a segment header, oldest or newest: the records
  // are found by their own checksums; nothing is lost.
  for (bool newest : {false, true}) {
    rows.push_back(
        {newest ? "newest_header_bit_flipped" : "oldest_header_bit_flipped",
         [newest](JournalFaultsTest& t) {
           std::vector<int> slots = t.SegmentSlots();
           ASSERT_GE(slots.size(), 3u);
           // The newest segment is the last one rolled into: the
           // highest slot on a journal that never reused one.
           JournalFaultsTest::FlipBit(t.Segment(newest ? slots.back() - 1 : 0), 9, 3);
           t.Reboot();
         },
         [](JournalFaultsTest& t) {
           ExpectSubsetInOrder(t.BrowseAll("Q1"), kMessages);
           EXPECT_NE(t.ErrorLog().find("is damaged; its records were found"), std::string::npos)
               << t.ErrorLog();
         }});
  }
  // One damaged byte in an old body, then a reboot: that message is set
  // aside, every other one is delivered.
  rows.push_back(
      {"old_body_byte_damaged",
       [](JournalFaultsTest& t) {
         off_t at = t.FindInSegment(0, "m0010");
         ASSERT_GT(at, 0);
         JournalFaultsTest::FlipBit(t.Segment(0), at + 100, 0);
         t.Reboot();
       },
       [](JournalFaultsTest& t) {
         JournalFaultsTest::Browsed b = t.BrowseAll("Q1");
         ExpectSubsetInOrder(b, kMessages - 1);
         EXPECT_EQ(std::count(b.names.begin(), b.names.end(), "m0010"), 0);
         EXPECT_NE(t.ErrorLog().find("damaged in its message bodies only"), std::string::npos)
             << t.ErrorLog();
         std::vector<mqadmin::SetAsideMessage> aside = t.SetAside();
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_FALSE(aside[0].intact);
       }});
  // A new segment that does not fit on the disk: the put fails with 2056
  // (no room), no partial segment is left, and once there is room again
  // the queue manager goes on with everything acknowledged.
  rows.push_back(
      {"new_segment_does_not_fit",
       [](JournalFaultsTest& t) {
         // Fill the disk but a little.
         std::string filler = t.data_dir() + "/filler";
         int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         std::string block(4096, 'f');
         off_t size = 0;
         while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
           size += static_cast<off_t>(block.size());
         // Room for a few segments' worth of puts, and for the
         // definitions' writes an open makes.
         ASSERT_EQ(::ftruncate(fd, size > (256 << 10) ? size - (256 << 10) : 0), 0);
         ::close(fd);
       },
       [](JournalFaultsTest& t) {
         t.hconn_ = t.Connect();
         MQHOBJ out = t.OpenOk(t.hconn_, "Q2", MQOO_OUTPUT);
         int acknowledged = 0;
         MQLONG rc = MQRC_NONE;
         for (int i = 0; i < 400 && rc == MQRC_NONE; ++i) {
           MQMD md = MQMD_DEFAULT;
           md.Persistence = MQPER_PERSISTENT;
           rc = t.Put(t.hconn_, out, std::string(kBodyBytes, 'n'), MQPMO_NO_SYNCPOINT, &md);
           if (rc == MQRC_NONE) ++acknowledged;
         }
         EXPECT_EQ(rc, MQRC_Q_SPACE_NOT_AVAILABLE);
         for (int slot : t.SegmentSlots()) {
           struct stat st;
           ASSERT_EQ(::stat(t.Segment(slot).c_str(), &st), 0);
           EXPECT_EQ(st.st_size % 65536, 0) << "a partial segment " << slot;
         }
         MQLONG cc;
         MQCLOSE(t.hconn_, &out, MQCO_NONE, &cc, &rc);
         MQDISC(&t.hconn_, &cc, &rc);
         t.hconn_ = MQHC_UNUSABLE_HCONN;
         ::unlink((t.data_dir() + "/filler").c_str());
         t.Reboot();
         ExpectSubsetInOrder(t.BrowseAll("Q1"), kMessages);
         EXPECT_EQ(static_cast<int>(t.BrowseAll("Q2").names.size()), acknowledged);
       },
       8192});
  // --- a process that cannot reach its files ---------------------------
  // Out of descriptors, or on a read-only file system, a call fails with
  // 2102 and the error log says why; nothing is judged stale or damaged on
  // its account: no index is reset under the live connections, no message
  // is set aside, and with the resource back every message is there.

  // A browsing process limited to N descriptors (setrlimit, by the helper
  // itself after one round with the usual limit), for each N around what a
  // session needs (the definitions, the connection locks, the index, the
  // boot id, then one per segment read), while another connection stays
  // live and browses after each.
  rows.push_back(
      {"few_descriptors",
       [](JournalFaultsTest& t) {
         t.hconn_ = t.Connect();
         t.live_ = t.OpenOk(t.hconn_, "Q1", MQOO_BROWSE);
       },
       [](JournalFaultsTest& t) {
         int failed = 0;
         std::string last;
         for (int n = 10; n <= 18; ++n) {
           SCOPED_TRACE("at most " + std::to_string(n) + " descriptors");
           size_t logged = t.ErrorLog().size();
           last = JournalFaultsTest::RunHelper({"browse", "QM1", "Q1", std::to_string(n)}).out;
           int seen = -1, reason = -1;
           char call[16] = {};
           if (std::sscanf(last.c_str(), "browsed %d reason %d", &seen, &reason) == 2) {
             // The whole queue, or a failure for want of descriptors:
             // never a queue that ends early.
             EXPECT_TRUE(reason == MQRC_RESOURCE_PROBLEM ||
                         (reason == MQRC_NO_MSG_AVAILABLE && seen == kMessages))
                 << last;
           } else if (std::sscanf(last.c_str(), "error %15s %d", call, &reason) == 2) {
             EXPECT_EQ(reason, MQRC_RESOURCE_PROBLEM) << last;
           } else {
             ADD_FAILURE() << "the child said: " << last;
           }
           if (reason == MQRC_RESOURCE_PROBLEM) {
             ++failed;
             std::string added = t.ErrorLog().substr(logged);
             EXPECT_NE(added.find("2102 MQRC_RESOURCE_PROBLEM"), std::string::npos) << added;
             EXPECT_NE(added.find("Too many open files"), std::string::npos) << added;
           }
           // The live connection goes on as if nothing happened.
           std::string body;
           EXPECT_EQ(t.Get(t.hconn_, t.live_, MQGMO_BROWSE_FIRST, &body), MQRC_NONE);
           EXPECT_EQ(body.substr(0, 5), "m0000");
         }
         // The range spans both sides: the first runs were short, the
         // last one had enough.
         EXPECT_GT(failed, 0);
         EXPECT_EQ(last, "browsed 60 reason 2033\n");
         ExpectSubsetInOrder(t.BrowseAll("Q1"), kMessages);
         EXPECT_EQ(t.ErrorLog().find("set aside"), std::string::npos) << t.ErrorLog();
       }});

  // Files on a read-only file system (a read-only bind mount in the
  // child's own mount namespace): the index and the definitions cannot be
  // opened for writing, the journal's segments neither for reading (they
  // are opened read-write) nor for a commit.
  rows.push_back({"read_only_files", [](JournalFaultsTest&) {},
                  [](JournalFaultsTest& t) {
                    struct Case {
                      const char* path;  // in the queue manager's folder
                      std::vector<std::string> args;
                      const char* said;
                    };
                    const Case cases[] = {
                        {"/index", {"browse", "QM1", "Q1"}, "error MQCONN 2102\n"},
                        {"/qm.db", {"browse", "QM1", "Q1"}, "error MQCONN 2102\n"},
                        {"/journal", {"browse", "QM1", "Q1"}, "browsed 0 reason 2102\n"},
                        {"/journal", {"put", "QM1", "Q1", "0"}, "ready\nerror MQCMIT 2102\n"},
                    };
                    for (const Case& c : cases) {
                      SCOPED_TRACE(std::string(c.path) + " " + c.args[0]);
                      size_t logged = t.ErrorLog().size();
                      JournalFaultsTest::ChildRun run = JournalFaultsTest::RunHelper(
                          c.args, {t.Folder() + c.path});
                      if (run.exit_code == JournalFaultsTest::kNoNamespace)
                        GTEST_SKIP() << "no private mount namespace here";
                      EXPECT_EQ(run.out, c.said);
                      std::string added = t.ErrorLog().substr(logged);
                      EXPECT_NE(added.find("Read-only file system"), std::string::npos) << added;
                    }
                    ExpectSubsetInOrder(t.BrowseAll("Q1"), kMessages);
                    EXPECT_EQ(t.BrowseAll("Q1").names.size(), static_cast<size_t>(kMessages));
                    EXPECT_EQ(t.ErrorLog().find("set aside"), std::string::npos) << t.ErrorLog();
                  }});

  return rows;
}

TEST_P(JournalFaultsTest, CostsNoMoreThanItDamaged) {
  GetParam().inject(*this);
  if (HasFatalFailure()) return;
  GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalFaultsTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
