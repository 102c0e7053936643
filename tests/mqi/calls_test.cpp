// calls_test.cpp -- the eight MQI calls against the real local queue
// manager, one behaviour at a time.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "mqi_fixture.h"

namespace {

// Shared input lets a test hold one queue open for input through several handles and connections
// at once. Exclusive input has a test of its own.
constexpr MQLONG kIn = MQOO_INPUT_SHARED;
constexpr MQLONG kOut = MQOO_OUTPUT;
// A put under syncpoint stays invisible to gets until its connection commits. Most puts here name
// one of these two options, so a reader can tell whether a commit is needed before the message
// counts.
constexpr MQLONG kSync = MQPMO_SYNCPOINT;
constexpr MQLONG kNoSync = MQPMO_NO_SYNCPOINT;

// Changes attributes of `queue` on QM1 through `change`.
template <typename Change>
void Alter(const char* queue, Change change) {
  mqadmin::QueueChanges changes;
  change(changes);
  mqadmin::AdminStatus status = mqadmin::AlterQueue("QM1", queue, changes);
  // A failed ASSERT in a void helper returns from the helper only. The calling test is marked
  // failed but goes on with the queue unaltered, so later failures in it may only be consequences.
  ASSERT_TRUE(status.ok()) << status.detail;
}

TEST_F(MqiTest, PutThenGetRoundTripsBodyAndDescriptor) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  MQMD md = MQMD_DEFAULT;
  std::memcpy(md.Format, MQFMT_STRING, 8);
  // A value that is not the descriptor's default, so finding it again after the get proves that it
  // travelled with the message.
  md.Feedback = MQFB_QUIT;
  // The put's date and time are the clock's, in UTC, to the hundredth:
  // YYYYMMDD and HHMMSSTH lie between what the clock said before and after.
  auto utc_now = [] {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm utc;
    ::gmtime_r(&tv.tv_sec, &utc);
    char text[96];  // room for any int, so that no field can be cut
    // Zero-padded fields of fixed width, from year down to hundredths, make string order the same
    // as time order, which the comparisons below rely on. Dividing microseconds by 10000 gives the
    // hundredths: 987654 becomes 98.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(tv.tv_usec / 10000));
    return std::string(text);
  };
  std::string before = utc_now();
  ASSERT_EQ(Put(hconn_, out, "hello", kNoSync, &md), MQRC_NONE);
  std::string after = utc_now();
  // The put writes back into the caller's descriptor: the all-zero MsgId has been replaced by a
  // generated one, and the put context is filled in as well.
  EXPECT_FALSE(std::all_of(md.MsgId, md.MsgId + 24, [](MQBYTE b) { return b == 0; }));
  EXPECT_EQ(md.PutApplType, MQAT_UNIX);
  std::string stamp = std::string(md.PutDate, 8) + std::string(md.PutTime, 8);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  MQMD got = MQMD_DEFAULT;
  std::string body;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &got), MQRC_NONE);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(std::memcmp(got.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(got.Feedback, MQFB_QUIT);
  EXPECT_EQ(std::memcmp(got.Format, MQFMT_STRING, 8), 0);
  // The put left priority and persistence at their as-queue-default values. The get returns what
  // these resolved to, never the placeholder.
  EXPECT_EQ(got.Priority, 0);
  EXPECT_EQ(got.Persistence, MQPER_NOT_PERSISTENT);
  EXPECT_EQ(got.BackoutCount, 0);
  EXPECT_EQ(std::memcmp(got.PutDate, md.PutDate, 8), 0);
  // The first get was destructive and outside a unit of work, so nothing is left and there is
  // nothing to back out.
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
}

TEST_F(MqiTest, ZeroLengthMessage) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  MQMD md = MQMD_DEFAULT;
  MQPMO pmo = MQPMO_DEFAULT;
  MQLONG cc, rc;
  // With a length of 0 there is no data to read, so a null buffer is valid. The same holds for the
  // get below.
  MQPUT(hconn_, out, &md, &pmo, 0, nullptr, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  MQMD got = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  // Starts at -1 so that a 0 afterwards must have been written by the call.
  MQLONG length = -1;
  MQGET(hconn_, in, &got, &gmo, 0, nullptr, &length, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(length, 0);
}

TEST_F(MqiTest, MessageIdsAreUniqueAndKeptWhenGiven) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // A fresh descriptor for each put is essential. The put writes the generated MsgId back, and a
    // MsgId that is not zero is kept, so a reused descriptor would give all 200 messages the same
    // id.
    MQMD md = MQMD_DEFAULT;
    ASSERT_EQ(Put(hconn_, out, "x", kSync, &md), MQRC_NONE);
    // The ids are binary and may hold zero bytes, so the string is built with an explicit length
    // of 24.
    ids.insert(std::string(reinterpret_cast<char*>(md.MsgId), 24));
  }
  EXPECT_EQ(ids.size(), 200u);
  MQMD md = MQMD_DEFAULT;
  std::memset(md.MsgId, 'M', 24);
  std::memset(md.CorrelId, 'C', 24);
  ASSERT_EQ(Put(hconn_, out, "x", kSync, &md), MQRC_NONE);
  EXPECT_EQ(md.MsgId[0], 'M');
  EXPECT_EQ(md.CorrelId[0], 'C');
  // The descriptor still carries the M and C ids of the put before. The two options make the queue
  // manager replace them although they are not zero.
  ASSERT_EQ(Put(hconn_, out, "x", kSync | MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID, &md), MQRC_NONE);
  EXPECT_NE(std::string(reinterpret_cast<char*>(md.MsgId), 24), std::string(24, 'M'));
  EXPECT_NE(std::string(reinterpret_cast<char*>(md.CorrelId), 24), std::string(24, 'C'));
}

