// reliability_support.cpp -- see reliability_support.h.
#include "reliability_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mqi_admin.h"
#include "support/temp_dir.h"

namespace reliability {

namespace {

constexpr MQLONG kQueueDepth = 100000;
// Numbered bodies stop at 999 bytes, so they fit; a longer message would make MQGET return a code
// other than MQCC_OK and end BrowseAll with an error.
constexpr MQLONG kBufferSize = 65536;

// Copies text into a fixed MQI field, NUL-padded.
void SetField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  // Text as long as the field fills it with no closing NUL, and longer text is cut.
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// "<call> CC=<cc> RC=<rc>".
std::string Failure(const std::string& call, MQLONG cc, MQLONG rc) {
  return call + " CC=" + std::to_string(cc) + " RC=" + std::to_string(rc);
}

// A connection and one open queue, released on destruction.
class OpenQueue {
 public:
  OpenQueue(const std::string& qmgr, const std::string& queue, MQLONG options) {
    MQCHAR48 name;
    SetField(name, sizeof name, qmgr);
    MQLONG cc = 0, rc = 0;
    MQCONN(name, &hconn_, &cc, &rc);
    if (cc != MQCC_OK) {
      error_ = Failure("MQCONN", cc, rc);
      return;
    }
    // Set before MQOPEN, so the destructor still disconnects when only the open fails.
    connected_ = true;
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, sizeof od.ObjectName, queue);
    MQOPEN(hconn_, &od, options, &hobj_, &cc, &rc);
    if (cc != MQCC_OK) error_ = Failure("MQOPEN " + queue, cc, rc);
  }
  ~OpenQueue() {
    MQLONG cc = 0, rc = 0;
    if (connected_) MQDISC(&hconn_, &cc, &rc);
  }
  OpenQueue(const OpenQueue&) = delete;
  OpenQueue& operator=(const OpenQueue&) = delete;

  const std::string& error() const { return error_; }
  MQHCONN hconn() const { return hconn_; }
  MQHOBJ hobj() const { return hobj_; }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
  bool connected_ = false;
  std::string error_;
};

}  // namespace

// The result depends on n alone, so a test can rebuild the expected messages and compare them with
// what it browses.
Message Numbered(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "REL-%06d", n);
  Message message;
  message.msg_id = std::string(id);
  // Padded to full length because PutInBatches copies the whole MsgId field from it and BrowseAll
  // returns the whole field, NULs included.
  message.msg_id.resize(MQ_MSG_ID_LENGTH, '\0');
  message.body = "body " + std::to_string(n) + " ";
  // Lengths run from 40 to 999: n = 1 gives 77, and n = 26 gives 40 + 962 % 960 = 42. They repeat
  // every 960 messages, but the number in the text keeps bodies distinct.
  size_t length = 40 + static_cast<size_t>(n * 37 % 960);
  for (size_t i = message.body.size(); i < length; ++i)
    message.body.push_back(static_cast<char>((n * 131 + i * 7) & 0xff));
  return message;
}

std::vector<Message> NumberedRange(int first, int count) {
  std::vector<Message> messages;
  for (int n = first; n < first + count; ++n) messages.push_back(Numbered(n));
  return messages;
}

ScratchDir::ScratchDir() {
  path_ = testsupport::MakeTempDir("krq-reliability.");
  if (!path_.empty()) {
    // Owner and group only: a data directory others can read is refused.
    ::mkdir((path_ + "/mqi").c_str(), 0770);
    // Child processes started by Spawn inherit this, so they work on the same data directory as
    // the test.
    setenv("MQI_DATA", (path_ + "/mqi").c_str(), 1);
  }
}

