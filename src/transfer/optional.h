// optional.h -- the transfer under the optional keys: batches of messages
// per unit of work, a message limit, a rate limit, setting messages aside
// on a backout queue, and progress records.
//
// With every optional key off each function here either does nothing or
// does exactly what the standard transfer does, so the standard run keeps
// its calls and its records.
#ifndef KRQ_TRANSFER_OPTIONAL_H
#define KRQ_TRANSFER_OPTIONAL_H

#include <cstdint>

#include "mqi.h"

// Internal result of one get inside ReadMessage: the get was settled
// without a message to put (set aside, or its batch is copied again), and
// the next message is to be read.  Never leaves ReadMessage.
constexpr int32_t KRQ_NEXT_MESSAGE = -1;

// Checks the values of the optional keys (ERROR record and false for one
// the transfer cannot work with).
bool CheckOptionalSettings(void);
// Starts the clocks and the first batch, right before the first get.
void StartOptionalTransfer(void);

// True when several messages share a unit of work (MessagesPerCommit > 1).
bool Batching(void);
// Settles a message whose every put succeeded: commits it (standard), or
// adds it to the batch and commits the batch when full.  Ends the run with
// KRQ_MAX_MESSAGES once MaxMessages messages are copied, after committing.
// Returns 0 to go on, else the result that ends the run.
int32_t EndCopiedMessage(void);
// Backs out the unit of work after a failed put: the whole batch returns
// (logged only when the back-out worked; one that failed for good is
// handled by BackOutMessages).
void BackOutAfterFailedPut(void);
// Backs out the unit of work after a failed move to the backout queue:
// the message and the batch held with it return.
void BackOutAfterFailedMove(void);
// Commits the unit of work with the batch it holds, logging the batch's
// size when it holds any.  Returns the commit's reason code.
int32_t CommitBatch(void);
// Settles the unit of work after a failed get (compCode, reason) that ends
// the run.  Returns the result the run ends with, or KRQ_NEXT_MESSAGE when
// the get had taken a message into a batch: the batch was backed out and
// is to be copied again, shorter, so that the message comes first.
int32_t SettleFailedGet(MQLONG compCode, MQLONG reason);
// Commits the unit of work holding a quit message (destructive mode), or
// the batch held when a browsed quit message arrived.
void CommitForQuit(void);

// Gets the next message as the standard get (msgDesc, getOptions set up by
// the caller), honouring MaxRate, committing a held batch before any wait,
// writing progress records while it waits, and ending such a wait, cut in
// slices, when a stop signal came.  Returns 0 when a get was made (its outcome in *compCode,
// *reason, the buffer and DataLength), or the result that ends the run
// when the batch's commit failed first or a stop signal ended the wait.
int32_t GetNextMessage(MQMD* msgDesc, MQGMO* getOptions, MQLONG* compCode,
                       MQLONG* reason);

// Ends the run on the signal StopSignal reports: logs it, commits a held
// batch, and returns KRQ_STOPPED, or the reason of that commit when it
// failed (loop.cpp).
int32_t StopOnSignal(void);

// Pacing and progress (pace.cpp).
// Sleeps, without spinning, until the next get may start under MaxRate.
void PaceNextGet(void);
// Writes the progress record when StatisticsInterval says one is due.
void LogProgressIfDue(void);
// Milliseconds until the next progress record is due (at least 1), or -1
// when no progress records are written.
int64_t MillisecondsToProgress(void);
// Monotonic time in nanoseconds.
int64_t NowNs(void);

// Setting messages aside (set_aside.cpp).
// True when a get that ended with compCode, reason is set aside rather
// than ending the run: a backout queue is named and the message was too
// long for the buffer (2080) or could not be converted (2110).
bool SetsAsideFailedGet(MQLONG compCode, MQLONG reason);
// True when the message got, msgDesc, has reached BackoutThreshold.
bool ReachedBackoutThreshold(const MQMD* msgDesc);
// Moves the message of msgDesc (reason: 2080, 2110, or 0 for the
// threshold) to the backout queue in the open unit of work and commits it;
// in browse mode logs and skips it.  Returns KRQ_NEXT_MESSAGE to go on,
// or the reason that ends the run when the move failed (the message is
// then back where it was).
int32_t SetAsideMessage(MQMD* msgDesc, MQLONG reason);

#endif  // KRQ_TRANSFER_OPTIONAL_H
