// power_loss_test.cpp -- the local stores against power failures at many
// moments, emulated the way storage engines test it.
//
// The workload (workload_main.cpp) uses a real queue manager in a process
// whose file calls the recording shim traces (fs_trace_shim.cpp).  For
// cut points at every sync, rename and name change of the trace, and a
// sample between them, the image builder writes the data directory a
// power failure at that instant could leave under one file-system model
// (image_builder.h); the real library then opens it, as after a reboot
// (the first call rebuilds what it must), and every queue is browsed.
// What the queue manager promises must hold in every image:
//   - every acknowledged persistent put is there exactly once: on IN, or
//     as one copy on OUT1 and one on OUT2 when its move was acknowledged
//     or may have happened (its get had returned);
//   - every acknowledged move has both copies and is gone from IN;
//   - no move is half visible, nothing is there twice, and every message
//     has the bytes it was put with.
// The server store is not a local disk: the suite skips it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "mqi.h"
#include "mqi_admin.h"
#include "support/files.h"
#include "support/store_kind.h"
#include "support/temp_dir.h"
#include "trace_format.h"
#include "workload_messages.h"

extern char** environ;

namespace powerloss {
namespace {

constexpr int kMessages = 48;
constexpr int kMoves = 48;
constexpr int kSampledCuts = 12;    // cut points between the syncs, chosen at random
constexpr size_t kMaxCuts = 150;    // per model, so the run stays short
constexpr int kReportedImages = 3;  // failing images described in full
constexpr int kListedImages = 15;   // failing images given a line each, after those
constexpr int kWorkloadTimeoutMs = 60000;

// The AddressSanitizer runtime this process runs with, or "": a sanitized
// child needs it first in LD_PRELOAD, before the shim.
std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos)
      return line.substr(slash);
  }
  return "";
}

// What the acknowledgement lines up to a cut point say.
struct Acks {
  std::vector<bool> put = std::vector<bool>(kMessages, false);
  std::vector<bool> got = std::vector<bool>(kMessages, false);
  std::vector<bool> moved = std::vector<bool>(kMessages, false);
  int puts = 0;
  int moves = 0;

  // Takes in the lines of one kAck record; false for a line it cannot read.
  bool Add(const std::string& text) {
    std::istringstream lines(text);
    std::string verb;
    int n = -1;
    while (lines >> verb >> n) {
      if (n < 0 || n >= kMessages) return false;
      if (verb == kPutVerb) {
        puts += put[n] ? 0 : 1;
        put[n] = true;
      } else if (verb == kGotVerb) {
        got[n] = true;
      } else if (verb == kMovedVerb) {
        moves += moved[n] ? 0 : 1;
        moved[n] = true;
      } else if (verb != kBackedOutVerb) {
        return false;
      }
    }
    return true;
  }
};

// What one image holds and what is wrong with it.
struct Verdict {
  std::vector<std::string> problems;
  int present = 0;  // acknowledged puts found, on IN or moved
};

// Browses every committed message of `queue` on connection `hconn`.
// Returns false, with *problem, when a call fails.
bool BrowseQueue(MQHCONN hconn, const char* queue,
                 std::vector<std::pair<std::string, std::string>>* found, std::string* problem) {
  MQOD od = MQOD_DEFAULT;
  // A fixed field, not a C string: the name's bytes, the rest left as
  // MQOD_DEFAULT has it (zeros).
  std::memcpy(od.ObjectName, queue, ::strnlen(queue, sizeof od.ObjectName));
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = 0, rc = 0;
  MQOPEN(hconn, &od, MQOO_BROWSE, &hobj, &cc, &rc);
  if (cc != MQCC_OK) {
    *problem = std::string("MQOPEN ") + queue + " failed with reason " + std::to_string(rc);
    return false;
  }
  std::vector<char> buffer(65536);
  bool ok = true;
  for (;;) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_BROWSE_NEXT | MQGMO_NO_SYNCPOINT | MQGMO_NO_WAIT;
    MQLONG length = 0;
    MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc,
          &rc);
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (cc != MQCC_OK) {
      *problem = std::string("browsing ") + queue + " failed with reason " + std::to_string(rc);
      ok = false;
      break;
    }
    found->emplace_back(std::string(reinterpret_cast<char*>(md.MsgId), sizeof md.MsgId),
                        std::string(buffer.data(), static_cast<size_t>(length)));
  }
  MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
  return ok;
}

