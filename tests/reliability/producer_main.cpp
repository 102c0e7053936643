// producer_main.cpp -- reliability_producer QMGR QUEUE FIRST COUNT BATCH
//
// Puts the numbered messages FIRST .. FIRST+COUNT-1 to QUEUE, persistent,
// in units of work of BATCH messages.  The crash tests kill it with
// SIGKILL at random moments: every batch is then either wholly on the
// queue or not at all.  Exit status 0 when every batch was committed,
// 1 on a failed call (printed, with "committed=N": the messages whose
// MQCMIT returned OK before it), 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reliability_support.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s QMGR QUEUE FIRST COUNT BATCH\n", argv[0]);
    return 2;
  }
  int first = std::atoi(argv[3]);
  int count = std::atoi(argv[4]);
  int batch = std::atoi(argv[5]);
  if (first < 0 || count < 0 || batch < 1) return 2;
  int committed = 0;
  std::string error = reliability::PutInBatches(
      argv[1], argv[2], reliability::NumberedRange(first, count), batch, &committed);
  if (!error.empty()) {
    std::fprintf(stderr, "%s; committed=%d\n", error.c_str(), committed);
    return 1;
  }
  return 0;
}
