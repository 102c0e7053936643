// journal_index_damage_test.cpp -- the journal store against a shared index
// that some process scribbled on: every process maps the same index file,
// and a bug, a stray write or a flipped bit in any of them can leave a link,
// a slot number or a count out of range.
//
// One table: each row sets up the same queue manager (20 messages on Q1,
// a free list left by two messages got from Q2, and the fixture's
// connection holding an open unit of work: one put on Q3), damages one word
// of the index while it is current, and then shows the queues, browses Q1
// (by position and by MsgId), puts two messages, commits the open unit of
// work and shows the queues again, each call tried at most twice.  Each
// must finish; the error log must name the damage once; and once the index
// is thrown away and rebuilt from the journal, all 20 messages are there,
// with the puts that succeeded and the open unit of work, committed
// afterwards.  Before the index was checked, each row
// crashed, hung in a walk (the alarm ends it) or tripped the sanitizers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "stores/journal/journal_index.h"
#include "support/store_kind.h"

namespace {

namespace journal = mqi::journal;

constexpr int kMessages = 20;
constexpr uint32_t kFar = 0x3fffffff;  // a word far outside every table

// Where the 20 messages of Q1 are in the index the row damages.
struct Layout {
  uint32_t queue = journal::kNil;  // Q1's queue entry
  uint32_t priority = 0;           // the FIFO they are on
  std::vector<uint32_t> entries;   // in delivery order
};

struct DamageRow {
  const char* name;
  std::function<void(journal::Header*, journal::MsgEntry*, const Layout&)> damage;
  const char* logged;  // what the error log must say
};

class JournalIndexDamageTest : public MqiTest, public ::testing::WithParamInterface<DamageRow> {
 public:
  void SetUp() override {
    SKIP_UNLESS_STORE("journal", "damages the journal store's own index");
    MqiTest::SetUp();
    MQHOBJ q1 = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(Put(hconn_, q1, Name("m", i), 0), MQRC_NONE);
    // The open unit of work's put first: it sets entries aside for the
    // connection's next puts, which the free list the gets leave must
    // come after.
    MQHOBJ q3 = OpenOk(hconn_, "Q3", MQOO_OUTPUT);
    ASSERT_EQ(Put(hconn_, q3, "u0000", MQPMO_SYNCPOINT), MQRC_NONE);
    MQHOBJ q2 = OpenOk(hconn_, "Q2", MQOO_OUTPUT | MQOO_INPUT_SHARED);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Put(hconn_, q2, Name("f", i), 0), MQRC_NONE);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Get(hconn_, q2, MQGMO_NO_SYNCPOINT, nullptr), MQRC_NONE);
    MQLONG cc, rc;
    for (MQHOBJ* hobj : {&q1, &q2, &q3}) MQCLOSE(hconn_, hobj, MQCO_NONE, &cc, &rc);
  }

  static std::string Name(const char* prefix, int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d", prefix, i);
    return name;
  }

  std::string Folder() const { return data_dir() + "/QM1"; }

  // Maps the index as every process does, finds the messages of Q1 and
  // applies the row's damage.
  void Damage(const DamageRow& row) {
    int fd = ::open((Folder() + "/index").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* base = ::mmap(nullptr, journal::kIndexBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    auto* h = static_cast<journal::Header*>(base);
    auto* e = reinterpret_cast<journal::MsgEntry*>(static_cast<char*>(base) +
                                                   journal::kHeaderBytes);
    Layout layout;
    for (uint32_t qi = 0; qi < journal::kMaxQueues; ++qi)
      if (h->queues[qi].qid != 0 && h->queues[qi].committed == kMessages) layout.queue = qi;
    ASSERT_NE(layout.queue, journal::kNil);
    const journal::QueueEntry& q = h->queues[layout.queue];
    for (uint32_t p = 0; p < journal::kPriorities; ++p)
      if (q.head[p] != journal::kNil) layout.priority = p;
    for (uint32_t i = q.head[layout.priority]; i != journal::kNil && layout.entries.size() < 100;
         i = e[i].next)
      layout.entries.push_back(i);
    ASSERT_EQ(layout.entries.size(), static_cast<size_t>(kMessages));
    ASSERT_NE(h->free_head, journal::kNil) << "the gets from Q2 leave a free list";
    row.damage(h, e, layout);
    ::munmap(base, journal::kIndexBytes);
  }

  // Runs `call` (a reason) and, when it failed with 2195 (the index was
  // found damaged), once more: the second runs on the rebuilt index.
  static MQLONG Twice(const std::function<MQLONG()>& call) {
    MQLONG rc = call();
    return rc == MQRC_UNEXPECTED_ERROR ? call() : rc;
  }

  // What a fresh connection browses on `queue` (each call tried twice);
  // with `by_id`, also a browse of the message whose MsgId it saw first.
  std::vector<std::string> Browse(const char* queue, bool by_id, MQLONG* reason) {
    std::vector<std::string> names;
    MQHCONN hconn = Connect();
    MQHOBJ hobj = OpenOk(hconn, queue, MQOO_BROWSE);
    MQLONG options = MQGMO_BROWSE_FIRST;
    MQBYTE24 first_id = {};
    while (true) {
      std::string body;
      MQMD md = MQMD_DEFAULT;
      MQLONG rc = Twice([&] {
        md = MQMD_DEFAULT;
        return Get(hconn, hobj, options | MQGMO_NO_SYNCPOINT, &body, &md);
      });
      *reason = rc;
      if (rc != MQRC_NONE) break;
      if (names.empty()) std::memcpy(first_id, md.MsgId, sizeof first_id);
      names.push_back(body);
      options = MQGMO_BROWSE_NEXT;
    }
    if (by_id && !names.empty()) {
      std::string body;
      MQLONG rc = Twice([&] {
        MQMD md = MQMD_DEFAULT;
        std::memcpy(md.MsgId, first_id, sizeof md.MsgId);
        return Get(hconn, hobj, MQGMO_BROWSE_FIRST | MQGMO_NO_SYNCPOINT, &body, &md);
      });
      EXPECT_EQ(rc, MQRC_NONE) << "browse by MsgId";
      EXPECT_EQ(body, names.front()) << "browse by MsgId";
    }
    MQLONG cc, rc;
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
    MQDISC(&hconn, &cc, &rc);
    return names;
  }
};

std::vector<std::string> Numbered(const char* prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(JournalIndexDamageTest::Name(prefix, i));
  return names;
}

std::vector<DamageRow> Rows() {
  using journal::Header;
  using journal::MsgEntry;
  return {
      {"queue_head_out_of_range",
       [](Header* h, MsgEntry*, const Layout& l) { h->queues[l.queue].head[l.priority] = kFar; },
       "head 1073741823 is out of range"},
      {"fifo_cycle",
       [](Header*, MsgEntry* e, const Layout& l) { e[l.entries.back()].next = l.entries[3]; },
       "does not link back"},
      {"entry_segment_out_of_range",
       [](Header*, MsgEntry* e, const Layout& l) { e[l.entries.front()].segment = 5000; },
       "names segment slot 5000"},
      {"tail_slot_out_of_range", [](Header* h, MsgEntry*, const Layout&) { h->tail_slot = 5000; },
       "tail segment slot 5000"},
      {"free_list_loop",
       [](Header* h, MsgEntry* e, const Layout&) { e[h->free_head].next = h->free_head; },
       "free list leads to entry"},
      {"id_bucket_out_of_range",
       [](Header* h, MsgEntry* e, const Layout& l) {
         const MsgEntry& first = e[l.entries.front()];
         h->msgid_buckets[journal::IdBucket(l.queue, first.msg_id)] = kFar;
       },
       "MsgId bucket"},
      // The fixture's connection, idle, looks as if it were writing a
      // record: every commit after it would wait for it, each until the
      // lock timeout, for as long as the connection lives.
      {"reservation_never_made",
       [](Header* h, MsgEntry*, const Layout&) {
         for (journal::Slot& slot : h->slots)
           if (slot.token != 0) slot.pend_state = journal::kPendFailed;
       },
       "as being written, which cannot be"},
      // The same, the reservation naming bytes that hold committed
      // records: no filler may be written over them.
      {"reservation_over_committed_records",
       [](Header* h, MsgEntry* e, const Layout& l) {
         const MsgEntry& m = e[l.entries[5]];
         for (journal::Slot& slot : h->slots) {
           if (slot.token == 0) continue;
           slot.pend_state = journal::kPendFailed;
           slot.pend_seq = 3;
           slot.pend_segment = m.segment;
           slot.pend_start = (m.md_lsn & ~uint64_t{7}) - 64;
           slot.pend_end = slot.pend_start + 512;
         }
       },
       "as being written, which cannot be"},
  };
}

TEST_P(JournalIndexDamageTest, IsFoundAndRebuiltWithNothingLost) {
  Damage(GetParam());
  if (HasFatalFailure()) return;
  // A walk that loops holds the index mutex: the alarm ends the test then.
  ::alarm(60);

  std::vector<mqadmin::QueueInfo> info;
  MQLONG shown = Twice([&] {
    info.clear();
    return mqadmin::ShowQueues("QM1", "Q1", &info).reason;
  });
  EXPECT_EQ(shown, MQRC_NONE);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].depth, kMessages);

  MQLONG reason = MQRC_NONE;
  EXPECT_EQ(Browse("Q1", true, &reason), Numbered("m", kMessages));
  EXPECT_EQ(reason, MQRC_NO_MSG_AVAILABLE);

  std::vector<std::string> put;
  {
    MQHCONN hconn = Connect();
    MQHOBJ hobj = OpenOk(hconn, "Q2", MQOO_OUTPUT);
    for (int i = 0; i < 2; ++i) {
      std::string name = Name("x", i);
      MQLONG rc = Twice([&] { return Put(hconn, hobj, name, MQPMO_NO_SYNCPOINT); });
      EXPECT_EQ(rc, MQRC_NONE) << name;
      if (rc == MQRC_NONE) put.push_back(name);
    }
    MQLONG cc, rc;
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
    MQDISC(&hconn, &cc, &rc);
  }

  // The fixture's connection lived through the rebuild with its open work.
  MQLONG committed = Twice([&] {
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    return rc;
  });
  EXPECT_EQ(committed, MQRC_NONE);
  // And the live index, after all that, shows what is there.
  shown = Twice([&] {
    info.clear();
    return mqadmin::ShowQueues("QM1", "", &info).reason;
  });
  EXPECT_EQ(shown, MQRC_NONE);
  std::map<std::string, int64_t> depths;
  for (const mqadmin::QueueInfo& queue : info) depths[queue.name] = queue.depth;
  EXPECT_EQ(depths, (std::map<std::string, int64_t>{
                        {"Q1", kMessages}, {"Q2", static_cast<int64_t>(put.size())}, {"Q3", 1}}));
  ::alarm(0);

  std::string log = ErrorLog();
  EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
  size_t lines = 0;
  for (size_t at = log.find("rebuilding it from the journal"); at != std::string::npos;
       at = log.find("rebuilding it from the journal", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;

  // Thrown away and rebuilt from the journal: nothing was lost.
  MQLONG cc, rc;
  MQDISC(&hconn_, &cc, &rc);
  hconn_ = MQHC_UNUSABLE_HCONN;
  ::unlink((Folder() + "/index").c_str());
  EXPECT_EQ(Browse("Q1", false, &reason), Numbered("m", kMessages));
  EXPECT_EQ(Browse("Q2", false, &reason), put);
  EXPECT_EQ(Browse("Q3", false, &reason), std::vector<std::string>{"u0000"});
}

INSTANTIATE_TEST_SUITE_P(Damages, JournalIndexDamageTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