// Opens the queue manager of the data directory `image` with the real
// library, browses its queues and judges them against `acks`.
Verdict CheckImage(const std::string& image, const Acks& acks) {
  Verdict verdict;
  ::setenv("MQI_DATA", image.c_str(), 1);
  MQCHAR48 name = {};
  std::strncpy(name, kQueueManager, sizeof name);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = 0, rc = 0;
  MQCONN(name, &hconn, &cc, &rc);
  if (cc != MQCC_OK) {
    verdict.problems.push_back("MQCONN failed with reason " + std::to_string(rc));
    return verdict;
  }
  const char* queues[] = {kInput, kOutputs[0], kOutputs[1]};
  std::vector<std::array<int, 3>> counts(kMessages, {0, 0, 0});
  for (int q = 0; q < 3; ++q) {
    std::vector<std::pair<std::string, std::string>> found;
    std::string problem;
    if (!BrowseQueue(hconn, queues[q], &found, &problem)) verdict.problems.push_back(problem);
    for (const auto& [msg_id, body] : found) {
      int n = MessageNumber(msg_id);
      if (n < 0 || n >= kMessages) {
        verdict.problems.push_back(std::string("a message on ") + queues[q] +
                                   " that the workload never put");
        continue;
      }
      if (body != MessageBody(n)) {
        verdict.problems.push_back("message " + std::to_string(n) + " on " + queues[q] +
                                   " has other bytes than were put (" +
                                   std::to_string(body.size()) + " bytes, put " +
                                   std::to_string(MessageBody(n).size()) + ")");
        continue;
      }
      ++counts[n][q];
    }
  }
  MQDISC(&hconn, &cc, &rc);

  for (int n = 0; n < kMessages; ++n) {
    int in = counts[n][0], out1 = counts[n][1], out2 = counts[n][2];
    std::string what = "message " + std::to_string(n);
    std::string where = " (IN " + std::to_string(in) + ", OUT1 " + std::to_string(out1) +
                        ", OUT2 " + std::to_string(out2) + ")";
    bool none = in == 0 && out1 == 0 && out2 == 0;
    bool on_input = in == 1 && out1 == 0 && out2 == 0;
    bool moved = in == 0 && out1 == 1 && out2 == 1;
    if (acks.put[n] && !none) ++verdict.present;
    if (in > 1 || out1 > 1 || out2 > 1) {
      verdict.problems.push_back(what + " is there twice" + where);
    } else if (!none && !on_input && !moved) {
      verdict.problems.push_back(what + " is half moved" + where);
    } else if (acks.moved[n] && !moved) {
      verdict.problems.push_back(what + ": its acknowledged move is lost" + where);
    } else if (acks.put[n] && none) {
      verdict.problems.push_back(what + ": its acknowledged put is lost" + where);
    } else if (moved && !acks.got[n]) {
      verdict.problems.push_back(what + " is moved, but no get of it had returned" + where);
    }
  }
  return verdict;
}

// The cut points of the calls records[first...]: just before every call
// that can change what survives (syncs, renames, removals, new folders and
// links), the very end, and a sample in between.  Cut k means the first k
// calls reached the kernel and nothing after them.  Just after such a call
// the image is the one just before the next, with fewer acknowledgements
// to hold, so those cuts would add nothing.
std::set<size_t> ChooseCuts(const std::vector<Record>& records, size_t first) {
  size_t ops = records.size() - first;
  std::set<size_t> cuts = {ops};
  for (size_t i = 0; i < ops; ++i) {
    Kind kind = records[first + i].kind;
    if (kind == Kind::kSync || kind == Kind::kRename || kind == Kind::kUnlink ||
        kind == Kind::kMkdir || kind == Kind::kRmdir || kind == Kind::kLink)
      cuts.insert(i);
  }
  if (cuts.size() > kMaxCuts) {
    // Evenly thinned, so that the whole run is still covered.
    std::vector<size_t> all(cuts.begin(), cuts.end());
    cuts.clear();
    for (size_t j = 0; j < kMaxCuts; ++j) cuts.insert(all[j * all.size() / kMaxCuts]);
    cuts.insert(ops);
  }
  std::mt19937 random(20261219);  // fixed: a failure names cut points that stay the same
  std::uniform_int_distribution<size_t> pick(0, ops);
  for (int i = 0; i < kSampledCuts; ++i) cuts.insert(pick(random));
  return cuts;
}

