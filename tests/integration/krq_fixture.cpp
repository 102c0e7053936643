// krq_fixture.cpp -- running the real krq against a real local queue manager.
#include "krq_fixture.h"
#include "log_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace krqtest {

// PutMessages stamps this user and the application name below into each message it puts, so a test
// can tell original context that was passed along from context filled in for a later putter.
const char kOriginalUser[] = "origuser";
const char kOriginalApplName[] = "origin-app";

namespace {

// Counted from KrqChild::start, which StartKrq takes before the fork, so time a test spends
// between StartKrq and WaitKrq uses up the same allowance.
constexpr int kRunDeadlineSeconds = 60;

// The name of QM1 as an MQI field.
void QMgrField(MQCHAR48 field) { SetField(field, 48, "QM1"); }

// Connects to QM1; fails the test on error.
MQHCONN Connect() {
  MQCHAR48 name;
  QMgrField(name);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQCONN(name, &hconn, &compCode, &reason);
  // EXPECT records the failure but does not stop the test, so the caller still receives hconn, and
  // the calls that follow on it report their own failures.
  EXPECT_EQ(reason, MQRC_NONE) << "MQCONN";
  return hconn;
}

// Opens queue with options; fails the test on error.
MQHOBJ Open(MQHCONN hconn, const std::string& queue, MQLONG options) {
  MQOD objDesc = MQOD_DEFAULT;
  SetField(objDesc.ObjectName, 48, queue);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQOPEN(hconn, &objDesc, options, &hobj, &compCode, &reason);
  EXPECT_EQ(reason, MQRC_NONE) << "MQOPEN " << queue;
  return hobj;
}

// Closes hobj and disconnects hconn.
void CloseAndDisconnect(MQHCONN hconn, MQHOBJ hobj) {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQCLOSE(hconn, &hobj, MQCO_NONE, &compCode, &reason);
  EXPECT_EQ(reason, MQRC_NONE) << "MQCLOSE";
  MQDISC(&hconn, &compCode, &reason);
  EXPECT_EQ(reason, MQRC_NONE) << "MQDISC";
}

// The standard krq.ini settings, in file order.
Settings StandardSettings() {
  return {{"LogFile", "krq.log"},    {"PerformLogging", "N"},
          {"TimeOut", "2"},          {"GetBufferSize", "65536"},
          {"DestructiveGet", "Y"},   {"GetWithConvert", "N"},
          {"UseArchive", "N"},       {"ArchiveFile", "archive.txt"},
          {"OpenInputQShared", "Y"}, {"OutputQCount", "3"},
          {"QMgrName", "QM1"},       {"InputQName", "IN"},
          {"OutputQName01", "OUT1"}, {"OutputQName02", "OUT2"},
          {"OutputQName03", "OUT3"}};
}

// Ends a holder started by StartHolder: end of input (the holder lets go
// and exits), then reaps it.
void EndHolder(pid_t* pid, int* input) {
  // A holder that never got ready or was already ended has pid -1, which makes a second release
  // harmless.
  if (*pid <= 0) return;
  // The close must come before the wait: the holder exits only at end of input, so waiting first
  // would block forever.
  close(*input);
  int wstatus = 0;
  waitpid(*pid, &wstatus, 0);
  *pid = -1;
  *input = -1;
}

// Starts the holder program argv[0] with argv, its standard input on a
// pipe whose write end goes to *input, and waits for its "ready" line.
// Returns its pid, or -1 (the holder ended) when it did not get ready.
pid_t StartHolder(const std::vector<std::string>& argv, int* input) {
  int in[2];
  int out[2];
  if (pipe(in) != 0) return -1;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The duplicates on descriptors 0 and 1 stay open. The child must above all drop in[1]:
    // holding a write end of its own standard input, it would never see end of file, and EndHolder
    // would hang in waitpid.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio flushing inherited from the test process. It also
    // closes the child's end of the output pipe, so the parent reads end of file instead of
    // waiting for "ready".
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the write end gone, the read below returns 0 if the holder dies
  // without printing a line.
  close(out[1]);
  std::string said;
  char byte;
  // Reads up to the first newline, so a line such as "open failed ..." ends the loop too and is
  // then rejected by the comparison with "ready".
  while (said.find('\n') == std::string::npos && read(out[0], &byte, 1) == 1) {
    said += byte;
  }
  close(out[0]);
  *input = in[1];
  if (said == "ready\n") return pid;
  EndHolder(&pid, input);
  return -1;
}

}  // namespace

