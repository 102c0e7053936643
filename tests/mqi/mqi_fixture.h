// mqi_fixture.h -- a queue manager with a few queues in a fresh data
// directory, and small helpers over the raw MQI calls.
#ifndef TESTS_MQI_MQI_FIXTURE_H
#define TESTS_MQI_MQI_FIXTURE_H

#include <string>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "temp_data_dir.h"

// Queue manager "QM1" (the default) with queues Q1, Q2 and Q3.
class MqiTest : public TempDataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects to "QM1"; fails the test on error.
  MQHCONN Connect();
  // Opens `queue` with `options`; returns the reason (0 on success).
  MQLONG Open(MQHCONN hconn, const std::string& queue, MQLONG options, MQHOBJ* hobj);
  // Opens or fails the test.
  MQHOBJ OpenOk(MQHCONN hconn, const std::string& queue, MQLONG options);
  // Puts `body` with the put options; returns the reason.
  MQLONG Put(MQHCONN hconn, MQHOBJ hobj, const std::string& body, MQLONG put_options,
             MQMD* md = nullptr);
  // Gets into a 64 KiB buffer; returns the reason and sets `*body`.
  MQLONG Get(MQHCONN hconn, MQHOBJ hobj, MQLONG get_options, std::string* body, MQMD* md = nullptr,
             MQLONG* comp = nullptr);
  // The committed depth of `queue` as the admin interface shows it.
  int64_t Depth(const std::string& queue);

  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;  // connected by SetUp
};

// The command line that runs mqi_child_helper with `args`.
std::vector<std::string> ChildHelper(const std::vector<std::string>& args);

#endif  // TESTS_MQI_MQI_FIXTURE_H
