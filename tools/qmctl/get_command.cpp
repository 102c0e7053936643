// get_command.cpp -- qmctl get and qmctl browse: messages to standard output.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "connection.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "message_format.h"
#include "progress.h"
#include "queue_session.h"
#include "report.h"

namespace qmctl {
namespace {

// Large enough for most messages; a bigger one grows the buffer once.
constexpr std::size_t kInitialBufferSize = 64 * 1024;
// How long one wait lasts before Ctrl-C is looked at again.
constexpr int64_t kWaitSliceMs = 500;

// One message, or the reason it could not be got.
struct GetResult {
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQMD md = MQMD_DEFAULT;
  MQLONG length = 0;
};

// MQGET into `buffer`, growing it to the reported length and retrying when
// the message does not fit (2080 leaves the message where it is, and the
// browse cursor with it).  The descriptor starts from the defaults on every
// attempt, so no MsgId or CorrelId of an earlier message narrows the match.
GetResult GetOne(const Connection& connection, const QueueHandle& queue, MQLONG options,
                 MQLONG wait_ms, std::vector<MQBYTE>* buffer) {
  GetResult result;
  for (;;) {
    result.md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options;
    gmo.WaitInterval = wait_ms;
    result.length = 0;
    MQGET(connection.hconn(), queue.hobj(), &result.md, &gmo, static_cast<MQLONG>(buffer->size()),
          buffer->data(), &result.length, &result.cc, &result.reason);
    if (result.reason != MQRC_TRUNCATED_MSG_FAILED) return result;
    if (result.length <= 0 || static_cast<std::size_t>(result.length) <= buffer->size()) {
      // Nothing was got, and a bigger buffer would not help.
      result.cc = MQCC_FAILED;
      return result;
    }
    buffer->resize(static_cast<std::size_t>(result.length));
  }
}

// Writes one message to standard output.
void WriteMessage(const GetOptions& o, long number, const GetResult& got,
                  const std::vector<MQBYTE>& buffer) {
  // Never trust a length beyond the buffer that was handed in.
  std::size_t length = got.length > 0 ? static_cast<std::size_t>(got.length) : 0;
  length = std::min(length, buffer.size());
  if (o.json) {
    WriteMessageJsonLine(stdout, got.md, buffer.data(), length);
    return;
  }
  std::string text = MessageToText(number, got.md, buffer.data(), length);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Flushes standard output; false if anything written so far was lost (a
// closed pipe, a full disk).
bool FlushOutput() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

// The wait in milliseconds, at most what an MQLONG holds.
MQLONG WaitMilliseconds(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms >= static_cast<double>(std::numeric_limits<MQLONG>::max())) {
    return std::numeric_limits<MQLONG>::max();
  }
  return ms > 0 ? static_cast<MQLONG>(ms) : 0;
}

}  // namespace

// Gets (under syncpoint, committed in batches) or browses one message or,
// with --all, every message until none is left.  A got message is written
// and flushed before its unit of work is committed: a failure in between
// leaves it on the queue (maybe shown twice), never lost.
int GetCommand(const GetOptions& o) {
  const char* verb = o.browse ? "browsed" : "got";
  MQLONG open_options = MQOO_FAIL_IF_QUIESCING | (o.browse ? MQOO_BROWSE : MQOO_INPUT_AS_Q_DEF);
  Connection connection;
  QueueHandle queue(connection);
  if (!ConnectAndOpen(o.qmgr, o.queue, open_options, &connection, &queue)) {
    return kExitFailure;
  }

  const MQLONG wait_ms = WaitMilliseconds(o.wait_seconds);
  MQLONG get_options = MQGMO_FAIL_IF_QUIESCING;
  get_options |= o.browse ? MQGMO_BROWSE_FIRST : MQGMO_SYNCPOINT;

  std::vector<MQBYTE> buffer(kInitialBufferSize);
  Progress progress(verb, std::nullopt, ProgressWanted(o.quiet) ? stderr : nullptr);
  InstallInterruptHandlers();
  Batch batch;
  int64_t done = 0;       // messages written
  int64_t committed = 0;  // of those, got and committed
  // Reports a failure with what was already done.
  auto fail = [&](const std::string& context, MQLONG failed_reason) {
    std::string note = "; " + std::to_string(done) + " messages " + verb;
    if (!o.browse) note += ", " + std::to_string(committed) + " committed";
    progress.Finish(done);
    ReportReason(context, failed_reason, note);
    return kExitFailure;
  };
  // Makes sure what was written reached standard output, then commits the
  // messages got since the last commit.  Returns false after reporting.
  auto commit = [&]() {
    if (!FlushOutput()) {
      progress.Finish(done);
      ReportError("cannot write to standard output; the last " + std::to_string(batch.pending()) +
                  " messages were not committed and stay on the queue");
      return false;
    }
    if (o.browse) {
      batch.Restart();
      return true;
    }
    MQLONG commit_reason = connection.Commit();
    if (commit_reason != MQRC_NONE) {
      fail("MQCMIT failed for queue " + o.queue, commit_reason);
      return false;
    }
    committed += batch.pending();
    batch.Restart();
    return true;
  };

  for (;;) {
    if (Interrupted()) break;
    // Without waiting first: the messages got so far are committed before
    // the command waits for more, so none sits invisible during a wait.
    GetResult got = GetOne(connection, queue, get_options, 0, &buffer);
    if (got.cc == MQCC_FAILED && got.reason == MQRC_NO_MSG_AVAILABLE && wait_ms > 0) {
      if (batch.pending() > 0 && !commit()) return kExitFailure;
      progress.Pause();
      // In slices, so that Ctrl-C is seen within one.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      while (!Interrupted()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        MQLONG slice = static_cast<MQLONG>(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
        got = GetOne(connection, queue, get_options | MQGMO_WAIT, slice, &buffer);
        if (got.cc != MQCC_FAILED || got.reason != MQRC_NO_MSG_AVAILABLE || left.count() <= 0) {
          break;
        }
      }
      if (Interrupted() && got.cc == MQCC_FAILED) break;
    }
    if (got.cc == MQCC_FAILED && got.reason == MQRC_NO_MSG_AVAILABLE && o.all) {
      break;  // the queue is empty: the normal end of --all
    }
    if (got.cc == MQCC_FAILED) {
      return fail("MQGET failed for queue " + o.queue, got.reason);
    }
    // A warning still delivers a message.
    WriteMessage(o, done + 1, got, buffer);
    ++done;
    batch.Add();
    if (o.browse) {
      get_options = (get_options & ~MQGMO_BROWSE_FIRST) | MQGMO_BROWSE_NEXT;
    }
    if (batch.Due() && !commit()) return kExitFailure;
    progress.Update(done);
    if (!o.all) break;
  }
  // What was written is committed also after Ctrl-C, so the count below is
  // exactly what left the queue.
  if (!commit()) return kExitFailure;
  progress.Finish(done);
  if (Interrupted()) {
    std::string note = "interrupted; " + MessageCount(done) + " " + verb;
    if (!o.browse) note += " and committed";
    ReportError(note);
    return kExitInterrupted;
  }
  return CloseQueue(o.queue, &queue);
}

}  // namespace qmctl