// Contract in krq_fixture.h.
void SetField(char* field, size_t size, const std::string& text) {
  // Text that fills the field gets no terminating NUL, and longer text is cut. "QM1" in a 48-byte
  // field gives 3 characters and 45 NULs.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Contract in krq_fixture.h.
std::string Identifier(const std::string& text) {
  std::string id = text;
  // Pads or cuts to the full identifier length, which PutMessages relies on when it copies 24
  // bytes: "MSG-1" becomes 5 characters and 19 NULs.
  id.resize(MQ_MSG_ID_LENGTH, '\0');
  return id;
}

// Contract in krq_fixture.h.
Message Numbered(int n) {
  Message message;
  message.body = "message " + std::to_string(n);
  message.msgId = "MSG-" + std::to_string(n);
  message.correlId = "COR-" + std::to_string(n);
  return message;
}

// Contract in krq_fixture.h.
Message Quit() {
  Message message;
  message.body = "quit";
  message.feedback = MQFB_QUIT;
  return message;
}

// Contract in krq_fixture.h.
Lines FromConnect(const Lines& log) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].find(" MQConn CC=") != std::string::npos) {
      return Lines(log.begin() + static_cast<ptrdiff_t>(i), log.end());
    }
  }
  return {};
}

// Contract in krq_fixture.h.
Lines Statistics(int read, int written) {
  return {"INFO       Messages Read     : " + std::to_string(read),
          "INFO       Messages Written  : " + std::to_string(written)};
}

// A fresh data directory with QM1 and its queues, and a working folder.
void KrqTest::SetUp() {
  dir_ = testsupport::MakeTempDir("krq-integration-");
  ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
  workDir_ = dir_ + "/run";
  std::filesystem::create_directory(workDir_);
  // Must precede CreateQueueManager. krq and the holders inherit the variable through fork, so
  // they work on the same data directory as the test.
  setenv("MQI_DATA", (dir_ + "/qmdata").c_str(), 1);
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager("QM1", 1208, true);
  ASSERT_TRUE(status.ok()) << status.detail;
  for (const char* queue : {"IN", "OUT1", "OUT2", "OUT3"}) DefineQueue(queue);
}

// Ends the holders still running and removes everything of the test.
void KrqTest::TearDown() {
  // The holders go first, since they are separate processes that keep using files under dir_ until
  // they exit.
  ReleaseQueue();
  ReleaseWriteLock();
  std::filesystem::remove_all(dir_);
}

void KrqTest::DefineQueue(const std::string& queue,
                          const mqadmin::QueueAttributes& attributes) {
  mqadmin::AdminStatus status = mqadmin::DefineQueue("QM1", queue, attributes);
  ASSERT_TRUE(status.ok()) << queue << ": " << status.detail;
}

