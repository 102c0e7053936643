// crash_fixture.cpp -- see crash_fixture.h.
#include "crash_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace reliability {

// Sets up and checks the queues for the crash tests and paces their kills. SetUp creates the queue
// manager before writing krq.ini, then seeds the generator that the random delays draw on. A test
// alternates KillTimer's NextDelayMs and Record, so that each kill's progress adjusts the next
// delay, and then compares queue contents with the expected messages.
const char kQMgr[] = "RELQM";
const char kInput[] = "REL.IN";
const std::vector<std::string> kOutputs = {"REL.OUT1", "REL.OUT2", "REL.OUT3"};

int EnvCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all yield the fallback.
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

KillTimer::KillTimer(int total_work, int kills)
    : target_per_kill_(std::max(1.0, static_cast<double>(total_work) / kills)) {}

int KillTimer::NextDelayMs(std::mt19937* random) {
  return std::uniform_int_distribution<int>(0, static_cast<int>(window_ms_))(*random);
}

void KillTimer::Record(int progressed) {
  total_progress_ += progressed;
  ++kills_;
  if (progressed > 0) ++mid_work_kills_;
  // The average covers all kills so far, not just the last. With a target of 100, a first kill
  // after 300 messages narrows the window from 100 to about 85 ms; one after none widens it to
  // about 115.
  double average = static_cast<double>(total_progress_) / kills_;
  window_ms_ = average < target_per_kill_ ? std::min(window_ms_ * 1.15, 3000.0)
                                          : std::max(window_ms_ * 0.85, 5.0);
}

void CrashTest::SetUp() {
  ASSERT_FALSE(scratch_.path().empty());
  std::vector<std::string> queues = kOutputs;
  queues.insert(queues.begin(), kInput);
  ASSERT_EQ(CreateQueueManager(kQMgr, queues), "");
  ASSERT_TRUE(WriteIni(scratch_.path(), KrqSettings()));
  unsigned seed = static_cast<unsigned>(EnvCount("KRQ_CRASH_SEED", std::random_device{}()));
  std::printf("KRQ_CRASH_SEED=%u\n", seed);
  random_.seed(seed);
}

IniSettings CrashTest::KrqSettings(const IniSettings& extra) const {
  IniSettings settings = {{"QMgrName", kQMgr},
                          {"InputQName", kInput},
                          {"DestructiveGet", "Y"},
                          {"PerformLogging", "N"},
                          {"TimeOut", "1"},
                          {"OutputQCount", "3"},
                          {"OutputQName01", kOutputs[0]},
                          {"OutputQName02", kOutputs[1]},
                          {"OutputQName03", kOutputs[2]}};
  // Extra settings are appended, so a repeated key becomes a second entry and does not replace the
  // first.
  settings.insert(settings.end(), extra.begin(), extra.end());
  return settings;
}

int CrashTest::RandomMs(int max_ms) {
  return std::uniform_int_distribution<int>(0, max_ms)(random_);
}

pid_t CrashTest::StartKrq() {
  return Spawn({KRQ_EXECUTABLE, "-i", "krq.ini"}, scratch_.path(), "krq.out");
}

void CrashTest::RunKrqToEnd() {
  pid_t pid = StartKrq();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitFor(pid, kRunTimeoutMs), 0) << "krq did not end normally";
}

int64_t CrashTest::Held(const std::string& queue) {
  auto [depth, uncommitted] = DepthAndUncommitted(kQMgr, queue);
  // With 1950 committed and 50 in an open unit of work this is 2000; a negative depth comes back
  // as -1.
  return depth < 0 ? -1 : depth + uncommitted;
}

void CrashTest::ExpectQueueHolds(const std::string& queue, const std::vector<Message>& expected) {
  std::string error;
  std::vector<Message> found = BrowseAll(kQMgr, queue, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(found.size(), expected.size()) << "on " << queue;
  for (size_t i = 0; i < found.size(); ++i)
    ASSERT_EQ(found[i], expected[i]) << "message " << i << " on " << queue;
}

void CrashTest::ExpectAllCopied(int total) {
  // A failed ASSERT leaves only ExpectQueueHolds, so the output queues are still checked.
  ExpectQueueHolds(kInput, {});
  for (const std::string& output : kOutputs) ExpectQueueHolds(output, NumberedRange(0, total));
}

}  // namespace reliability
