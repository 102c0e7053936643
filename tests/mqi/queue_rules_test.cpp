// queue_rules_test.cpp -- the decisions every store takes from core/: when
// a triggered queue calls for trigger messages and what problem it records,
// what a trigger message says, and the put checks.  No store is involved:
// each case is the facts a store would have gathered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/names.h"
#include "core/queue_rules.h"
#include "core/trigger.h"

namespace {

using mqi::TriggerFacts;
using mqi::TriggerOutcome;
using mqi::TriggerSettings;

// Every case starts from these settings and changes only control or type. The names here reappear
// in expected results, such as 'INIT.Q' and 'PROC' in the problem texts, so a change here must be
// made there too.
TriggerSettings Settings(MQLONG type) {
  TriggerSettings s;
  s.queue_name = "APP.Q";
  s.control = true;
  s.type = type;
  s.initiation_queue = "INIT.Q";
  s.process_name = "PROC";
  s.trigger_data = "data";
  return s;
}

// Facts under which every trigger fires: an empty queue nobody reads, an
// initiation queue with room, an existing process.
TriggerFacts Sound(int64_t new_messages) {
  // Only the facts that must hold are set. The obstacles (held messages, an open for input,
  // put-inhibition, unread errors) stay at their defaults, and the cases expecting a trigger
  // depend on those defaults meaning "no obstacle".
  TriggerFacts f;
  f.new_messages = new_messages;
  f.initq_exists = true;
  f.initq_room = 100;
  f.process_exists = true;
  return f;
}

// The expected outcome has three parts because due and count can differ: a trigger may be due and
// still send nothing, in which case due is true, count is 0 and problem says why.
struct TriggerCase {
  const char* name;
  TriggerSettings settings;
  TriggerFacts facts;
  bool due;
  int64_t count;
  std::string problem;
};

std::vector<TriggerCase> TriggerCases() {
  std::vector<TriggerCase> cases;
  // Facts are taken by value, so a case can go on changing f afterwards without touching the rows
  // already added. Control defaults to true, and only the first case turns it off.
  auto add = [&](const char* name, MQLONG type, TriggerFacts facts, bool due, int64_t count,
                 std::string problem, bool control = true) {
    TriggerSettings s = Settings(type);
    s.control = control;
    cases.push_back({name, s, facts, due, count, std::move(problem)});
  };
  TriggerFacts f;

  // These three cases each fail the condition itself, so they expect no problem text: a trigger
  // that is not due is not a fault to record.
  add("control off", MQTT_EVERY, Sound(3), false, 0, "", false);
  add("type none", MQTT_NONE, Sound(3), false, 0, "");
  add("nothing new", MQTT_EVERY, Sound(0), false, 0, "");
  // Three new messages give three trigger messages for EVERY, while five give just one for FIRST.
  add("every: one per new message", MQTT_EVERY, Sound(3), true, 3, "");
  add("first: one however many arrive", MQTT_FIRST, Sound(5), true, 1, "");
  f = Sound(1);
  f.had_messages = true;
  add("first: the queue held messages", MQTT_FIRST, f, false, 0, "");
  add("every: held messages do not matter", MQTT_EVERY, f, true, 1, "");
  // Starting again from Sound clears had_messages, so an open for input is the sole reason FIRST
  // is not due here.
  f = Sound(1);
  f.open_for_input = true;
  add("first: the queue is open for input", MQTT_FIRST, f, false, 0, "");
  add("every: an open for input does not matter", MQTT_EVERY, f, true, 1, "");
  // Facts the condition does not look at never make it due.
  f = TriggerFacts{};
  // These facts start from defaults instead of Sound, so neither the initiation queue nor the
  // process is marked as existing. The expected problem is still empty, because had_messages
  // already rules FIRST out.
  f.new_messages = 1;
  f.had_messages = true;
  add("first not due: nothing else is looked at", MQTT_FIRST, f, false, 0, "");

  f = Sound(1);
  // The text in initq_unread is the cause of the failed read, and it is appended to the recorded
  // problem. From here on the trigger is due but blocked, hence due is true with a count of 0.
  f.initq_unread = "server gone";
  add("initiation queue not read", MQTT_EVERY, f, true, 0,
      "initiation queue not read: server gone");
  f = Sound(1);
  f.initq_exists = false;
  add("no initiation queue", MQTT_EVERY, f, true, 0, "initiation queue 'INIT.Q' does not exist");
  f = Sound(1);
  f.initq_is_queue = true;
  add("its own initiation queue", MQTT_FIRST, f, true, 0, "the queue is its own initiation queue");
  f = Sound(1);
  f.initq_put_inhibited = true;
  add("initiation queue put-inhibited", MQTT_EVERY, f, true, 0,
      "initiation queue 'INIT.Q' is put-inhibited");
  f = Sound(3);
  // Room is all or nothing: three messages are due and two would fit, yet the count is 0, not 2.
  f.initq_room = 2;
  add("every: room for fewer than due", MQTT_EVERY, f, true, 0,
      "initiation queue 'INIT.Q' is full");
  // f still carries three new messages, so room for 3 is just enough for EVERY, and room for 1 is
  // enough for FIRST, which needs one whatever the arrivals.
  f.initq_room = 3;
  add("every: room for exactly what is due", MQTT_EVERY, f, true, 3, "");
  f.initq_room = 1;
  add("first: room for its one", MQTT_FIRST, f, true, 1, "");
  f.initq_room = 0;
  add("first: no room", MQTT_FIRST, f, true, 0, "initiation queue 'INIT.Q' is full");
  f = Sound(1);
  f.process_unread = "disk error";
  add("process not read", MQTT_EVERY, f, true, 0, "process not read: disk error");
  f = Sound(1);
  f.process_exists = false;
  add("no process", MQTT_EVERY, f, true, 0, "process 'PROC' does not exist");

  // The first problem wins, in the order the administrator mends them.
  f = Sound(1);
  // Three faults are set at once, and only the missing queue may be reported.
  f.initq_exists = false;
  f.initq_put_inhibited = true;
  f.process_exists = false;
  add("missing queue before the process", MQTT_EVERY, f, true, 0,
      "initiation queue 'INIT.Q' does not exist");
  f = Sound(1);
  f.initq_is_queue = true;
  f.initq_put_inhibited = true;
  add("itself before put-inhibited", MQTT_EVERY, f, true, 0,
      "the queue is its own initiation queue");
  f = Sound(1);
  f.initq_put_inhibited = true;
  f.initq_room = 0;
  // The process fault is a third one behind put-inhibited and full, so this row also shows that an
  // unread process does not jump the order.
  f.process_unread = "x";
  add("put-inhibited before full", MQTT_EVERY, f, true, 0,
      "initiation queue 'INIT.Q' is put-inhibited");
  f = Sound(1);
  f.initq_room = 0;
  f.process_exists = false;
  add("full before the process", MQTT_EVERY, f, true, 0, "initiation queue 'INIT.Q' is full");
  return cases;
}

TEST(TriggerRules, Table) {
  for (const TriggerCase& c : TriggerCases()) {
    SCOPED_TRACE(c.name);
    TriggerOutcome outcome = mqi::EvaluateTrigger(c.settings, c.facts);
    EXPECT_EQ(outcome.due, c.due);
    EXPECT_EQ(outcome.count, c.count);
    EXPECT_EQ(outcome.problem, c.problem);
    // What the condition alone says agrees with the whole decision.
    int64_t due = mqi::TriggerDue(c.settings, c.facts);
    EXPECT_EQ(due != 0, c.due);
    // The two counts can be compared only when nothing blocks the trigger. With three due and room
    // for two, TriggerDue is still nonzero while outcome.count is 0.
    if (c.problem.empty()) {
      EXPECT_EQ(due, c.count);
    }
  }
}

// FIRST alone depends on whether the queue held messages or is open for input, as the table's
// cases show; EVERY gives the same answer either way.
TEST(TriggerRules, OnlyFirstWatchesTheQueue) {
  EXPECT_TRUE(mqi::TriggerWatchesQueue(Settings(MQTT_FIRST)));
  EXPECT_FALSE(mqi::TriggerWatchesQueue(Settings(MQTT_EVERY)));
  EXPECT_FALSE(mqi::TriggerWatchesQueue(Settings(MQTT_NONE)));
}

TEST(TriggerRules, MessageNamesQueueProcessAndApplication) {
  TriggerSettings s = Settings(MQTT_FIRST);
  // The fields are given by position: name, application, environment data, user data. No
  // application type is among them, yet the message must carry MQAT_UNIX.
  mqadmin::ProcessDefinition process{"PROC", "/usr/bin/app", "env", "user"};
  MQTM tm = mqi::MakeTriggerMessage(s, process);
  EXPECT_EQ(std::memcmp(tm.StrucId, MQTM_STRUC_ID, sizeof tm.StrucId), 0);
  EXPECT_EQ(mqi::NameFromField(tm.QName, sizeof tm.QName), "APP.Q");
  EXPECT_EQ(mqi::NameFromField(tm.ProcessName, sizeof tm.ProcessName), "PROC");
  EXPECT_EQ(mqi::NameFromField(tm.TriggerData, sizeof tm.TriggerData), "data");
  EXPECT_EQ(tm.ApplType, MQAT_UNIX);
  EXPECT_EQ(mqi::NameFromField(tm.ApplId, sizeof tm.ApplId), "/usr/bin/app");
  EXPECT_EQ(mqi::NameFromField(tm.EnvData, sizeof tm.EnvData), "env");
  EXPECT_EQ(mqi::NameFromField(tm.UserData, sizeof tm.UserData), "user");
  // Fixed fields are blank-padded, never NUL-terminated text.
  EXPECT_EQ(tm.QName[sizeof tm.QName - 1], ' ');
}

TEST(TriggerRules, DescriptorIsANonPersistentTriggerWithItsOwnId) {
  // Both descriptors come from the same argument, so the differing MsgId checked at the end must
  // be made afresh by each call.
  MQMD a = mqi::MakeTriggerDescriptor(1208);
  MQMD b = mqi::MakeTriggerDescriptor(1208);
  EXPECT_EQ(std::memcmp(a.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH), 0);
  EXPECT_EQ(a.Priority, 0);
  EXPECT_EQ(a.Persistence, MQPER_NOT_PERSISTENT);
  EXPECT_EQ(a.CodedCharSetId, 1208);
  EXPECT_NE(std::memcmp(a.MsgId, b.MsgId, sizeof a.MsgId), 0);
}

struct PutCase {
  const char* name;
  // In order: put-inhibited, maximum message length, maximum depth, current depth. In the first
  // case, {false, 10, 5, 4} with a 10-byte body fits, since 10 is not over 10 and 4 is below 5.
  mqi::PutLimits limits;
  size_t body;
  MQLONG reason;
  const char* detail;
};

TEST(PutRules, Table) {
  // The last two rows pin the order of the checks: inhibited, then length, then depth. A 2-byte
  // body against {true, 1, 1, 1} breaks all three and must report the first.
  const PutCase cases[] = {
      {"fits", {false, 10, 5, 4}, 10, MQRC_NONE, ""},
      {"empty body on a zero-length queue", {false, 0, 1, 0}, 0, MQRC_NONE, ""},
      {"put-inhibited", {true, 10, 5, 0}, 1, MQRC_PUT_INHIBITED, "queue is put-inhibited"},
      {"one byte too long",
       {false, 10, 5, 0},
       11,
       MQRC_MSG_TOO_BIG_FOR_Q,
       "message longer than the queue's maximum"},
      {"full", {false, 10, 5, 5}, 1, MQRC_Q_FULL, "queue is full"},
      {"zero max depth", {false, 10, 0, 0}, 1, MQRC_Q_FULL, "queue is full"},
      {"inhibited before too long and full",
       {true, 1, 1, 1},
       2,
       MQRC_PUT_INHIBITED,
       "queue is put-inhibited"},
      {"too long before full",
       {false, 1, 1, 1},
       2,
       MQRC_MSG_TOO_BIG_FOR_Q,
       "message longer than the queue's maximum"},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    mqi::Status status = mqi::CheckPut(c.limits, c.body);
    EXPECT_EQ(status.reason, c.reason);
    if (c.reason != MQRC_NONE) {
      EXPECT_EQ(status.detail, c.detail);
    }
  }
  EXPECT_TRUE(mqi::CheckGet(false).ok());
  EXPECT_EQ(mqi::CheckGet(true).reason, MQRC_GET_INHIBITED);
  EXPECT_EQ(mqi::CheckGet(true).detail, "queue is get-inhibited");
}

TEST(PutRules, DefaultsReplaceOnlyAsQueue) {
  MQMD md = MQMD_DEFAULT;
  md.Priority = MQPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = MQPER_PERSISTENCE_AS_Q_DEF;
  mqi::PutDefaults d = mqi::ResolvePutDefaults(md, 7, MQPER_PERSISTENT);
  EXPECT_EQ(d.priority, 7);
  EXPECT_EQ(d.persistence, MQPER_PERSISTENT);
  // Zero is a real priority, not a sign of "unset", so the queue's default of 7 must not replace
  // it.
  md.Priority = 0;
  md.Persistence = MQPER_NOT_PERSISTENT;
  d = mqi::ResolvePutDefaults(md, 7, MQPER_PERSISTENT);
  EXPECT_EQ(d.priority, 0);
  EXPECT_EQ(d.persistence, MQPER_NOT_PERSISTENT);
}

TEST(OpenRules, InputModes) {
  using mqi::InputMode;
  // The flag is the queue's own default, true for shared, and it matters only for kAsQueueDefault:
  // an explicit kShared below stays shared although the flag is false.
  EXPECT_EQ(mqi::ResolveInputMode(InputMode::kAsQueueDefault, true), InputMode::kShared);
  EXPECT_EQ(mqi::ResolveInputMode(InputMode::kAsQueueDefault, false), InputMode::kExclusive);
  EXPECT_EQ(mqi::ResolveInputMode(InputMode::kShared, false), InputMode::kShared);
  EXPECT_EQ(mqi::ResolveInputMode(InputMode::kNone, false), InputMode::kNone);
  // Two inputs conflict as soon as either is exclusive, in both argument orders; an open without
  // input does not disturb an exclusive one.
  EXPECT_FALSE(mqi::InputConflicts(InputMode::kShared, InputMode::kShared));
  EXPECT_TRUE(mqi::InputConflicts(InputMode::kShared, InputMode::kExclusive));
  EXPECT_TRUE(mqi::InputConflicts(InputMode::kExclusive, InputMode::kShared));
  EXPECT_TRUE(mqi::InputConflicts(InputMode::kExclusive, InputMode::kExclusive));
  EXPECT_FALSE(mqi::InputConflicts(InputMode::kExclusive, InputMode::kNone));
}

TEST(MessageChecksum, StaysWhatStoresHoldOnDisk) {
  // Pinned: journals, SQLite files and PostgreSQL rows written before keep
  // verifying only while these values hold.
  MQMD md = MQMD_DEFAULT;
  EXPECT_EQ(mqi::MessageChecksum(md, nullptr, 0), 1797086960u);
  EXPECT_EQ(mqi::MessageChecksum(md, "hello", 5), 2110289016u);
  // Unaligned descriptor bytes give the same value.
  alignas(8) unsigned char bytes[sizeof(MQMD) + 1];
  // The array is 8-aligned, so bytes + 1 is sure to be misaligned. The copy is passed as const
  // void* because using it through an MQMD reference at that address would be undefined behaviour.
  std::memcpy(bytes + 1, &md, sizeof md);
  EXPECT_EQ(mqi::MessageChecksum(static_cast<const void*>(bytes + 1), "hello", 5), 2110289016u);
}

}  // namespace