TEST_F(MqiTest, UnitOfWorkAcrossTwoQueuesCommitsAndBacksOutTogether) {
  MQHOBJ out1 = OpenOk(hconn_, "Q1", kOut);
  ASSERT_EQ(Put(hconn_, out1, "input", kNoSync), MQRC_NONE);
  MQHOBJ in1 = OpenOk(hconn_, "Q1", kIn);
  MQHOBJ out2 = OpenOk(hconn_, "Q2", kOut);
  MQHOBJ out3 = OpenOk(hconn_, "Q3", kOut);
  MQHCONN other = Connect();
  MQHOBJ other_in2 = OpenOk(other, "Q2", kIn);

  // Back out: the input returns with BackoutCount 1, the outputs vanish.
  std::string body;
  // From here to MQBACK, one get and two puts on three queues form a single unit of work on this
  // connection.
  ASSERT_EQ(Get(hconn_, in1, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  ASSERT_EQ(Put(hconn_, out2, "copy", kSync), MQRC_NONE);
  ASSERT_EQ(Put(hconn_, out3, "copy", kSync), MQRC_NONE);
  // The uncommitted copy on Q2 is hidden from the other connection. The next line shows that the
  // input, already got under syncpoint, cannot be got a second time either, not even by the
  // connection that holds it.
  EXPECT_EQ(Get(other, other_in2, MQGMO_NO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(Get(hconn_, in1, MQGMO_NO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
  MQLONG cc, rc;
  MQBACK(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 1);
  EXPECT_EQ(Depth("Q2"), 0);
  EXPECT_EQ(Depth("Q3"), 0);

  // Commit: the input is gone, both outputs are there for everyone.
  MQMD md = MQMD_DEFAULT;
  // The same work again, this time ending in a commit. The descriptor is taken along to read the
  // count that the backout left on the message.
  ASSERT_EQ(Get(hconn_, in1, MQGMO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(md.BackoutCount, 1);
  ASSERT_EQ(Put(hconn_, out2, "copy", kSync), MQRC_NONE);
  ASSERT_EQ(Put(hconn_, out3, "copy", kSync), MQRC_NONE);
  MQCMIT(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 0);
  EXPECT_EQ(Depth("Q3"), 1);
  // The get through the other connection proves that the committed copy is really deliverable, not
  // merely counted in the depth.
  EXPECT_EQ(Get(other, other_in2, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  EXPECT_EQ(body, "copy");
  MQDISC(&other, &cc, &rc);
  EXPECT_EQ(other, MQHC_UNUSABLE_HCONN);
}

TEST_F(MqiTest, DisconnectCommitsOpenWork) {
  MQHCONN other = Connect();
  MQHOBJ out = OpenOk(other, "Q1", kOut);
  ASSERT_EQ(Put(other, out, "kept", kSync), MQRC_NONE);
  // Depth leaves out the uncommitted put, so the change from 0 to 1 below can only come from the
  // disconnect. A normal MQDISC commits open work, whereas stopping the queue manager backs it
  // out, as QuiesceStopAndStart shows.
  EXPECT_EQ(Depth("Q1"), 0);
  MQLONG cc, rc;
  MQDISC(&other, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(Depth("Q1"), 1);
}

TEST_F(MqiTest, PriorityOrderThenFirstInFirstOut) {
  // A default of 4 places the message put with as-queue-default between the explicit 9s and 1s, so
  // its place in the result shows which priority it was given.
  Alter("Q1", [](auto& c) { c.default_priority = 4; });
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  const std::vector<std::pair<MQLONG, std::string>> puts = {
      {1, "p1a"}, {9, "p9a"}, {MQPRI_PRIORITY_AS_Q_DEF, "p4a"}, {1, "p1b"}, {9, "p9b"}, {0, "p0"}};
  for (const auto& [priority, body] : puts) {
    MQMD md = MQMD_DEFAULT;
    md.Priority = priority;
    ASSERT_EQ(Put(hconn_, out, body, kNoSync, &md), MQRC_NONE);
  }
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  std::vector<std::string> order;
  std::string body;
  MQMD md = MQMD_DEFAULT;
  // Emptying the queue without a wait ends the loop with the first reason that is not MQRC_NONE,
  // normally that no message is available.
  while (Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md) == MQRC_NONE) {
    order.push_back(body);
    if (body == "p4a") {
      EXPECT_EQ(md.Priority, 4);
    }
    // The get fills in the ids of the message it returned, and the next get would match on them.
    // Without this reset the loop would look for the message just removed and stop after "p9a".
    md = MQMD_DEFAULT;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p9a", "p9b", "p4a", "p1a", "p1b", "p0"}));
}

TEST_F(MqiTest, PersistenceAndPriorityAsQueueDefault) {
  Alter("Q1", [](auto& c) {
    c.default_persistence = MQPER_PERSISTENT;
    c.default_priority = 7;
  });
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  // The default descriptor asks for the queue's own persistence and priority, here persistent and
  // 7.
  MQMD as_queue = MQMD_DEFAULT;
  ASSERT_EQ(Put(hconn_, out, "q", kNoSync, &as_queue), MQRC_NONE);
  MQMD explicit_md = MQMD_DEFAULT;
  explicit_md.Persistence = MQPER_NOT_PERSISTENT;
  explicit_md.Priority = 2;
  ASSERT_EQ(Put(hconn_, out, "e", kNoSync, &explicit_md), MQRC_NONE);
  // Defaults changed while the queue is open apply to the next put.
  Alter("Q1", [](auto& c) {
    c.default_persistence = MQPER_NOT_PERSISTENT;
    c.default_priority = 3;
  });
  // Resetting asks for the queue's defaults again and drops the MsgId that the first put wrote
  // back.
  as_queue = MQMD_DEFAULT;
  ASSERT_EQ(Put(hconn_, out, "later", kNoSync, &as_queue), MQRC_NONE);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  // Delivery order, not put order: "later" was put last but its priority 3 goes ahead of the 2 of
  // "e". That "q" keeps 7 and persistence shows that defaults are resolved at the put, so changing
  // them leaves messages already on the queue alone.
  const std::vector<std::tuple<std::string, MQLONG, MQLONG>> expected = {
      {"q", MQPER_PERSISTENT, 7},
      {"later", MQPER_NOT_PERSISTENT, 3},
      {"e", MQPER_NOT_PERSISTENT, 2}};
  for (const auto& [want, persistence, priority] : expected) {
    MQMD got = MQMD_DEFAULT;
    std::string body;
    ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &got), MQRC_NONE);
    EXPECT_EQ(body, want);
    EXPECT_EQ(got.Persistence, persistence) << want;
    EXPECT_EQ(got.Priority, priority) << want;
  }
}

TEST_F(MqiTest, BrowseNeitherSkipsNorRepeatsAndGetByIdTakesTheBrowsedMessage) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  for (const char* body : {"a", "b", "c", "d"})
    ASSERT_EQ(Put(hconn_, out, body, kNoSync), MQRC_NONE);
  // One handle opened for both browse and input, so the destructive get by id below happens on the
  // very handle that owns the browse cursor.
  MQHOBJ browse = OpenOk(hconn_, "Q1", MQOO_BROWSE | kIn);
  std::vector<std::string> seen;
  MQMD md = MQMD_DEFAULT;
  std::string body;
  ASSERT_EQ(Get(hconn_, browse, MQGMO_BROWSE_FIRST, &body, &md), MQRC_NONE);
  seen.push_back(body);
  // A separate descriptor keeps the ids of "b" for the get by id. Reusing the first one would also
  // make this browse match on the ids of "a".
  MQMD second = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, browse, MQGMO_BROWSE_NEXT, &body, &second), MQRC_NONE);
  seen.push_back(body);
  // Get "b" by its ids: exactly that message goes.
  MQMD by_id = MQMD_DEFAULT;
  std::memcpy(by_id.MsgId, second.MsgId, 24);
  std::memcpy(by_id.CorrelId, second.CorrelId, 24);
  ASSERT_EQ(Get(hconn_, browse, MQGMO_NO_SYNCPOINT, &body, &by_id), MQRC_NONE);
  EXPECT_EQ(body, "b");
  // The cursor goes on after the removed message.
  while (true) {
    md = MQMD_DEFAULT;
    if (Get(hconn_, browse, MQGMO_BROWSE_NEXT, &body, &md) != MQRC_NONE) break;
    seen.push_back(body);
  }
  // "b" is listed because it was browsed before it was removed. The destructive get wrote only to
  // the body variable and added nothing here, so a repeated or skipped message would show up in
  // this list.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Depth("Q1"), 3);
  // Browse first starts over.
  md = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, browse, MQGMO_BROWSE_FIRST, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, "a");
}

// A browse goes on from its cursor while the queue changes around it: a
// message put behind it, two got and backed out, the one under it taken
// away, lower priorities after the higher.
TEST_F(MqiTest, BrowseGoesOnFromItsCursorAsTheQueueChanges) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  auto put = [&](const char* body, MQLONG priority) {
    MQMD md = MQMD_DEFAULT;
    md.Priority = priority;
    EXPECT_EQ(Put(hconn_, out, body, kNoSync, &md), MQRC_NONE);
  };
  put("a", 5);
  put("b", 5);
  put("x", 0);
  MQHOBJ browse = OpenOk(hconn_, "Q1", MQOO_BROWSE);
  std::vector<std::string> seen;
  std::string body;
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, browse, MQGMO_BROWSE_FIRST, &body), MQRC_NONE);
  seen.push_back(body);
  put("c", 5);
  MQHCONN other = Connect();
  MQHOBJ in = OpenOk(other, "Q1", kIn);
  // These two gets take "a" and "b", the oldest at the highest priority. "a" is the message under
  // the browse cursor, so the cursor must survive its message going away and coming back.
  ASSERT_EQ(Get(other, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  ASSERT_EQ(Get(other, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
  MQLONG cc, rc;
  MQBACK(other, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  // The two steps must give "b", which was backed out, and then "c", which was put after the
  // browse began. Afterwards the descriptor holds the ids of "c" for the get below.
  for (int i = 0; i < 2; ++i) {
    md = MQMD_DEFAULT;
    ASSERT_EQ(Get(hconn_, browse, MQGMO_BROWSE_NEXT, &body, &md), MQRC_NONE);
    seen.push_back(body);
  }
  // "c", under the cursor, is taken; "y" arrives at a lower priority.
  MQMD by_id = MQMD_DEFAULT;
  // Only the MsgId is set. The CorrelId stays zero, which matches any message.
  std::memcpy(by_id.MsgId, md.MsgId, 24);
  ASSERT_EQ(Get(other, in, MQGMO_NO_SYNCPOINT, &body, &by_id), MQRC_NONE);
  EXPECT_EQ(body, "c");
  put("y", 0);
  while (Get(hconn_, browse, MQGMO_BROWSE_NEXT, &body) == MQRC_NONE) seen.push_back(body);
  // The delivery order was a, b, x at the start. "c" went in ahead of "x" because of its priority
  // 5, and "y" went behind "x" because both have priority 0. Each body appears once, although "a"
  // and "b" were got and returned and "c" was removed under the cursor.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "x", "y"}));
  MQCLOSE(other, &in, MQCO_NONE, &cc, &rc);
  MQDISC(&other, &cc, &rc);
}

TEST_F(MqiTest, MatchingHonoursVersionTwoMatchOptions) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQMD first = MQMD_DEFAULT, second = MQMD_DEFAULT;
  ASSERT_EQ(Put(hconn_, out, "first", kNoSync, &first), MQRC_NONE);
  std::memset(second.CorrelId, 7, 24);
  ASSERT_EQ(Put(hconn_, out, "second", kNoSync, &second), MQRC_NONE);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn | MQOO_BROWSE);
  // Version 2 without matching: the descriptor's MsgId is ignored.
  MQMD md = MQMD_DEFAULT;
  // If this id were matched, the browse would return "second". Getting "first" is what proves that
  // MQMO_NONE switched the matching off.
  std::memcpy(md.MsgId, second.MsgId, 24);
  MQGMO gmo = MQGMO_DEFAULT;
  // MatchOptions is a field of version 2 and is ignored in a version 1 structure, so both lines
  // are needed together.
  gmo.Version = MQGMO_VERSION_2;
  gmo.MatchOptions = MQMO_NONE;
  gmo.Options = MQGMO_BROWSE_FIRST;
  char buffer[16];
  MQLONG length, cc, rc;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(std::string(buffer, length), "first");
  // Version 1 always matches: CorrelId 7s finds the second message only.
  md = MQMD_DEFAULT;
  std::memset(md.CorrelId, 7, 24);
  std::string body;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, "second");
  md = MQMD_DEFAULT;
  std::memset(md.CorrelId, 7, 24);
  // "first" is still on the queue, since it was only browsed, but its CorrelId is zero. No match
  // is reported in the same way as an empty queue.
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NO_MSG_AVAILABLE);
}

// Many messages share one CorrelId on two queues, among others that do
// not: a get by that CorrelId takes them in delivery order (highest
// priority first, oldest first within one), only from its own queue, and
// one in an open unit of work is skipped until it is backed out.
TEST_F(MqiTest, GetByCorrelIdTakesTheSharersInDeliveryOrder) {
  MQHOBJ q1 = OpenOk(hconn_, "Q1", kOut | kIn);
  MQHOBJ q2 = OpenOk(hconn_, "Q2", kOut);
  // One list for each priority from 0 to 9, each in put order.
  std::vector<std::string> expected[10];
  for (int i = 0; i < 60; ++i) {
    MQMD md = MQMD_DEFAULT;
    // Priorities run 0, 3, 6, 9 and round again, while two messages out of three share the
    // CorrelId. For example i = 7 gives priority 9 and a shared id, with body "m107"; i = 3 also
    // gives 9 but has no CorrelId. Of the 60 messages, 40 share the id and 20 do not.
    md.Priority = i % 4 * 3;
    bool shared = i % 3 != 0;
    if (shared) std::memset(md.CorrelId, 9, 24);
    // Appended, not "m" + std::to_string(...): GCC 12 at -O3 warns falsely
    // (-Wrestrict) inside the insert that form compiles to.
    std::string body = "m";
    body += std::to_string(100 + i);
    ASSERT_EQ(Put(hconn_, q1, body, kNoSync, &md), MQRC_NONE);
    if (shared) expected[md.Priority].push_back(body);
    // Each round also puts a message with the same CorrelId on the other queue. A lookup by
    // CorrelId that was not kept apart by queue would return one of these.
    MQMD other = MQMD_DEFAULT;
    std::memset(other.CorrelId, 9, 24);
    ASSERT_EQ(Put(hconn_, q2, "other queue", kNoSync, &other), MQRC_NONE);
  }
  std::vector<std::string> order;
  // Joining the lists from 9 down to 0 gives the expected delivery order. It starts with "m107"
  // and "m111", the first two sharers at priority 9.
  for (int p = 9; p >= 0; --p) order.insert(order.end(), expected[p].begin(), expected[p].end());
  // The first one taken inside a unit of work is invisible, then comes back.
  MQMD md = MQMD_DEFAULT;
  std::memset(md.CorrelId, 9, 24);
  std::string body;
  ASSERT_EQ(Get(hconn_, q1, MQGMO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, order[0]);
  md = MQMD_DEFAULT;
  std::memset(md.CorrelId, 9, 24);
  // The first sharer is held by the open unit of work, so this get passes over it and takes the
  // second one, for good, because it is outside the unit of work.
  ASSERT_EQ(Get(hconn_, q1, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  EXPECT_EQ(body, order[1]);
  MQLONG cc, rc;
  MQBACK(hconn_, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  // The backout returned only the get made under syncpoint. order[1] was removed outside the unit
  // of work and stays gone, so it is taken out of the expectation, while order[0] must come first
  // again.
  order.erase(order.begin() + 1);
  std::vector<std::string> got;
  while (true) {
    md = MQMD_DEFAULT;
    std::memset(md.CorrelId, 9, 24);
    if (Get(hconn_, q1, MQGMO_NO_SYNCPOINT, &body, &md) != MQRC_NONE) break;
    got.push_back(body);
  }
  EXPECT_EQ(got, order);
  EXPECT_EQ(Depth("Q1"), 20);  // the ones without the CorrelId
  EXPECT_EQ(Depth("Q2"), 60);
}

TEST_F(MqiTest, TruncationLeavesTheMessageUnlessAccepted) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  ASSERT_EQ(Put(hconn_, out, "0123456789", kNoSync), MQRC_NONE);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  char buffer[4];
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  MQLONG length = 0, cc, rc;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  EXPECT_EQ(cc, MQCC_WARNING);
  EXPECT_EQ(rc, MQRC_TRUNCATED_MSG_FAILED);
  // The full length is reported although only 4 bytes fit, so a caller can get a buffer of 10 and
  // try again. The message is still on the queue for that.
  EXPECT_EQ(length, 10);
  EXPECT_EQ(Depth("Q1"), 1);
  md = MQMD_DEFAULT;
  // Accepting truncation makes the same short get destructive: the first 4 bytes are returned, the
  // other 6 are lost, and the result is still a warning, not a success.
  gmo.Options = MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_NO_SYNCPOINT;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  EXPECT_EQ(cc, MQCC_WARNING);
  EXPECT_EQ(rc, MQRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(Depth("Q1"), 0);
}

TEST_F(MqiTest, ConversionOfStringMessages) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  // One row is a put with a given format and character set, then a converting get that asks for
  // another. The last fields are what that get must report and return.
  struct Case {
    const char* what;
    const char* format;
    MQLONG put_ccsid;
    std::string body;
    MQLONG get_ccsid;
    MQLONG comp;
    MQLONG reason;
    std::string expected;
    MQLONG expected_ccsid;
  };
  // The byte E9 is e-acute in 819 and becomes C3 A9 in 1208, which is UTF-8. "A" becomes C1 in
  // 1047, an EBCDIC set. In the rows that are not converted, the expected body and character set
  // are those of the put.
  const std::vector<Case> cases = {
      {"819 to 1208", MQFMT_STRING, 819, "\xe9", 1208, MQCC_OK, MQRC_NONE, "\xc3\xa9", 1208},
      {"1208 to queue manager's", MQFMT_STRING, 1208, "\xc3\xa9", MQCCSI_Q_MGR, MQCC_OK, MQRC_NONE,
       "\xc3\xa9", 1208},
      {"1208 to 1047", MQFMT_STRING, 1208, "A", 1047, MQCC_OK, MQRC_NONE, "\xc1", 1047},
      {"none is never converted", MQFMT_NONE, 819, "\xe9", 1208, MQCC_OK, MQRC_NONE, "\xe9", 819},
      {"other format", "MQXYZ   ", 819, "\xe9", 1208, MQCC_WARNING, MQRC_FORMAT_ERROR, "\xe9", 819},
      {"unknown source", MQFMT_STRING, 4242, "abc", 1208, MQCC_WARNING, MQRC_SOURCE_CCSID_ERROR,
       "abc", 4242},
      {"unknown target", MQFMT_STRING, 819, "abc", 4242, MQCC_WARNING, MQRC_TARGET_CCSID_ERROR,
       "abc", 819},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MQMD md = MQMD_DEFAULT;
    // Format is a field of exactly 8 characters with no terminator, so a shorter name must be
    // padded with blanks, as "MQXYZ   " is.
    std::memcpy(md.Format, c.format, 8);
    md.CodedCharSetId = c.put_ccsid;
    ASSERT_EQ(Put(hconn_, out, c.body, kNoSync, &md), MQRC_NONE);
    MQMD got = MQMD_DEFAULT;
    // On input this is the character set asked for; on output it is the one the returned data is
    // really in. After a failed conversion it therefore goes back to the value of the put.
    got.CodedCharSetId = c.get_ccsid;
    std::string body;
    MQLONG comp;
    EXPECT_EQ(Get(hconn_, in, MQGMO_CONVERT | MQGMO_NO_SYNCPOINT, &body, &got, &comp), c.reason);
    EXPECT_EQ(comp, c.comp);
    EXPECT_EQ(body, c.expected);
    EXPECT_EQ(got.CodedCharSetId, c.expected_ccsid);
    // Converted or not, the message was got.
    EXPECT_EQ(Depth("Q1"), 0);
  }
}

TEST_F(MqiTest, ExpiredMessagesAreNeverReturned) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQMD md = MQMD_DEFAULT;
  md.Expiry = 1;  // a tenth of a second
  ASSERT_EQ(Put(hconn_, out, "short-lived", kNoSync, &md), MQRC_NONE);
  md = MQMD_DEFAULT;
  // Expiry counts tenths of a second, so this message lives for a minute while the first is gone
  // after 100 ms, well within the sleep of 250 ms.
  md.Expiry = 600;
  ASSERT_EQ(Put(hconn_, out, "long-lived", kNoSync, &md), MQRC_NONE);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // No get has touched the queue yet, so the expired message is already left out of the depth by
  // itself.
  EXPECT_EQ(Depth("Q1"), 1);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  std::string body;
  MQMD got = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &got), MQRC_NONE);
  EXPECT_EQ(body, "long-lived");
  // The get returns the lifetime that is left, not the original. The lower bound allows for nearly
  // ten seconds between put and get on a slow machine.
  EXPECT_GT(got.Expiry, 500);
  EXPECT_LE(got.Expiry, 600);
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NO_MSG_AVAILABLE);
}

TEST_F(MqiTest, PassAllContextCopiesTheSavedContext) {
  // Setting the context needs permission twice: this option at the open and MQPMO_SET_ALL_CONTEXT
  // at the put.
  MQHOBJ setter = OpenOk(hconn_, "Q1", kOut | MQOO_SET_ALL_CONTEXT);
  MQMD md = MQMD_DEFAULT;
  SetField(md.UserIdentifier, 12, "alice");
  SetField(md.PutApplName, 28, "origin-app");
  SetField(md.PutDate, 8, "20200102");
  SetField(md.PutTime, 8, "03040506");
  md.PutApplType = 42;
  ASSERT_EQ(Put(hconn_, setter, "body", kNoSync | MQPMO_SET_ALL_CONTEXT, &md), MQRC_NONE);

  // Four handles cover both sides of each rule: an input that saves context and one that does not,
  // an output that may pass it and one that may not.
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn | MQOO_SAVE_ALL_CONTEXT);
  MQHOBJ plain_in = OpenOk(hconn_, "Q1", kIn);
  MQHOBJ passer = OpenOk(hconn_, "Q2", kOut | MQOO_PASS_ALL_CONTEXT);
  MQHOBJ plain_out = OpenOk(hconn_, "Q2", kOut);
  // Puts one byte to the first handle with the context saved in the second, and returns only the
  // reason code, so refusals and the success can be compared in the same way.
  auto pass_put = [&](MQHOBJ hobj, MQHOBJ context) {
    MQMD out_md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_PASS_ALL_CONTEXT | MQPMO_NO_SYNCPOINT;
    pmo.Context = context;
    MQLONG cc, rc;
    MQPUT(hconn_, hobj, &out_md, &pmo, 1, const_cast<char*>("x"), &cc, &rc);
    return rc;
  };
  EXPECT_EQ(pass_put(passer, in), MQRC_CONTEXT_NOT_AVAILABLE);  // nothing got yet
  EXPECT_EQ(pass_put(passer, 987654), MQRC_CONTEXT_HANDLE_ERROR);
  // This handle is valid and open, but it was opened without saving context, and that gives the
  // same reason as a handle that does not exist.
  EXPECT_EQ(pass_put(passer, plain_in), MQRC_CONTEXT_HANDLE_ERROR);
  std::string body;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  // By now the context has been saved, so the refusal can only be due to the output handle.
  EXPECT_EQ(pass_put(plain_out, in), MQRC_NOT_OPEN_FOR_PASS_ALL);
  ASSERT_EQ(pass_put(passer, in), MQRC_NONE);

  MQHOBJ in2 = OpenOk(hconn_, "Q2", kIn);
  MQMD got = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, in2, MQGMO_NO_SYNCPOINT, &body, &got), MQRC_NONE);
  // The passing put used a default descriptor, so these values can only have come through the
  // saved context. The date from 2020 shows that the put did not stamp its own.
  EXPECT_EQ(std::string(got.UserIdentifier, 5), "alice");
  EXPECT_EQ(std::string(got.PutApplName, 10), "origin-app");
  EXPECT_EQ(std::string(got.PutDate, 8), "20200102");
  EXPECT_EQ(std::string(got.PutTime, 8), "03040506");
  EXPECT_EQ(got.PutApplType, 42);
}

