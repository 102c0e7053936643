// mqi_fixture.cpp -- see mqi_fixture.h.
#include "mqi_fixture.h"

#include <cstring>
#include <vector>

// Gives each test its own queue manager and one open connection, and wraps the raw MQI calls so
// that a test can check a single reason code. The base class sets up first and tears down last, so
// the queue manager lives entirely inside its data directory. A failed assertion during setup
// returns before connecting, which leaves hconn_ at its unusable value and makes teardown skip the
// disconnect.
void MqiTest::SetUp() {
  TempDataDirTest::SetUp();
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
  for (const char* queue : {"Q1", "Q2", "Q3"})
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", queue, {}).ok());
  hconn_ = Connect();
}

void MqiTest::TearDown() {
  if (hconn_ != MQHC_UNUSABLE_HCONN) {
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
  }
  TempDataDirTest::TearDown();
}

MQHCONN MqiTest::Connect() {
  MQCHAR48 name = {};
  std::memcpy(name, "QM1", 3);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  // Starting at -1 makes a call that sets neither code fail the checks below.
  MQLONG cc = -1, rc = -1;
  MQCONN(name, &hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  EXPECT_EQ(cc, MQCC_OK);
  return hconn;
}

MQLONG MqiTest::Open(MQHCONN hconn, const std::string& queue, MQLONG options, MQHOBJ* hobj) {
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, sizeof od.ObjectName, queue);
  MQLONG cc = -1, rc = -1;
  MQOPEN(hconn, &od, options, hobj, &cc, &rc);
  // An open must succeed or fail outright; a warning fails the test even though the reason is
  // returned.
  EXPECT_EQ(cc, rc == MQRC_NONE ? MQCC_OK : MQCC_FAILED);
  return rc;
}

MQHOBJ MqiTest::OpenOk(MQHCONN hconn, const std::string& queue, MQLONG options) {
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  EXPECT_EQ(Open(hconn, queue, options, &hobj), MQRC_NONE) << queue;
  return hobj;
}

MQLONG MqiTest::Put(MQHCONN hconn, MQHOBJ hobj, const std::string& body, MQLONG put_options,
                    MQMD* md) {
  MQMD local = MQMD_DEFAULT;
  if (md == nullptr) md = &local;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = put_options;
  MQLONG cc = -1, rc = -1;
  MQPUT(hconn, hobj, md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &rc);
  return rc;
}

MQLONG MqiTest::Get(MQHCONN hconn, MQHOBJ hobj, MQLONG get_options, std::string* body, MQMD* md,
                    MQLONG* comp) {
  // A fresh descriptor matches any message. A caller's md keeps the last MsgId, which MQGET
  // matches by default, so reset it between gets.
  MQMD local = MQMD_DEFAULT;
  if (md == nullptr) md = &local;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = get_options;
  std::vector<char> buffer(65536);
  MQLONG length = 0, cc = -1, rc = -1;
  MQGET(hconn, hobj, md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc,
        &rc);
  if (comp != nullptr) *comp = cc;
  // A truncated message can report its full length, say 70000, so the copy stops at 65536. A
  // failed get empties the body.
  if (body != nullptr)
    body->assign(buffer.data(), cc != MQCC_FAILED ? std::min<size_t>(length, buffer.size()) : 0);
  return rc;
}

int64_t MqiTest::Depth(const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues("QM1", queue, &info);
  EXPECT_TRUE(status.ok()) << status.detail;
  // -1 tells a queue that was not listed from an empty one.
  return info.empty() ? -1 : info[0].depth;
}

std::vector<std::string> ChildHelper(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MQI_CHILD_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