// "cut K of N (after #K-1 <call>; next #K <call>)" for failure reports.
std::string CutName(const std::vector<Record>& records, size_t first, size_t k,
                    const ImageBuilder& builder) {
  size_t ops = records.size() - first;
  std::string after = k == 0 ? "nothing"
                             : "#" + std::to_string(k - 1) + " " +
                                   Describe(records[first + k - 1], builder);
  std::string next = k == ops
                         ? "nothing"
                         : "#" + std::to_string(k) + " " + Describe(records[first + k], builder);
  return "cut " + std::to_string(k) + " of " + std::to_string(ops) + " (after " + after +
         "; next " + next + ")";
}

// The test's own folder, removed with everything in it at the end.
class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::StoreIsLocal())
      GTEST_SKIP() << "a server store does not keep its data on this machine's disk";
    std::string made = testsupport::MakeTempDir("krq-powerloss.");
    ASSERT_FALSE(made.empty()) << "mkdtemp: " << std::strerror(errno);
    // The shim compares paths as written: no link may stand in them.
    dir_ = std::filesystem::canonical(made).string();
    // Small segments, so that the workload fills and rolls several.
    ::setenv("MQI_JOURNAL_SEGMENT_BYTES", "65536", 1);
  }
  void TearDown() override {
    ::unsetenv("MQI_DATA");
    ::unsetenv("MQI_JOURNAL_SEGMENT_BYTES");
    testsupport::RemoveTree(dir_);
  }

  // Makes the queue manager in <dir>/data, syncs it, and runs the
  // workload under the shim.  *records gets the trace.
  void RunWorkload(std::vector<Record>* records);
  // Checks the images of `model` at the chosen cut points of `records`.
  void CheckModel(Model model);

  std::string dir_;
};

void PowerLoss::RunWorkload(std::vector<Record>* records) {
  std::string data = dir_ + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0770), 0);
  ::setenv("MQI_DATA", data.c_str(), 1);
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(kQueueManager, 1208, true);
  ASSERT_TRUE(status.ok()) << status.detail;
  for (const char* queue : {kInput, kOutputs[0], kOutputs[1]}) {
    ASSERT_TRUE(mqadmin::DefineQueue(kQueueManager, queue, {}).ok()) << queue;
  }
  // Whatever the setup wrote is on disk before recording starts: the trace
  // takes it as the starting state.
  ::sync();

  std::string trace = dir_ + "/trace";
  std::string acks = dir_ + "/acks";
  std::string runtime = SanitizerRuntime();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + POWERLOSS_SHIM);
  env.push_back(std::string(kTraceEnv) + "=" + trace);
  env.push_back(std::string(kRootEnv) + "=" + data);
  env.push_back(std::string(kAckEnv) + "=" + acks);
  std::vector<std::string> args = {POWERLOSS_WORKLOAD, acks, std::to_string(kMessages),
                                   std::to_string(kMoves)};
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string log = dir_ + "/workload.log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int wait_status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkloadTimeoutMs);
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      FAIL() << "the workload did not finish in " << kWorkloadTimeoutMs << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << "the workload failed: " << testsupport::ReadFile(log);
  std::string error;
  ASSERT_TRUE(ParseTrace(testsupport::ReadFile(trace), records, &error)) << error;
}