TEST_F(MqiTest, QueueLimitsAndInhibits) {
  Alter("Q1", [](auto& c) {
    c.max_depth = 2;
    c.max_msg_length = 5;
  });
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  // The length limit is inclusive: 6 bytes are refused and 5 are accepted.
  EXPECT_EQ(Put(hconn_, out, "123456", kNoSync), MQRC_MSG_TOO_BIG_FOR_Q);
  EXPECT_EQ(Put(hconn_, out, "12345", kNoSync), MQRC_NONE);
  EXPECT_EQ(Put(hconn_, out, "u", kSync), MQRC_NONE);
  EXPECT_EQ(Put(hconn_, out, "3", kNoSync), MQRC_Q_FULL);  // uncommitted puts count
  MQLONG cc, rc;
  MQBACK(hconn_, &cc, &rc);
  // The backout removed "u" and freed its place, so this put brings the queue to its maximum depth
  // of 2 again.
  EXPECT_EQ(Put(hconn_, out, "2", kNoSync), MQRC_NONE);

  // Both handles were opened before this change, so the refusals below show that the inhibits are
  // checked at each call and not only at the open.
  Alter("Q1", [](auto& c) {
    c.put_inhibited = true;
    c.get_inhibited = true;
  });
  std::string body;
  EXPECT_EQ(Put(hconn_, out, "x", kNoSync), MQRC_PUT_INHIBITED);
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_GET_INHIBITED);
  Alter("Q1", [](auto& c) {
    c.put_inhibited = false;
    c.get_inhibited = false;
  });
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
  // The refused puts took no room: the place freed by the get is there.
  EXPECT_EQ(Put(hconn_, out, "y", kNoSync), MQRC_NONE);
  // The depth went from 2 to 1 with the get and back to 2 with "y", so there is no room for
  // another.
  EXPECT_EQ(Put(hconn_, out, "z", kNoSync), MQRC_Q_FULL);
}

