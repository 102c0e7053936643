// mqi_standin.h -- a scripted stand-in for the eight MQI calls.
//
// It lets the tests drive the outcomes a real queue manager does not
// produce on demand (a failing commit, back-out, close or disconnect, a
// connect that ends with a warning) and records every call with the
// arguments that matter, so a test can check what the program asked for.
#ifndef KRQ_TESTS_TRANSFER_MQI_STANDIN_H
#define KRQ_TESTS_TRANSFER_MQI_STANDIN_H

#include <string>
#include <vector>

#include "mqi.h"

namespace standin {

// One recorded call.  Fields a call does not have stay at their defaults.
struct Call {
  std::string name;  // "MQCONN", "MQOPEN", ...
  MQHCONN hconn = 0;
  MQHOBJ hobj = 0;          // the handle given (by value or by address)
  MQLONG options = 0;       // open, close, get or put options
  MQLONG waitInterval = 0;  // gets
  MQHOBJ context = 0;       // puts
  MQLONG bufferLength = 0;  // gets and puts
  std::string objectName;   // opens: all 48 bytes of ObjectName
  std::string qmgrName;     // connects: all 48 bytes; opens: ObjectQMgrName
  MQMD msgDesc{};           // gets and puts: the descriptor as passed in
  std::string data;         // puts: the bytes put
};

// The scripted outcome of one call.
struct Reply {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQHOBJ handle = 0;            // connects and opens: the handle returned
  std::string body;             // gets: the message bytes
  MQLONG feedback = MQFB_NONE;  // gets: the descriptor's Feedback
};

// Forgets every recorded call and scripted reply.
void Reset();
// Queues reply for the next unanswered call of that name.  A call with no
// reply queued succeeds, except MQGET, which then reports 2033.
void Script(const std::string& callName, const Reply& reply);
// Every call made since the last Reset, in order.
const std::vector<Call>& Calls();
// The names of those calls, in order, for compact checks.
std::vector<std::string> CallNames();

// Used by the stand-in's calls: records call, takes the next reply queued
// for its name (fallback when none is) and stores its codes.
Reply Answer(Call call, const Reply& fallback, PMQLONG compCode,
             PMQLONG reason);

}  // namespace standin

#endif  // KRQ_TESTS_TRANSFER_MQI_STANDIN_H
