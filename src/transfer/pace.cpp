// pace.cpp -- the rate limit and the progress records, on one clock.
//
// The clock is the monotonic one, so a change of the wall clock neither
// stops the transfer nor floods the log.  The rate limit spaces the gets
// evenly, one every 1/MaxRate seconds at the earliest: a get that comes
// late (the queue was empty, a put was slow) does not earn a burst after
// it.  Waiting is a sleep until an absolute time, never a spin.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "krq/krq.h"
#include "log/log.h"
#include "transfer/optional.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

// Sleeps until the monotonic time atNs; a signal does not cut it short.
void SleepUntil(int64_t atNs) {
  timespec until{static_cast<time_t>(atNs / kNsPerSecond),
                 static_cast<long>(atNs % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

}  // namespace

// Contract in optional.h.
int64_t NowNs(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Contract in optional.h.
void StartOptionalTransfer(void) {
  KRQ_Global.BatchCount = 0;
  KRQ_Global.BatchLimit = KRQ_Global.MessagesPerCommit;
  if (KRQ_Global.MaxRate <= 0 && KRQ_Global.StatisticsInterval <= 0) return;
  const int64_t now = NowNs();
  KRQ_Global.NextGetNs = now;
  KRQ_Global.ProgressAtNs = now;
  KRQ_Global.ProgressRead = KRQ_Global.MessagesRead;
  KRQ_Global.NextProgressNs =
      now + static_cast<int64_t>(KRQ_Global.StatisticsInterval) * kNsPerSecond;
}

// Contract in optional.h.  The slot of the next get is one interval after
// this get's start, or after the slot it was given if it started on time.
void PaceNextGet(void) {
  if (KRQ_Global.MaxRate <= 0) return;
  int64_t now = NowNs();
  if (KRQ_Global.NextGetNs > now) {
    SleepUntil(KRQ_Global.NextGetNs);
    now = KRQ_Global.NextGetNs;
  }
  KRQ_Global.NextGetNs = now + kNsPerSecond / KRQ_Global.MaxRate;
}

// Contract in optional.h.  The rate is that of the messages read since the
// last record (since the transfer began, for the first).  A record that
// comes late, after a slow call, moves the following ones on rather than
// writing several at once.
void LogProgressIfDue(void) {
  if (KRQ_Global.StatisticsInterval <= 0) return;
  const int64_t now = NowNs();
  if (now < KRQ_Global.NextProgressNs) return;
  const int64_t elapsedNs = now - KRQ_Global.ProgressAtNs;
  const double rate =
      elapsedNs > 0 ? static_cast<double>(KRQ_Global.MessagesRead -
                                          KRQ_Global.ProgressRead) *
                          kNsPerSecond / static_cast<double>(elapsedNs)
                    : 0.0;
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "Progress: %d messages read, %d written, %.1f read per second "
                "since the last report.",
                KRQ_Global.MessagesRead, KRQ_Global.MessagesWritten, rate);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  const int64_t interval =
      static_cast<int64_t>(KRQ_Global.StatisticsInterval) * kNsPerSecond;
  KRQ_Global.ProgressAtNs = now;
  KRQ_Global.ProgressRead = KRQ_Global.MessagesRead;
  KRQ_Global.NextProgressNs += interval;
  if (KRQ_Global.NextProgressNs <= now) KRQ_Global.NextProgressNs = now + interval;
}

// Contract in optional.h.
int64_t MillisecondsToProgress(void) {
  if (KRQ_Global.StatisticsInterval <= 0) return -1;
  const int64_t leftNs = KRQ_Global.NextProgressNs - NowNs();
  const int64_t ms = (leftNs + kNsPerMs - 1) / kNsPerMs;
  return ms < 1 ? 1 : ms;
}