TEST_F(MqiTest, ExclusiveInputInOneProcess) {
  Alter("Q2", [](auto& c) { c.shareable = false; });
  MQHCONN other = Connect();
  MQHOBJ shared = OpenOk(hconn_, "Q1", kIn);
  MQHOBJ hobj;
  // A shared open on another connection is enough to refuse exclusive input, while a second shared
  // open succeeds. The rule holds between connections of one process too.
  EXPECT_EQ(Open(other, "Q1", MQOO_INPUT_EXCLUSIVE, &hobj), MQRC_OBJECT_IN_USE);
  EXPECT_EQ(Open(other, "Q1", MQOO_INPUT_SHARED, &hobj), MQRC_NONE);
  MQLONG cc, rc;
  MQCLOSE(hconn_, &shared, MQCO_NONE, &cc, &rc);
  EXPECT_EQ(shared, MQHO_UNUSABLE_HOBJ);
  // As-queue-default on a not shareable queue is exclusive.
  OpenOk(hconn_, "Q2", MQOO_INPUT_AS_Q_DEF);
  EXPECT_EQ(Open(other, "Q2", MQOO_INPUT_SHARED, &hobj), MQRC_OBJECT_IN_USE);
  // Exclusive input keeps out other input only. Output and browse may still be opened.
  EXPECT_EQ(Open(other, "Q2", MQOO_OUTPUT | MQOO_BROWSE, &hobj), MQRC_NONE);
  std::vector<mqadmin::QueueInfo> info;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "Q2", &info).ok());
  // Just the exclusive open counts as input: neither the refused open nor the browsing one is
  // included.
  EXPECT_EQ(info[0].open_input, 1);
  EXPECT_EQ(info[0].open_output, 1);
  MQDISC(&other, &cc, &rc);
}