void PowerLoss::CheckModel(Model model) {
  std::vector<Record> records;
  ASSERT_NO_FATAL_FAILURE(RunWorkload(&records));
  auto end_of_base = std::find_if(records.begin(), records.end(),
                                  [](const Record& r) { return r.kind == Kind::kBaseEnd; });
  ASSERT_NE(end_of_base, records.end()) << "the trace has no starting state";
  size_t first = static_cast<size_t>(end_of_base - records.begin()) + 1;
  size_t ops = records.size() - first;

  std::set<size_t> cuts = ChooseCuts(records, first);

  ImageBuilder builder;
  std::string error;
  for (size_t i = 0; i < first; ++i) {
    ASSERT_TRUE(builder.Apply(records[i], &error)) << "starting state: " << error;
  }
  Acks acks;
  int checked = 0, failing = 0;
  long acknowledged_total = 0, present_total = 0;
  std::string worst = "none lost an acknowledged put";
  int worst_missing = 0;
  std::ostringstream report;
  std::string kept;  // the first failing image, kept until the test ends
  for (size_t k = 0; k <= ops; ++k) {
    if (cuts.count(k) != 0) {
      std::string image = dir_ + "/image";
      ASSERT_EQ(::mkdir(image.c_str(), 0770), 0) << image;
      ASSERT_TRUE(builder.WriteImage(model, image, &error)) << "cut " << k << ": " << error;
      Verdict verdict = CheckImage(image, acks);
      ++checked;
      acknowledged_total += acks.puts;
      present_total += verdict.present;
      std::string at = CutName(records, first, k, builder);
      if (acks.puts - verdict.present > worst_missing) {
        worst_missing = acks.puts - verdict.present;
        worst = at + ": " + std::to_string(acks.puts) + " puts acknowledged, " +
                std::to_string(verdict.present) + " present";
      }
      if (!verdict.problems.empty()) {
        ++failing;
        if (failing <= kReportedImages) {
          report << "\n"
                 << ModelName(model) << " image at " << at << ", " << acks.puts << " puts and "
                 << acks.moves << " moves acknowledged:";
          for (const std::string& problem : verdict.problems) report << "\n    " << problem;
          std::string log = testsupport::ReadFile(image + "/" + kQueueManager + "/errors.log");
          if (!log.empty()) report << "\n    the queue manager's error log:\n" << log;
        } else if (failing <= kReportedImages + kListedImages) {
          report << "\n"
                 << ModelName(model) << " image at " << at << ": " << verdict.problems.size()
                 << " problems, first: " << verdict.problems[0];
        }
      }
      std::error_code ignored;
      if (!verdict.problems.empty() && kept.empty()) {
        kept = dir_ + "/failing-" + ModelName(model) + "-cut-" + std::to_string(k);
        std::filesystem::rename(image, kept, ignored);
      }
      std::filesystem::remove_all(image, ignored);
    }
    if (k == ops) break;
    const Record& record = records[first + k];
    ASSERT_TRUE(builder.Apply(record, &error))
        << "#" << k << " " << Describe(record, builder) << ": " << error;
    if (record.kind == Kind::kAck) {
      ASSERT_TRUE(acks.Add(record.texts[0])) << "acknowledgement " << record.texts[0];
    }
  }
  ASSERT_EQ(acks.puts, kMessages) << "the workload did not acknowledge every put";
  ASSERT_EQ(acks.moves, kMoves) << "the workload did not acknowledge every move";

  std::cout << "[ power loss ] " << testsupport::StoreKind() << " store, " << ModelName(model)
            << " model: " << ops << " file calls traced, " << checked << " images checked, "
            << failing << " failing; over all images " << acknowledged_total
            << " acknowledged puts, " << present_total << " of them present; worst image: " << worst
            << std::endl;
  if (!kept.empty())
    std::cout << "[ power loss ] the trace is " << dir_ << "/trace, the first failing image "
              << kept << " (both removed when the test ends)" << std::endl;
  if (failing > kReportedImages + kListedImages)
    report << "\n... and " << failing - kReportedImages - kListedImages << " more";
  RecordProperty("images_checked", checked);
  RecordProperty("images_failing", failing);
  EXPECT_EQ(failing, 0) << failing << " of " << checked << " " << ModelName(model)
                        << " images break the queue manager's promise:" << report.str();
}

TEST_F(PowerLoss, Ext4Model) { CheckModel(Model::kExt4); }

TEST_F(PowerLoss, StrictPosixModel) { CheckModel(Model::kPosix); }

}  // namespace
}  // namespace powerloss
