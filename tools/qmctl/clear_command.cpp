// clear_command.cpp -- qmctl clear: remove every message from a queue.
//
// Through the MQI calls, so it works the same on every store: the messages
// are got (into a one-byte buffer, accepting truncation: nobody needs
// their bodies) under syncpoint and committed in batches, so a Ctrl-C or a
// failure leaves the queue with exactly the messages the report says were
// not cleared.
#include <cstdio>

#include "batch.h"
#include "commands.h"
#include "connection.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "progress.h"
#include "queue_session.h"
#include "report.h"

namespace qmctl {

// Checks that no handle is open on the queue (unless forced), then gets
// until it is empty.
int ClearQueueCommand(const std::string& qmgr, const std::string& queue, bool force, bool quiet) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, queue, &info);
  if (!status.ok() || info.size() != 1) {
    ReportAdminFailure("clear queue " + queue, status);
    return kExitFailure;
  }
  const mqadmin::QueueInfo& q = info[0];
  if (!force && q.open_input + q.open_output > 0) {
    ReportReason("clear queue " + queue, MQRC_OBJECT_IN_USE,
                 "; it is open (" + std::to_string(q.open_input) + " for input, " +
                     std::to_string(q.open_output) +
                     " for output); --force clears it all the same");
    return kExitFailure;
  }
  InstallInterruptHandlers();
  Connection connection;
  QueueHandle handle(connection);
  if (!ConnectAndOpen(qmgr, queue, MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING, &connection,
                      &handle)) {
    return kExitFailure;
  }
  Progress progress("cleared", q.depth, ProgressWanted(quiet) ? stderr : nullptr);
  Batch batch;
  int64_t cleared = 0;
  MQBYTE byte = 0;
  MQLONG reason = MQRC_NONE;
  while (!Interrupted()) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_FAIL_IF_QUIESCING;
    MQLONG length = 0;
    MQLONG cc = MQCC_FAILED;
    MQGET(connection.hconn(), handle.hobj(), &md, &gmo, sizeof byte, &byte, &length, &cc, &reason);
    if (cc == MQCC_FAILED) break;
    batch.Add();
    if (batch.Due()) {
      if ((reason = connection.Commit()) != MQRC_NONE) break;
      cleared += batch.pending();
      batch.Restart();
    }
    progress.Update(cleared + batch.pending());
    reason = MQRC_NONE;
  }
  if (reason == MQRC_NO_MSG_AVAILABLE || reason == MQRC_NONE) {
    reason = connection.Commit();
    if (reason == MQRC_NONE) {
      cleared += batch.pending();
      batch.Restart();
    }
  }
  progress.Finish(cleared);
  std::string note = "; " + MessageCount(cleared) + " cleared and committed";
  if (reason != MQRC_NONE) {
    ReportReason("clear queue " + queue, reason, note);
    return kExitFailure;
  }
  if (Interrupted()) {
    ReportError("interrupted" + note);
    return kExitInterrupted;
  }
  if (JsonOutput()) {
    PrintJsonResult(
        {{"command", "clear"}, {"queue_manager", qmgr}, {"queue", queue}, {"cleared", cleared}});
  } else if (!quiet) {
    std::printf("cleared %s from queue %s\n", MessageCount(cleared).c_str(), queue.c_str());
  }
  return CloseQueue(queue, &handle);
}

}  // namespace qmctl
