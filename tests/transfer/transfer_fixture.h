// transfer_fixture.h -- a connected krq run over the scripted MQI stand-in,
// shared by the tests of the message path.
#ifndef KRQ_TESTS_TRANSFER_TRANSFER_FIXTURE_H
#define KRQ_TESTS_TRANSFER_TRANSFER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mq/mq.h"
#include "mqi_standin.h"

namespace transfertest {

using Lines = std::vector<std::string>;

constexpr MQHCONN kHcon = 7;
constexpr MQHOBJ kInputHobj = 100;

// Copies text into a 48-character name field, NUL-padded.
void SetName(MQCHAR* field, const char* text);

// Sets a two-character switch field.
void SetSwitch(char* field, char value);

// A message the stand-in hands to the next MQGET.
standin::Reply Message(const std::string& body, MQLONG feedback = MQFB_NONE);

// A call the stand-in fails with `compCode` and `reason`.
standin::Reply Failure(MQLONG compCode, MQLONG reason);

// A connected run of queue manager QM1 with the input queue IN and the
// output queues OUT1 and OUT2 open, destructive mode, PerformLogging N, the
// log (and MQI_DATA) in a fresh folder.
class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the test case afresh, for tables of cases.
  void Restart();

  // Replaces the output queue table with open records for names, handles
  // 201, 202, ...
  void SetOutputQueues(const std::vector<const char*>& names);

  // The log records written so far as "<label> <text>".
  Lines LogLines();

  std::string dir_;
};

}  // namespace transfertest

#endif  // KRQ_TESTS_TRANSFER_TRANSFER_FIXTURE_H