TEST_F(MqiTest, WaitingGetWakesOnAnotherConnectionsCommit) {
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  // The putter makes its own connection, so the one that is waiting is used by a single thread.
  // The pause lets the get start waiting first; should it start late, it would find the message at
  // once and the test would still hold.
  std::thread putter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MQHCONN other = Connect();
    MQHOBJ out = OpenOk(other, "Q1", kOut);
    EXPECT_EQ(Put(other, out, "late", kSync), MQRC_NONE);
    MQLONG cc, rc;
    MQCMIT(other, &cc, &rc);
    MQDISC(&other, &cc, &rc);
  });
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
  gmo.WaitInterval = 30000;
  char buffer[16];
  MQLONG length, cc, rc;
  auto start = std::chrono::steady_clock::now();
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, because a thread object destroyed while still joinable ends the
  // whole process.
  putter.join();
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(std::string(buffer, length), "late");
  // Ten seconds is well below the wait interval of 30, so a get that found the message only when
  // its interval ran out would fail here.
  EXPECT_LT(waited, std::chrono::seconds(10));  // liveness bound, not speed

  // Nothing comes: the wait ends with 2033 after the interval.
  gmo.WaitInterval = 100;
  md = MQMD_DEFAULT;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(cc, MQCC_FAILED);
}

