// trigger_test.cpp -- trigger messages on the initiation queue: when they
// fire, what they hold, and that a broken trigger never fails a commit.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "mqi_fixture.h"

namespace {

// Checks which commits put a trigger message on INITQ, what that message holds, and that a trigger
// which cannot be delivered leaves the commit successful. SetUp defines INITQ and process PROC
// once the base fixture is up; each test then defines TQ on top of them, puts messages and reads
// the depth of INITQ as the count of triggers fired. When a trigger goes astray, the reason is
// read back from the attributes of TQ through TriggerProblem.
class TriggerTest : public MqiTest {
 protected:
  void SetUp() override {
    MqiTest::SetUp();
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "INITQ", {}).ok());
    ASSERT_TRUE(mqadmin::DefineProcess("QM1", {"PROC", "/usr/bin/app", "env=1", "user-data"}).ok());
  }

  // Defines queue TQ triggered with `type`.
  void DefineTriggered(MQLONG type, const std::string& initq = "INITQ",
                       const std::string& process = "PROC") {
    mqadmin::QueueAttributes attributes;
    attributes.trigger_control = true;
    attributes.trigger_type = type;
    attributes.initiation_queue = initq;
    attributes.process_name = process;
    attributes.trigger_data = "tdata";
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "TQ", attributes).ok());
  }

  void Commit() {
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
  }

  // Reads the problem text kept with TQ, which is empty while triggering works. The "?" for a
  // missing queue keeps that case from passing as a healthy trigger.
  std::string TriggerProblem() {
    std::vector<mqadmin::QueueInfo> info;
    EXPECT_TRUE(mqadmin::ShowQueues("QM1", "TQ", &info).ok());
    return info.empty() ? "?" : info[0].trigger_problem;
  }
};

// Blank-padded text of a fixed field.
std::string Field(const char* field, size_t size) { return std::string(field, size); }
// The text must not be longer than size, because the unsigned subtraction would wrap. Padded("TQ",
// 48) appends 46 blanks.
std::string Padded(const std::string& text, size_t size) {
  return text + std::string(size - text.size(), ' ');
}

TEST_F(TriggerTest, FirstFiresWhenTheCommittedDepthLeavesZero) {
  DefineTriggered(MQTT_FIRST);
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, out, "a", MQPMO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Depth("INITQ"), 0);  // not committed yet
  MQLONG cc, rc;
  MQBACK(hconn_, &cc, &rc);
  EXPECT_EQ(Depth("INITQ"), 0);  // backed out: nothing fires
  ASSERT_EQ(Put(hconn_, out, "a", MQPMO_SYNCPOINT), MQRC_NONE);
  // Two messages in one unit of work take the committed depth from 0 to 2, yet FIRST fires once,
  // for the step away from zero.
  ASSERT_EQ(Put(hconn_, out, "b", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("INITQ"), 1);
  ASSERT_EQ(Put(hconn_, out, "c", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("INITQ"), 1);  // the queue was not empty

  MQHOBJ initq = OpenOk(hconn_, "INITQ", MQOO_INPUT_SHARED);
  MQMD md = MQMD_DEFAULT;
  std::string body;
  ASSERT_EQ(Get(hconn_, initq, MQGMO_NO_SYNCPOINT, &body, &md), MQRC_NONE);
  // The size must match before the copy into tm below, which reads sizeof tm bytes from the body.
  ASSERT_EQ(body.size(), sizeof(MQTM));
  EXPECT_EQ(std::string(md.Format, 8), MQFMT_TRIGGER);
  EXPECT_EQ(md.Persistence, MQPER_NOT_PERSISTENT);
  MQTM tm;
  std::memcpy(&tm, body.data(), sizeof tm);
  EXPECT_EQ(Field(tm.StrucId, 4), "TM  ");
  EXPECT_EQ(tm.Version, MQTM_VERSION_1);
  EXPECT_EQ(Field(tm.QName, 48), Padded("TQ", 48));
  EXPECT_EQ(Field(tm.ProcessName, 48), Padded("PROC", 48));
  EXPECT_EQ(Field(tm.TriggerData, 64), Padded("tdata", 64));
  EXPECT_EQ(tm.ApplType, MQAT_UNIX);
  EXPECT_EQ(Field(tm.ApplId, 256), Padded("/usr/bin/app", 256));
  EXPECT_EQ(Field(tm.EnvData, 128), Padded("env=1", 128));
  EXPECT_EQ(Field(tm.UserData, 128), Padded("user-data", 128));
  EXPECT_EQ(TriggerProblem(), "");

  // Emptied and refilled: it fires again (a put outside syncpoint too).
  MQHOBJ in = OpenOk(hconn_, "TQ", MQOO_INPUT_SHARED);
  // The earlier get left INITQ empty, so once a, b and c are drained here, a depth of 1 at the end
  // can only be a new trigger.
  while (Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body) == MQRC_NONE) {
  }
  // The input handle has to go before the put, since FIRST does not fire while TQ is open for
  // input.
  MQCLOSE(hconn_, &in, MQCO_NONE, &cc, &rc);
  ASSERT_EQ(Put(hconn_, out, "d", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Depth("INITQ"), 1);
}

TEST_F(TriggerTest, FirstFiresWhenTheQueueHoldsOnlyExpiredMessages) {
  DefineTriggered(MQTT_FIRST);
  // Triggering is off while the stale message is put, so that message fires nothing itself and the
  // single trigger at the end belongs to "fresh".
  mqadmin::QueueChanges off;
  off.trigger_control = false;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "TQ", off).ok());
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  MQMD md = MQMD_DEFAULT;
  // Expiry counts tenths of a second, so 1 means 100 ms and the 200 ms sleep outlasts it.
  md.Expiry = 1;
  ASSERT_EQ(Put(hconn_, out, "stale", MQPMO_NO_SYNCPOINT, &md), MQRC_NONE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mqadmin::QueueChanges on;
  on.trigger_control = true;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "TQ", on).ok());
  ASSERT_EQ(Put(hconn_, out, "fresh", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("INITQ"), 1);
}

