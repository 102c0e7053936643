// main.cpp -- the entry point and the order of a run.
//
// Setup runs step by step while every step reports 0; the first non-zero
// result skips the remaining setup and the transfer.  Shutdown then always
// runs in full and releases exactly what the held flags say is held, so a
// run that failed anywhere still closes its queues, disconnects (unless a
// back-out failed for good: that disconnect would commit), logs its
// statistics and frees its memory.  The exit status is always 0: the
// outcome of a run shows only in its log and on standard output.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "krq/krq.h"
#include "krq/program_name.h"
#include "mq/mq.h"
#include "transfer/transfer.h"

namespace {

// Chooses the configuration file by the argument count (program name
// included): none keeps "krq.ini"; two take the trigger path when the
// first begins with the structure id "TMC ", else the command line; any
// other count is an invocation error, written with the usage text to
// standard output.  Returns KRQ_OK or KRQ_FAILURE.
int32_t ReadInvocation(int argc, char** argv) {
  if (argc == 1) return KRQ_OK;
  if (argc == 3) {
    if (std::strncmp(argv[1], "TMC ", 4) == 0) {
      return GetTriggerParms(argc, argv);
    }
    return GetCmdLineParms(argc, argv);
  }
  std::printf("\nInvalid number of parameters!\n\n");
  std::printf("%s %s\n", ProgramName(argc, argv), usage);
  return KRQ_FAILURE;
}

// Opens every record of the output queue table in table order, whatever
// the earlier opens gave.  Returns the result of the last open, which alone
// decides whether the run goes on; KRQ_OK when there are no records.
int32_t OpenOutputQueues(void) {
  int32_t result = KRQ_OK;
  if (KRQ_Global.OutputQs == nullptr) return result;
  for (MQLONG index = 0; index < KRQ_Global.OutputQCount; index++) {
    result = OpenOutputQueue(&KRQ_Global.OutputQs[index]);
  }
  return result;
}

// Releases what is held, in order: the input queue, every open output
// queue in table order, the backout queue, the connection (left without
// MQDISC when a back-out failed for good); then logs the statistics and
// frees the heap blocks.  Each step runs whatever the earlier ones gave.
void Shutdown(void) {
  if (KRQ_Global.InputQOpen == 1) CloseInputQueue();
  if (KRQ_Global.OutputQs != nullptr) {
    for (MQLONG index = 0; index < KRQ_Global.OutputQCount; index++) {
      if (KRQ_Global.OutputQs[index].IsOpen == 1) {
        CloseOutputQueue(&KRQ_Global.OutputQs[index]);
      }
    }
  }
  if (KRQ_Global.BackoutQOpen == 1) CloseBackoutQueue();
  if (KRQ_Global.Connected == 1) EndConnection();
  PrintStatistics();
  Terminate();
}

}  // namespace

// Runs one KRQ run: setup, transfer, shutdown.  Always returns 0.  A log
// or archive write past the file-size limit would raise SIGXFSZ, whose
// default ends the process on the spot, with nothing logged and the run's
// shutdown skipped; ignored, it makes that write fail like any other.
// SIGTERM and SIGINT end the run after its unit of work (InstallStopSignals).
int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  InstallStopSignals();
  int32_t result = Initialize();
  if (result == KRQ_OK) result = ReadInvocation(argc, argv);
  if (result == KRQ_OK) result = GetInitFileParameters();
  if (result == KRQ_OK) result = ConnectToMqm();
  if (result == KRQ_OK) result = OpenInputQueue();
  if (result == KRQ_OK) result = OpenOutputQueues();
  if (result == KRQ_OK) result = OpenBackoutQueue();
  if (result == KRQ_OK) result = ProcessMessages();
  Shutdown();
  return 0;
}