void KrqTest::PutMessages(const std::string& queue,
                          const std::vector<Message>& messages) {
  MQHCONN hconn = Connect();
  // The queue has to be opened with the set-all-context option for the puts below to be allowed to
  // supply their own origin and identity fields.
  MQHOBJ hobj = Open(hconn, queue, MQOO_OUTPUT + MQOO_SET_ALL_CONTEXT);
  for (const Message& message : messages) {
    // Descriptor and options start afresh for each message, because MQPUT writes results back into
    // them.
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    // Outside syncpoint each message is available as soon as its put returns, so krq can get it
    // without a commit here.
    pmo.Options = MQPMO_NO_SYNCPOINT + MQPMO_SET_ALL_CONTEXT;
    md.Feedback = message.feedback;
    SetField(md.Format, sizeof md.Format, message.format);
    std::memcpy(md.MsgId, Identifier(message.msgId).data(), 24);
    std::memcpy(md.CorrelId, Identifier(message.correlId).data(), 24);
    SetField(md.UserIdentifier, sizeof md.UserIdentifier, kOriginalUser);
    // Gives the bytes the values 1, 2, 3 and so on, so a token that was cleared, shifted or cut on
    // the way no longer compares equal.
    for (size_t i = 0; i < sizeof md.AccountingToken; ++i) {
      md.AccountingToken[i] = static_cast<MQBYTE>(i + 1);
    }
    SetField(md.ApplIdentityData, sizeof md.ApplIdentityData, "identity");
    md.PutApplType = 28;
    SetField(md.PutApplName, sizeof md.PutApplName, kOriginalApplName);
    SetField(md.PutDate, sizeof md.PutDate, "20240307");
    SetField(md.PutTime, sizeof md.PutTime, "09050200");
    SetField(md.ApplOriginData, sizeof md.ApplOriginData, "orig");
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(message.body.size()),
          const_cast<char*>(message.body.data()), &compCode, &reason);
    EXPECT_EQ(reason, MQRC_NONE) << "MQPUT to " << queue;
  }
  CloseAndDisconnect(hconn, hobj);
}

std::vector<Found> KrqTest::Browse(const std::string& queue) {
  std::vector<Found> found;
  MQHCONN hconn = Connect();
  MQHOBJ hobj = Open(hconn, queue, MQOO_BROWSE);
  // Room for 1,048,576 bytes. A longer body makes MQGET return a truncation reason, which fails
  // the test and ends the browse.
  std::vector<char> buffer(1 << 20);
  // The first pass places the browse cursor at the start of the queue and later passes move it on.
  // Browsing removes nothing, so a test can look at the same queue again.
  for (MQLONG options = MQGMO_BROWSE_FIRST;; options = MQGMO_BROWSE_NEXT) {
    // Renewed on each pass because MQGET stores the identifiers of the message it found here, and
    // the next get would then look only for messages matching them.
    MQMD md = MQMD_DEFAULT;  // no MsgId or CorrelId to match
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options + MQGMO_NO_WAIT;
    MQLONG length = 0;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()),
          buffer.data(), &length, &compCode, &reason);
    // This is the normal end of the queue. The check below leaves the loop on other reasons as
    // well, so a lasting error cannot make it spin.
    if (reason == MQRC_NO_MSG_AVAILABLE) break;
    EXPECT_EQ(reason, MQRC_NONE) << "browse of " << queue;
    if (reason != MQRC_NONE) break;
    found.push_back(
        {md, std::string(buffer.data(), static_cast<size_t>(length))});
  }
  CloseAndDisconnect(hconn, hobj);
  return found;
}

int64_t KrqTest::Depth(const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues("QM1", queue, &info);
  EXPECT_TRUE(status.ok()) << status.detail;
  // -1 cannot be mistaken for a real depth; it means the query did not return exactly one queue.
  return info.size() == 1 ? info[0].depth : -1;
}

KrqRun KrqTest::RunKrq(const Settings& changes) {
  return WaitKrq(StartKrq(changes));
}

