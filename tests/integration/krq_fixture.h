// krq_fixture.h -- running the real krq against a real local queue manager.
//
// Each test gets a fresh data directory (MQI_DATA) with the queue manager
// QM1 and the queues IN, OUT1, OUT2 and OUT3, and a fresh working folder in
// which krq finds its krq.ini and writes its log and archive.
#ifndef KRQ_TESTS_INTEGRATION_KRQ_FIXTURE_H
#define KRQ_TESTS_INTEGRATION_KRQ_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"

namespace krqtest {

using Lines = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, std::string>>;

// A message to put.  Identifiers are padded with NULs to 24 bytes.
struct Message {
  std::string body;
  MQLONG feedback = MQFB_NONE;
  std::string msgId;
  std::string correlId;
  std::string format = MQFMT_NONE;
};

// A message found on a queue.
struct Found {
  MQMD md;
  std::string body;
};

// The outcome of one krq run.
struct KrqRun {
  std::string out;        // everything krq wrote to standard output
  Lines log;              // log records as "<label> <text>", prefix checked
  double seconds = 0;     // wall time of the run
  double cpuSeconds = 0;  // user and system time of the krq process
  int status = -1;        // exit status, -1 when it did not exit normally
};

// A krq run started in the background (StartKrq), collected by WaitKrq.
struct KrqChild {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  double start = 0;
};

// The context every message put by PutMessages carries.
extern const char kOriginalUser[];
extern const char kOriginalApplName[];

// Copies text into a fixed MQI field of size bytes, NUL-padded.
void SetField(char* field, size_t size, const std::string& text);
// A 24-byte identifier from text, NUL-padded.
std::string Identifier(const std::string& text);
// The message with body and identifiers "MSG-<n>" / "COR-<n>".
Message Numbered(int n);
// A quit message.
Message Quit();

class KrqTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Defines queue on QM1 with attributes.
  void DefineQueue(const std::string& queue,
                   const mqadmin::QueueAttributes& attributes = {});
  // Puts messages to queue outside any unit of work, each with the fixed
  // original context (kOriginalUser, kOriginalApplName, ...).
  void PutMessages(const std::string& queue,
                   const std::vector<Message>& messages);
  // Every message on queue, in the order a get would take them.
  std::vector<Found> Browse(const std::string& queue);
  // The committed depth of queue.
  int64_t Depth(const std::string& queue);

  // Writes krq.ini from the standard settings (QM1, IN, OUT1..OUT3,
  // destructive, PerformLogging N) with changes applied (an empty value
  // removes the key), runs krq -i krq.ini in the working folder, and
  // returns what it wrote.
  KrqRun RunKrq(const Settings& changes = {});
  // The same in two steps: writes krq.ini and starts krq; WaitKrq waits
  // for it to end (killing it after a deadline) and collects the run.
  KrqChild StartKrq(const Settings& changes = {});
  KrqRun WaitKrq(KrqChild child);
  // The log records written so far by a krq that may still be running.
  Lines CurrentLog();

  // Starts hold_queue on queue; returns once it holds the queue open for
  // exclusive input.  ReleaseQueue ends it.
  void HoldQueue(const std::string& queue);
  void ReleaseQueue();

  // Starts hold_write_lock on QM1's SQLite database; returns once it holds
  // the write lock, so every write of the store waits out its busy timeout
  // and fails with 2102.  ReleaseWriteLock ends it.
  void HoldWriteLock();
  void ReleaseWriteLock();

  // The bytes of a file in the working folder ("" when it does not exist).
  std::string ReadFile(const std::string& name);

  std::string dir_;      // everything of this test lives here
  std::string workDir_;  // krq's working folder
  pid_t holder_ = -1;
  int holderInput_ = -1;
  pid_t lockHolder_ = -1;
  int lockHolderInput_ = -1;
};

// The records from the first MQI record (the connect) on: what the
// transfer side writes, without the banner and the parameter report.
Lines FromConnect(const Lines& log);
// The two statistics lines for read and written.
Lines Statistics(int read, int written);

}  // namespace krqtest

#endif  // KRQ_TESTS_INTEGRATION_KRQ_FIXTURE_H
