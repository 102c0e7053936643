// mqi_session.h -- the MQI calls the benchmarks make, each checked.
#ifndef KRQ_BENCH_MQI_SESSION_H
#define KRQ_BENCH_MQI_SESSION_H

#include <cstdint>
#include <string>

#include "mqi.h"

namespace bench {

// Name of the input queue and of output queue k (1-based) on the bench
// queue manager.
std::string InputQueueName();
std::string OutputQueueName(int k);

// Deletes the queue manager qmgr if it exists, creates it afresh, and
// defines the input queue and `outputs` output queues, all deep enough for
// every benchmark.  False, with a message on standard error, on failure.
bool FreshQueueManager(const std::string& qmgr, int outputs);

// One connection.  Every call prints the failing call and its codes to
// standard error and returns false on a completion code other than OK.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // disconnects when still connected

  bool Connect(const std::string& qmgr);
  bool Open(const std::string& queue, MQLONG options, MQHOBJ* hobj);
  // Puts body with a new message identifier, persistent or not, under
  // syncpoint or not, with the given feedback code.
  bool Put(MQHOBJ hobj, const void* body, MQLONG length, bool persistent, bool syncpoint,
           MQLONG feedback = MQFB_NONE);
  bool Commit();
  bool Disconnect();
  MQHCONN hconn() const { return hconn_; }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  bool connected_ = false;
};

// Puts count messages of size bytes to queue (committed in batches), then,
// when quit, one message with feedback MQFB_QUIT.  False on any failure.
bool Preload(const std::string& qmgr, const std::string& queue, int64_t count, int size,
             bool persistent, bool quit);

// Prints "<what> CC=<cc> RC=<rc>" to standard error.
void PrintFailure(const char* what, MQLONG cc, MQLONG rc);

}  // namespace bench

#endif  // KRQ_BENCH_MQI_SESSION_H
