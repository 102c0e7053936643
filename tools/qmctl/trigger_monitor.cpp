// trigger_monitor.cpp -- qmctl trigger-monitor: start the program a trigger
// message names.
//
// Trigger messages are got one at a time without syncpoint, and each
// program runs to its end before the next message is got, so two programs
// for the same queue never run at once.  Signals only set a flag; the get
// waits in short slices so the flag is seen within one slice.
#include <cerrno>
#include <cstring>
#include <vector>

#include "child_process.h"
#include "commands.h"
#include "connection.h"
#include "exit_codes.h"
#include "fixed_field.h"
#include "interrupt.h"
#include "queue_session.h"
#include "report.h"
#include "trigger_message.h"

namespace qmctl {
namespace {

// How long one get waits before the stop flag is looked at again.
constexpr MQLONG kWaitSliceMs = 500;
// Bigger than any trigger message (an MQTM is copied only from a
// message of exactly its size), so an oversized stray message is
// removed (truncated) and reported instead of blocking the queue.
constexpr std::size_t kBufferSize = 4096;

// Starts the program of one well-formed trigger message and waits for it.
// Returns false when it could not be started.
bool RunTriggeredProgram(const MQTM& tm, const std::string& qmgr_name) {
  std::string queue = TrimField(tm.QName, sizeof tm.QName);
  std::string tmc2;
  if (!BuildTriggerMessage2(tm, qmgr_name, &tmc2)) {
    ReportError("trigger message for queue " + queue + " skipped: ApplType " +
                std::to_string(tm.ApplType) + " does not fit in 4 characters");
    return false;
  }
  // Path and argument are C strings for the program: an embedded NUL ends
  // them, so they are cut there before they are run and logged alike.
  std::string appl_id = CStringField(tm.ApplId, sizeof tm.ApplId);
  std::string env_data = TrimBlanks(CStringField(tm.EnvData, sizeof tm.EnvData));
  if (appl_id.empty()) {
    ReportError("trigger message for queue " + queue + " skipped: process " +
                TrimField(tm.ProcessName, sizeof tm.ProcessName) + " has no ApplId");
    return false;
  }
  pid_t pid = 0;
  int error = StartProgram(appl_id, {tmc2, env_data}, &pid);
  if (error != 0) {
    ReportError("cannot start " + appl_id + " for queue " + queue + ": " + std::strerror(error));
    return false;
  }
  ReportInfo("started " + appl_id + " (pid " + std::to_string(pid) + ") for queue " + queue);
  std::string how = WaitForProgram(pid);
  ReportInfo(appl_id + " (pid " + std::to_string(pid) + ") " + how);
  return true;
}

}  // namespace

// Connects, opens the initiation queue and handles trigger messages until
// stopped, the queue manager quiesces, or (with --once) one trigger message
// has been handled.  Malformed messages are reported and skipped.
int TriggerMonitorCommand(const std::string& qmgr, const std::string& initq, bool once) {
  InstallInterruptHandlers();
  Connection connection;
  QueueHandle queue(connection);
  if (!ConnectAndOpen(qmgr, initq, MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING, &connection,
                      &queue)) {
    return kExitFailure;
  }
  // MQTMC2 carries the real name, also when connected to the default.
  std::string qmgr_name;
  mqadmin::AdminStatus status = mqadmin::ResolveQueueManager(qmgr, &qmgr_name);
  if (!status.ok()) {
    ReportAdminFailure("resolve queue manager " + qmgr, status);
    return kExitFailure;
  }
  ReportInfo("trigger monitor started for queue " + initq + " on queue manager " + qmgr_name);

  std::vector<MQBYTE> buffer(kBufferSize);
  while (!Interrupted()) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING |
                  MQGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = kWaitSliceMs;
    MQLONG length = 0;
    MQLONG cc = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    MQGET(connection.hconn(), queue.hobj(), &md, &gmo, static_cast<MQLONG>(buffer.size()),
          buffer.data(), &length, &cc, &reason);
    if (cc == MQCC_FAILED && reason == MQRC_NO_MSG_AVAILABLE) continue;
    if (cc == MQCC_FAILED && reason == MQRC_Q_MGR_QUIESCING) {
      ReportInfo("queue manager " + qmgr_name + " is quiescing; ending");
      return kExitOk;
    }
    if (cc == MQCC_FAILED) {
      ReportReason("MQGET failed for queue " + initq, reason);
      return kExitFailure;
    }
    // A truncated message (2079) has its full length here, so it is
    // reported as malformed by its length; a trigger message always fits.
    std::size_t data_length = length > 0 ? static_cast<std::size_t>(length) : 0;
    MQTM tm;
    std::string problem = ParseTriggerMessage(md, buffer.data(), data_length, &tm);
    if (!problem.empty()) {
      ReportError("malformed trigger message on queue " + initq + " skipped: " + problem);
      continue;
    }
    bool started = RunTriggeredProgram(tm, qmgr_name);
    if (once) return started ? kExitOk : kExitFailure;
  }
  ReportInfo("trigger monitor for queue " + initq + " stopped by signal");
  return kExitOk;
}

}  // namespace qmctl