TEST_F(MqiTest, QuiesceStopAndStart) {
  MQHOBJ out = OpenOk(hconn_, "Q1", kOut);
  ASSERT_EQ(Put(hconn_, out, "kept", kNoSync), MQRC_NONE);
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kQuiescing).ok());
  // The rest of the 48 characters is filled with zeros by the initializer.
  MQCHAR48 name = {'Q', 'M', '1'};
  MQHCONN refused;
  MQLONG cc, rc;
  // New connections are refused while quiescing without any option being given. Calls on an
  // existing connection are refused only if they ask for it, as the next checks show.
  MQCONN(name, &refused, &cc, &rc);
  EXPECT_EQ(rc, MQRC_Q_MGR_QUIESCING);
  std::string body;
  EXPECT_EQ(Get(hconn_, in, MQGMO_FAIL_IF_QUIESCING | MQGMO_SYNCPOINT, &body),
            MQRC_Q_MGR_QUIESCING);
  EXPECT_EQ(Put(hconn_, out, "x", MQPMO_FAIL_IF_QUIESCING), MQRC_Q_MGR_QUIESCING);
  MQHOBJ hobj;
  EXPECT_EQ(Open(hconn_, "Q1", kOut | MQOO_FAIL_IF_QUIESCING, &hobj), MQRC_Q_MGR_QUIESCING);
  // Without the option the connection goes on working.
  ASSERT_EQ(Get(hconn_, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);

  ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kStopped).ok());
  MQCONN(name, &refused, &cc, &rc);
  EXPECT_EQ(rc, MQRC_Q_MGR_NOT_AVAILABLE);
  // Every call on a connection that was open at the stop fails this way, including the commit, so
  // the get made under syncpoint above can no longer be committed.
  EXPECT_EQ(Put(hconn_, out, "x", kNoSync), MQRC_CONNECTION_BROKEN);
  MQCMIT(hconn_, &cc, &rc);
  EXPECT_EQ(rc, MQRC_CONNECTION_BROKEN);
  // The stop backed the open get out.
  EXPECT_EQ(Depth("Q1"), 1);

  ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kRunning).ok());
  // A broken connection stays broken after a restart.
  EXPECT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_CONNECTION_BROKEN);
  // The old handle is given up and a new connection takes its place. The object handles belonged
  // to the old connection, so the queue has to be opened again as well.
  MQDISC(&hconn_, &cc, &rc);
  hconn_ = Connect();
  in = OpenOk(hconn_, "Q1", kIn);
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  // The backout done by the stop counts like an MQBACK. The get refused during quiescing never
  // took the message and adds nothing.
  EXPECT_EQ(md.BackoutCount, 1);
}

