// workload_main.cpp -- powerloss_workload ACK_FILE MESSAGES MOVES
//
// Uses the existing queue manager PLQM (queues IN, OUT1, OUT2) as an
// application would, while the recording shim traces its files: puts
// MESSAGES persistent messages to IN (the first third one by one outside
// a unit of work, the rest in units of work of three), browses IN, then
// moves MOVES of them as the copier does -- get from IN under syncpoint,
// put a copy to OUT1 and to OUT2, commit -- backing a few moves out once
// before doing them again.  After every call that returned successfully
// it appends an acknowledgement line (workload_messages.h) to ACK_FILE
// with write(2), so that the trace orders it among the file calls.
//
// Exit status 0 when every call worked, 1 on a failed call (printed), 2 on
// bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqi.h"
#include "workload_messages.h"

namespace {

using namespace powerloss;

constexpr MQLONG kBufferBytes = 65536;
constexpr int kPutBatch = 3;

// The connection, its handles and the acknowledgement file of one run.
class Workload {
 public:
  explicit Workload(int ack_fd) : ack_fd_(ack_fd) {}
  ~Workload() {
    MQLONG cc = 0, rc = 0;
    if (hconn_ != MQHC_UNUSABLE_HCONN) MQDISC(&hconn_, &cc, &rc);
  }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // Runs the whole workload.  Returns an empty text, or the failed call.
  std::string Run(int messages, int moves);

 private:
  // Returns false and keeps the failure when the call did not work.
  bool Check(const char* call, MQLONG cc, MQLONG rc);
  bool Open(const char* queue, MQLONG options, MQHOBJ* hobj);
  bool Put(MQHOBJ hobj, MQMD* md, const std::string& body, bool syncpoint);
  // Appends "<verb> <n>\n" to the acknowledgement file.
  bool Acknowledge(const char* verb, int n);
  // Moves the next message of IN to OUT1 and OUT2 in one unit of work;
  // `back_out_first` backs that unit of work out once and does it again.
  bool Move(bool back_out_first);