KrqChild KrqTest::StartKrq(const Settings& changes) {
  Settings settings = StandardSettings();
  // A change to a standard key keeps that key's place in the file, and an unknown key is added at
  // the end, so {"TimeOut", "5"} replaces the 2 where it stands.
  for (const auto& [key, value] : changes) {
    bool replaced = false;
    for (auto& setting : settings) {
      if (setting.first == key) {
        setting.second = value;
        replaced = true;
      }
    }
    if (!replaced) settings.emplace_back(key, value);
  }
  {
    // The enclosing block closes the stream, so the settings are on disk before krq is started.
    std::ofstream ini(workDir_ + "/krq.ini");
    for (const auto& [key, value] : settings) {
      // An empty value leaves the key out altogether, which lets a test run krq with a setting
      // missing.
      if (!value.empty()) ini << key << "=" << value << "\n";
    }
  }

  KrqChild child;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return child;
  }
  child.start = std::chrono::duration<double>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // The relative names in krq.ini, such as krq.log and archive.txt, resolve against this folder,
    // where ReadFile and WaitKrq look for them.
    if (chdir(workDir_.c_str()) != 0) _exit(127);
    execl(KRQ_EXECUTABLE, "krq", "-i", "krq.ini", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Otherwise WaitKrq would never see end of file, as the test itself would still hold a write
  // end.
  close(out[1]);
  child.pid = pid;
  child.out = out[0];
  return child;
}

KrqRun KrqTest::WaitKrq(KrqChild child) {
  KrqRun run;
  if (child.pid <= 0) return run;
  auto now = [] {
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // A run that does not end within the deadline is a fault, not a wait.
  pollfd readable{child.out, POLLIN, 0};
  std::string text;
  for (;;) {
    // What is left of the deadline, in milliseconds: 12.5 s after the start it is (60 - 12.5) *
    // 1000 = 47500.
    const int left = static_cast<int>(
        (kRunDeadlineSeconds - (now() - child.start)) * 1000);
    if (left <= 0) {
      ADD_FAILURE() << "krq did not end within " << kRunDeadlineSeconds << " s";
      kill(child.pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew
    // and the deadline check decides.
    if (poll(&readable, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(child.out, chunk, sizeof chunk);
    // Draining the pipe as output arrives keeps krq from blocking on a full one. End of file or a
    // real read error ends the loop, while an interrupted read is retried.
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(child.out);
  int wstatus = 0;
  rusage usage{};
  // Reaps the child and reports the CPU time of this one run, where RUSAGE_CHILDREN would add up
  // all the children waited for so far.
  wait4(child.pid, &wstatus, 0, &usage);
  run.seconds = now() - child.start;
  run.cpuSeconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  run.out = text;
  // -1 stands for a krq ended by a signal, including the SIGKILL sent at the deadline.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Read only after krq has been reaped, so its last records are included.
  run.log = MaskedLogLines(workDir_ + "/krq.log");
  return run;
}

// May be called while krq is still running, so a caller waiting for a certain record has to ask
// repeatedly.
Lines KrqTest::CurrentLog() { return MaskedLogLines(workDir_ + "/krq.log"); }

void KrqTest::HoldQueue(const std::string& queue) {
  holder_ = StartHolder({HOLD_QUEUE_EXECUTABLE, "QM1", queue}, &holderInput_);
  // A failed ASSERT returns from this helper only; the calling test goes on unless it checks
  // HasFatalFailure.
  ASSERT_GT(holder_, 0) << "hold_queue could not hold " << queue;
}

void KrqTest::ReleaseQueue() { EndHolder(&holder_, &holderInput_); }

void KrqTest::HoldWriteLock() {
  // The path follows from the MQI_DATA folder chosen in SetUp and the queue manager name QM1.
  lockHolder_ = StartHolder(
      {HOLD_WRITE_LOCK_EXECUTABLE, dir_ + "/qmdata/QM1/qm.db"},
      &lockHolderInput_);
  ASSERT_GT(lockHolder_, 0) << "hold_write_lock could not take the lock";
}

void KrqTest::ReleaseWriteLock() { EndHolder(&lockHolder_, &lockHolderInput_); }

std::string KrqTest::ReadFile(const std::string& name) {
  return testsupport::ReadFile(workDir_ + "/" + name);
}

}  // namespace krqtest
