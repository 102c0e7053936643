// reliability_support.h -- queues, messages and processes for the
// reliability tests: numbered messages with distinct identifiers and
// bodies, checked reads of whole queues, and child processes that can be
// killed at any moment.
#ifndef KRQ_TESTS_RELIABILITY_SUPPORT_H
#define KRQ_TESTS_RELIABILITY_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mqi.h"
#include "support/files.h"

namespace reliability {

// One message as the test knows it: its 24-byte MsgId and its body.
struct Message {
  std::string msg_id;
  std::string body;
  bool operator==(const Message& other) const = default;
};

// Message number n: MsgId "REL-<n>" NUL-padded to 24 bytes, and a body that
// differs from every other in content and length (between 40 and about
// 1,000 bytes, every byte value present somewhere in the set).
Message Numbered(int n);
std::vector<Message> NumberedRange(int first, int count);

// A fresh folder removed with everything in it on destruction; MQI_DATA
// points at <folder>/mqi for the life of the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates queue manager qmgr with the queues named, each deep enough for
// the tests.  Returns an empty text on success, else what failed.
std::string CreateQueueManager(const std::string& qmgr, const std::vector<std::string>& queues);

// Puts messages to queue, persistent, keeping their MsgIds, committing
// after every `batch` messages and after the last.  Returns an empty text
// on success, else the failing call and its codes.  *committed (when
// given) counts the messages whose MQCMIT returned OK, so a caller knows
// which were acknowledged when a later call fails.
std::string PutInBatches(const std::string& qmgr, const std::string& queue,
                         const std::vector<Message>& messages, int batch, int* committed = nullptr);

// Every committed message of queue, in delivery order, by browsing.
// *error is set (and the list is partial) when a call fails.
std::vector<Message> BrowseAll(const std::string& qmgr, const std::string& queue,
                               std::string* error);

// Committed depth and messages inside open units of work, or -1 each when
// the queue cannot be shown.
std::pair<int64_t, int64_t> DepthAndUncommitted(const std::string& qmgr, const std::string& queue);

// Writes lines "key=value" into <dir>/krq.ini.  False when it cannot.
bool WriteIni(const std::string& dir,
              const std::vector<std::pair<std::string, std::string>>& settings);

// Starts argv[0] with argv in dir, standard output and error appended to
// <dir>/<log_name>.  Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& log_name);

// Waits up to timeout_ms for pid to end.  Returns its exit status, -1 when
// it ended by a signal, or -2 when it was still running (it is then killed
// and reaped, so no child outlives a test).
int WaitFor(pid_t pid, int timeout_ms);

// Sends SIGKILL to pid and reaps it.
void KillAndReap(pid_t pid);

// Sleeps ms milliseconds.
void SleepMs(int ms);

// The whole content of a file, or an empty text.
using testsupport::ReadFile;

}  // namespace reliability

#endif  // KRQ_TESTS_RELIABILITY_SUPPORT_H
