// reason_names_test.cpp -- the names MQReasonName gives reason codes.
#include <gtest/gtest.h>

#include "mqi.h"

namespace {

TEST(ReasonNamesTest, KnownCodesHaveTheirNamesAndOthersNone) {
  EXPECT_STREQ(MQReasonName(MQRC_UNKNOWN_OBJECT_NAME), "MQRC_UNKNOWN_OBJECT_NAME");
  EXPECT_STREQ(MQReasonName(MQRC_NONE), "MQRC_NONE");
  EXPECT_STREQ(MQReasonName(MQRC_Q_MGR_QUIESCING), "MQRC_Q_MGR_QUIESCING");
  // A code without a name gives a null pointer, not an empty string, so callers must test the
  // result before printing it.
  EXPECT_EQ(MQReasonName(12345), nullptr);
}

}  // namespace