  int ack_fd_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ input_put_ = MQHO_UNUSABLE_HOBJ;
  MQHOBJ input_get_ = MQHO_UNUSABLE_HOBJ;
  MQHOBJ outputs_[2] = {MQHO_UNUSABLE_HOBJ, MQHO_UNUSABLE_HOBJ};
  std::vector<char> buffer_ = std::vector<char>(kBufferBytes);
  std::string failure_;
};

bool Workload::Check(const char* call, MQLONG cc, MQLONG rc) {
  if (cc == MQCC_OK) return true;
  failure_ = std::string(call) + " CC=" + std::to_string(cc) + " RC=" + std::to_string(rc);
  return false;
}

bool Workload::Open(const char* queue, MQLONG options, MQHOBJ* hobj) {
  MQOD od = MQOD_DEFAULT;
  // A fixed field, not a C string: the name's bytes, the rest left as
  // MQOD_DEFAULT has it (zeros).
  std::memcpy(od.ObjectName, queue, ::strnlen(queue, sizeof od.ObjectName));
  MQLONG cc = 0, rc = 0;
  MQOPEN(hconn_, &od, options, hobj, &cc, &rc);
  return Check("MQOPEN", cc, rc);
}

bool Workload::Put(MQHOBJ hobj, MQMD* md, const std::string& body, bool syncpoint) {
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;
  MQLONG cc = 0, rc = 0;
  MQPUT(hconn_, hobj, md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &rc);
  return Check("MQPUT", cc, rc);
}

bool Workload::Acknowledge(const char* verb, int n) {
  std::string line = std::string(verb) + " " + std::to_string(n) + "\n";
  if (::write(ack_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return true;
  failure_ = "write to the acknowledgement file: " + std::string(std::strerror(errno));
  return false;
}

bool Workload::Move(bool back_out_first) {
  for (int attempt = back_out_first ? 0 : 1; attempt < 2; ++attempt) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_SYNCPOINT | MQGMO_NO_WAIT;
    MQLONG length = 0, cc = 0, rc = 0;
    MQGET(hconn_, input_get_, &md, &gmo, kBufferBytes, buffer_.data(), &length, &cc, &rc);
    if (!Check("MQGET", cc, rc)) return false;
    int n = MessageNumber(std::string(reinterpret_cast<char*>(md.MsgId), sizeof md.MsgId));
    if (!Acknowledge(kGotVerb, n)) return false;
    std::string body(buffer_.data(), static_cast<size_t>(length));
    for (MQHOBJ output : outputs_) {
      MQMD copy = md;
      if (!Put(output, &copy, body, true)) return false;
    }
    if (attempt == 0) {
      MQBACK(hconn_, &cc, &rc);
      if (!Check("MQBACK", cc, rc) || !Acknowledge(kBackedOutVerb, n)) return false;
      continue;
    }
    MQCMIT(hconn_, &cc, &rc);
    if (!Check("MQCMIT", cc, rc) || !Acknowledge(kMovedVerb, n)) return false;
  }
  return true;
}

std::string Workload::Run(int messages, int moves) {
  MQCHAR48 name = {};
  std::strncpy(name, kQueueManager, sizeof name);
  MQLONG cc = 0, rc = 0;
  MQCONN(name, &hconn_, &cc, &rc);
  if (!Check("MQCONN", cc, rc)) return failure_;
  if (!Open(kInput, MQOO_OUTPUT, &input_put_) ||
      !Open(kInput, MQOO_INPUT_SHARED | MQOO_BROWSE, &input_get_) ||
      !Open(kOutputs[0], MQOO_OUTPUT, &outputs_[0]) ||
      !Open(kOutputs[1], MQOO_OUTPUT, &outputs_[1]))
    return failure_;

  // Puts: one by one outside a unit of work, then in units of work.
  int single = messages / 3;
  std::vector<int> batch;
  for (int n = 0; n < messages; ++n) {
    MQMD md = MQMD_DEFAULT;
    std::memcpy(md.MsgId, MessageId(n).data(), sizeof md.MsgId);
    md.Persistence = MQPER_PERSISTENT;
    bool in_unit = n >= single;
    if (!Put(input_put_, &md, MessageBody(n), in_unit)) return failure_;
    if (!in_unit) {
      if (!Acknowledge(kPutVerb, n)) return failure_;
      continue;
    }
    batch.push_back(n);
    if (batch.size() == kPutBatch || n + 1 == messages) {
      MQCMIT(hconn_, &cc, &rc);
      if (!Check("MQCMIT", cc, rc)) return failure_;
      for (int done : batch)
        if (!Acknowledge(kPutVerb, done)) return failure_;
      batch.clear();
    }
  }

  // A browse of the whole input queue changes nothing on disk.
  for (MQLONG option = MQGMO_BROWSE_FIRST;; option = MQGMO_BROWSE_NEXT) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = option | MQGMO_NO_SYNCPOINT | MQGMO_NO_WAIT;
    MQLONG length = 0;
    MQGET(hconn_, input_get_, &md, &gmo, kBufferBytes, buffer_.data(), &length, &cc, &rc);
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (!Check("MQGET browse", cc, rc)) return failure_;
  }

  // Moves, every seventh backed out once first.
  for (int m = 0; m < moves; ++m)
    if (!Move(m % 7 == 3)) return failure_;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ACK_FILE MESSAGES MOVES\n", argv[0]);
    return 2;
  }
  int messages = std::atoi(argv[2]);
  int moves = std::atoi(argv[3]);
  if (messages < 1 || moves < 0 || moves > messages) return 2;
  int ack_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (ack_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::string failure;
  {
    Workload workload(ack_fd);
    failure = workload.Run(messages, moves);
  }
  ::close(ack_fd);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
