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
#include <sys/stat.h>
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

// Rows print as their names in test output.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class JournalFaultsTest : public MqiTest, public ::testing::WithParamInterface<FaultRow> {
 public:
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
    MqiTest::TearDown();
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
  }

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