TEST_F(MqiTest, WaitingGetEndsWhenTheQueueManagerStops) {
  MQHOBJ in = OpenOk(hconn_, "Q1", kIn);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(mqadmin::SetQueueManagerState("QM1", mqadmin::QMgrState::kStopped).ok());
  });
  std::string body;
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_WAIT;
  // With no limit and nobody putting a message, only the stop can end this get. If the stop did
  // not wake it, the test would hang rather than fail.
  gmo.WaitInterval = MQWI_UNLIMITED;
  char buffer[8];
  MQLONG length, cc, rc;
  MQGET(hconn_, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  stopper.join();
  EXPECT_EQ(rc, MQRC_CONNECTION_BROKEN);
}

TEST_F(MqiTest, SeparateConnectionsOnSeveralThreads) {
  constexpr int kThreads = 4, kMessages = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      MQHCONN hconn = Connect();
      MQHOBJ out = OpenOk(hconn, "Q1", MQOO_OUTPUT);
      MQHOBJ in = OpenOk(hconn, "Q2", MQOO_INPUT_SHARED);
      MQHOBJ out2 = OpenOk(hconn, "Q2", MQOO_OUTPUT);
      for (int i = 0; i < kMessages; ++i) {
        // Each round is two units of work: one message is committed to Q2, then one is moved from
        // Q2 to Q1 with its get and put committed together.
        EXPECT_EQ(Put(hconn, out2, "m", MQPMO_SYNCPOINT), MQRC_NONE);
        MQLONG cc, rc;
        MQCMIT(hconn, &cc, &rc);
        EXPECT_EQ(rc, MQRC_NONE);
        std::string body;
        // No wait is needed. Each thread commits its own put before it gets, so there are always
        // at least as many committed messages as threads trying to take one. A thread may get
        // another's message, which does not matter as all bodies are equal.
        EXPECT_EQ(Get(hconn, in, MQGMO_SYNCPOINT, &body), MQRC_NONE);
        EXPECT_EQ(Put(hconn, out, body, MQPMO_SYNCPOINT), MQRC_NONE);
        MQCMIT(hconn, &cc, &rc);
        EXPECT_EQ(rc, MQRC_NONE);
      }
      MQLONG cc, rc;
      MQDISC(&hconn, &cc, &rc);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 50 rounds each leave 200 messages on Q1. A lost or doubled move would change
  // this count or leave something on Q2.
  EXPECT_EQ(Depth("Q1"), kThreads * kMessages);
  EXPECT_EQ(Depth("Q2"), 0);
}

TEST_F(MqiTest, QueueManagerInUseCannotBeDeleted) {
  // The fixture's own connection is what keeps the queue manager in use; once it disconnects, the
  // same delete succeeds.
  EXPECT_EQ(mqadmin::DeleteQueueManager("QM1").reason, MQRC_OBJECT_IN_USE);
  MQLONG cc, rc;
  MQDISC(&hconn_, &cc, &rc);
  EXPECT_TRUE(mqadmin::DeleteQueueManager("QM1").ok());
  MQCHAR48 name = {'Q', 'M', '1'};
  MQCONN(name, &hconn_, &cc, &rc);
  // A deleted queue manager is an unknown name, unlike a stopped one, which is reported as not
  // available.
  EXPECT_EQ(rc, MQRC_Q_MGR_NAME_ERROR);
}

}  // namespace
