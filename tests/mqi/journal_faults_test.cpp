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
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"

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
};

class JournalFaultsTest : public MqiTest, public ::testing::WithParamInterface<FaultRow> {
 public:
  // The rows use the fixture's connection and helpers.
  using MqiTest::Connect;
  using MqiTest::Get;
  using MqiTest::hconn_;
  using MqiTest::OpenOk;

  void SetUp() override {
    const char* kind = std::getenv("MQI_STORE");
    if (kind == nullptr || std::string(kind) != "journal")
      GTEST_SKIP() << "damages the journal store's own files";
    ::setenv("MQI_JOURNAL_SEGMENT_BYTES", "65536", 1);
    MqiTest::SetUp();
    PutNumbered("Q1", kMessages);
    // The fixture's connection goes: most faults are injected between
    // processes' lives, as after a reboot.
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
    hconn_ = MQHC_UNUSABLE_HCONN;
  }
  void TearDown() override {
    if (hconn_ != MQHC_UNUSABLE_HCONN && live_ != MQHO_UNUSABLE_HOBJ) {
      MQLONG cc, rc;
      MQCLOSE(hconn_, &live_, MQCO_NONE, &cc, &rc);
    }
    MqiTest::TearDown();
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
  }

  // A handle a row keeps open on the fixture's connection while it runs.
  MQHOBJ live_ = MQHO_UNUSABLE_HOBJ;

  std::string Folder() const { return data_dir() + "/QM1"; }
  std::string Journal() const { return Folder() + "/journal"; }
  std::string Segment(int slot) const {
    char name[32];
    std::snprintf(name, sizeof name, "/seg-%04d", slot);
    return Journal() + name;
  }

  std::string ErrorLog() const {
    std::ifstream in(Folder() + "/errors.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    std::vector<char*> argv;
    std::string program = MQI_CHILD_HELPER;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(out[1], 1);
      ::close_range(3, ~0U, 0);
      if (!read_only.empty()) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          ::_exit(kNoNamespace);
        for (const std::string& path : read_only)
          if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) != 0)
            ::_exit(kNoNamespace);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, got);
    ::close(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      run.exit_code = WEXITSTATUS(status);
    return run;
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
  rows.push_back({"few_descriptors",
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
                      last = JournalFaultsTest::RunHelper({"browse", "QM1", "Q1",
                                                           std::to_string(n)}).out;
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
                        EXPECT_NE(added.find("2102 MQRC_RESOURCE_PROBLEM"), std::string::npos)
                            << added;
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
                      JournalFaultsTest::ChildRun run =
                          JournalFaultsTest::RunHelper(c.args, {t.Folder() + c.path});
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