ScratchDir::~ScratchDir() {
  unsetenv("MQI_DATA");
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string CreateQueueManager(const std::string& qmgr, const std::vector<std::string>& queues) {
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(qmgr, 1208, true);
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = kQueueDepth;
  // The loop stops at the first failure, leaving that status to be reported; queues defined before
  // it stay.
  for (size_t i = 0; status.ok() && i < queues.size(); ++i)
    status = mqadmin::DefineQueue(qmgr, queues[i], attributes);
  return status.ok() ? "" : std::to_string(status.reason) + " " + status.detail;
}

std::string PutInBatches(const std::string& qmgr, const std::string& queue,
                         const std::vector<Message>& messages, int batch, int* committed) {
  // Cleared first, so the count is valid even when the connection fails.
  if (committed != nullptr) *committed = 0;
  OpenQueue open(qmgr, queue, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING);
  if (!open.error().empty()) return open.error();
  MQLONG cc = 0, rc = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // A fresh descriptor each time, since MQPUT writes its output fields back into it.
    MQMD md = MQMD_DEFAULT;
    std::memcpy(md.MsgId, messages[i].msg_id.data(), sizeof md.MsgId);
    md.Persistence = MQPER_PERSISTENT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
    MQPUT(open.hconn(), open.hobj(), &md, &pmo, static_cast<MQLONG>(messages[i].body.size()),
          const_cast<char*>(messages[i].body.data()), &cc, &rc);
    if (cc != MQCC_OK) return Failure("MQPUT", cc, rc);
    // With 250 messages and a batch of 100, commits follow messages 100, 200 and 250. batch must
    // be at least 1, as it is the divisor here.
    bool batch_end = (i + 1) % static_cast<size_t>(batch) == 0 || i + 1 == messages.size();
    if (batch_end) {
      MQCMIT(open.hconn(), &cc, &rc);
      if (cc != MQCC_OK) return Failure("MQCMIT", cc, rc);
      if (committed != nullptr) *committed = static_cast<int>(i + 1);
    }
  }
  return "";
}

std::vector<Message> BrowseAll(const std::string& qmgr, const std::string& queue,
                               std::string* error) {
  std::vector<Message> found;
  OpenQueue open(qmgr, queue, MQOO_BROWSE);
  *error = open.error();
  if (!error->empty()) return found;
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    // MQGET fills in the identifiers of the message it found and by default matches on those
    // passed in, so a reused descriptor would look for the same message again.
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_BROWSE_NEXT | MQGMO_NO_SYNCPOINT;
    MQLONG length = 0, cc = 0, rc = 0;
    MQGET(open.hconn(), open.hobj(), &md, &gmo, kBufferSize, buffer.data(), &length, &cc, &rc);
    // Tested before cc, because the normal end of the queue also arrives as a failed call.
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (cc != MQCC_OK) {
      *error = Failure("MQGET browse " + queue, cc, rc);
      break;
    }
    found.push_back({std::string(reinterpret_cast<char*>(md.MsgId), sizeof md.MsgId),
                     std::string(buffer.data(), static_cast<size_t>(length))});
  }
  return found;
}

std::pair<int64_t, int64_t> DepthAndUncommitted(const std::string& qmgr, const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  if (!mqadmin::ShowQueues(qmgr, queue, &info).ok() || info.size() != 1) return {-1, -1};
  return {info[0].depth, info[0].uncommitted};
}

bool WriteIni(const std::string& dir,
              const std::vector<std::pair<std::string, std::string>>& settings) {
  std::ofstream file(dir + "/krq.ini");
  for (const auto& [key, value] : settings) file << key << '=' << value << '\n';
  // Closing flushes the buffer, so a write that fails only then still shows in fail().
  file.close();
  return !file.fail();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& log_name) {
  // These pointers borrow the strings in argv; execv needs the closing null pointer.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::string log = dir + "/" + log_name;
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Opened before chdir, so a relative dir still resolves from the caller's folder. Appending
  // keeps the output of earlier runs.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent. WaitFor reports 126
  // for a failed chdir and 127 for a failed execv.
  if (chdir(dir.c_str()) != 0) _exit(126);
  execv(args[0], args.data());
  _exit(127);
}

// Time is counted in 5 ms sleeps, not read from a clock: a timeout of 12 polls at 0, 5, 10 and 15,
// then kills. A timeout of 0 polls once.
int WaitFor(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) {
      KillAndReap(pid);
      return -2;
    }
    SleepMs(5);
  }
}

// pid must be a child not yet reaped, never the -1 of a failed Spawn, which kill takes to mean
// many processes.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void SleepMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time left in pause, so a sleep cut short by a signal resumes with the
  // remainder.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace reliability
