// next_get.cpp -- the get of the next message under the optional keys.
//
// With none of them set this is exactly one MQGET with the caller's
// options.  A held batch is never kept waiting for a message that may not
// come: the get first looks without waiting, and only when the queue is
// empty is the batch committed and the get made again with the wait.
// Progress records are due during a wait too, so a long wait is cut into
// slices that end at each record; a stop signal that came meanwhile ends
// the wait after its slice.
#include <cstdint>
#include <cstring>

#include "krq/krq.h"
#include "transfer/optional.h"

namespace {

// One MQGET into the message buffer with getOptions as they stand.  The
// descriptor starts afresh from wanted, so that a get that failed leaves
// nothing in it for the next one.
void GetOnce(const MQMD* wanted, MQMD* msgDesc, MQGMO* getOptions,
             MQLONG* compCode, MQLONG* reason) {
  std::memcpy(msgDesc, wanted, sizeof *msgDesc);
  MQGET(KRQ_Global.Hcon, KRQ_Global.InputHobj, msgDesc, getOptions,
        KRQ_Global.GetBufferSize, KRQ_Global.MsgBuffer, &KRQ_Global.DataLength,
        compCode, reason);
}

// True when the get found nothing.
bool FoundNothing(MQLONG compCode, MQLONG reason) {
  return compCode != MQCC_OK && reason == MQRC_NO_MSG_AVAILABLE;
}

// The get with the caller's wait, in slices that end when a progress
// record is due: after each empty slice the record is written and the get
// waits again for what is left of the whole wait.  Returns true, with no
// outcome to settle, when a stop signal came during the wait; false when
// *compCode, *reason hold the outcome of the get.
bool GetWithProgress(const MQMD* wanted, MQMD* msgDesc, MQGMO* getOptions,
                     MQLONG* compCode, MQLONG* reason) {
  const MQLONG wait = getOptions->WaitInterval;
  const bool unlimited = wait == MQWI_UNLIMITED;
  const int64_t deadlineNs = NowNs() + static_cast<int64_t>(wait) * 1000000;
  for (;;) {
    LogProgressIfDue();
    int64_t slice = MillisecondsToProgress();
    if (!unlimited) {
      const int64_t leftMs = (deadlineNs - NowNs()) / 1000000;
      if (leftMs < slice) slice = leftMs < 0 ? 0 : leftMs;
    }
    if (slice > INT32_MAX) slice = INT32_MAX;
    getOptions->WaitInterval = static_cast<MQLONG>(slice);
    GetOnce(wanted, msgDesc, getOptions, compCode, reason);
    if (!FoundNothing(*compCode, *reason)) break;
    if (!unlimited && NowNs() >= deadlineNs) break;
    if (StopSignal() != 0) {
      getOptions->WaitInterval = wait;
      return true;
    }
  }
  getOptions->WaitInterval = wait;
  return false;
}

}  // namespace

// Contract in optional.h.
int32_t GetNextMessage(MQMD* msgDesc, MQGMO* getOptions, MQLONG* compCode,
                       MQLONG* reason) {
  MQMD wanted;
  std::memcpy(&wanted, msgDesc, sizeof wanted);
  PaceNextGet();

  if (KRQ_Global.BatchCount > 0 && (getOptions->Options & MQGMO_WAIT) != 0) {
    const MQLONG options = getOptions->Options;
    getOptions->Options = options - MQGMO_WAIT;
    GetOnce(&wanted, msgDesc, getOptions, compCode, reason);
    getOptions->Options = options;
    if (!FoundNothing(*compCode, *reason)) return 0;
    const int32_t result = CommitBatch();
    if (result != 0) return result;
  }

  if (KRQ_Global.StatisticsInterval > 0 &&
      (getOptions->Options & MQGMO_WAIT) != 0) {
    if (GetWithProgress(&wanted, msgDesc, getOptions, compCode, reason)) {
      return StopOnSignal();
    }
  } else {
    LogProgressIfDue();
    GetOnce(&wanted, msgDesc, getOptions, compCode, reason);
  }
  return 0;
}