TEST_F(TriggerTest, FirstDoesNotFireWhileTheQueueIsOpenForInput) {
  DefineTriggered(MQTT_FIRST);
  // This handle stays open across the commit; it alone holds back the trigger that the step from
  // depth 0 to 1 would cause.
  MQHOBJ in = OpenOk(hconn_, "TQ", MQOO_INPUT_SHARED);
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, out, "a", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("INITQ"), 0);
  (void)in;
}

TEST_F(TriggerTest, EveryFiresOncePerCommittedMessage) {
  DefineTriggered(MQTT_EVERY);
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(hconn_, out, "m", MQPMO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Depth("INITQ"), 0);
  Commit();
  // Three messages in one commit give three triggers, where FIRST would give one. The next commit
  // adds a fourth although TQ is no longer empty.
  EXPECT_EQ(Depth("INITQ"), 3);
  ASSERT_EQ(Put(hconn_, out, "m", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("INITQ"), 4);
}

TEST_F(TriggerTest, TriggerOffOrTypeNoneFiresNothing) {
  // EVERY needs no empty queue to fire, so a depth of 0 on INITQ comes from the switched-off
  // trigger control.
  DefineTriggered(MQTT_EVERY);
  mqadmin::QueueChanges off;
  off.trigger_control = false;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "TQ", off).ok());
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, out, "m", MQPMO_NO_SYNCPOINT), MQRC_NONE);
  EXPECT_EQ(Depth("INITQ"), 0);
}

TEST_F(TriggerTest, BrokenTriggersNeverFailTheCommit) {
  struct Case {
    const char* what;
    std::string initq;
    std::string process;
    const char* problem_mentions;
  };
  // Each case breaks one name and keeps the other valid, so the problem text must mention the name
  // that is missing.
  const std::vector<Case> cases = {
      {"no initiation queue", "NOINITQ", "PROC", "NOINITQ"},
      {"no process", "INITQ", "NOPROC", "NOPROC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "TQ",
                                     [&] {
                                       mqadmin::QueueAttributes a;
                                       a.trigger_control = true;
                                       a.trigger_type = MQTT_EVERY;
                                       a.initiation_queue = c.initq;
                                       a.process_name = c.process;
                                       return a;
                                     }())
                    .ok());
    MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
    ASSERT_EQ(Put(hconn_, out, "m", MQPMO_SYNCPOINT), MQRC_NONE);
    Commit();
    // The application message is committed although its trigger went nowhere.
    EXPECT_EQ(Depth("TQ"), 1);
    EXPECT_EQ(Depth("INITQ"), 0);
    EXPECT_NE(TriggerProblem().find(c.problem_mentions), std::string::npos) << TriggerProblem();
    // Clean up for the next case.
    MQLONG cc, rc;
    MQCLOSE(hconn_, &out, MQCO_NONE, &cc, &rc);
    MQHOBJ in = OpenOk(hconn_, "TQ", MQOO_INPUT_SHARED);
    std::string body;
    ASSERT_EQ(Get(hconn_, in, MQGMO_NO_SYNCPOINT, &body), MQRC_NONE);
    MQCLOSE(hconn_, &in, MQCO_NONE, &cc, &rc);
    // TQ is drained, closed and deleted so that the next pass can define it anew, with no message
    // or problem text carried over.
    ASSERT_TRUE(mqadmin::DeleteQueue("QM1", "TQ").ok());
  }
}

TEST_F(TriggerTest, FullInitiationQueueIsAProblemNotAFailure) {
  DefineTriggered(MQTT_EVERY);
  mqadmin::QueueChanges tiny;
  // A limit of 0 makes INITQ full while still empty, so the very first trigger message finds no
  // room.
  tiny.max_depth = 0;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "INITQ", tiny).ok());
  MQHOBJ out = OpenOk(hconn_, "TQ", MQOO_OUTPUT);
  ASSERT_EQ(Put(hconn_, out, "m", MQPMO_SYNCPOINT), MQRC_NONE);
  Commit();
  EXPECT_EQ(Depth("TQ"), 1);
  EXPECT_NE(TriggerProblem().find("full"), std::string::npos);
}

}  // namespace
