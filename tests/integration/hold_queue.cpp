// hold_queue.cpp -- keeps a queue open for exclusive input, for the tests.
//
// Usage: hold_queue QMGR QUEUE.  Prints "ready" once the queue is open,
// then holds it until its standard input reaches end of file, so the test
// that started it decides exactly when the queue is released.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mqi.h"

// Copies text into a 48-character name field, NUL-padded.
static void SetName(MQCHAR* field, const char* text) {
  std::memset(field, 0, MQ_Q_NAME_LENGTH);
  std::memcpy(field, text,
              std::min<size_t>(std::strlen(text), MQ_Q_NAME_LENGTH));
}

// Opens the queue, reports "ready", waits for end of input, releases it.
// Exit status 0 on success, 1 when the queue could not be held.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QMGR QUEUE\n", argv[0]);
    return 1;
  }
  MQCHAR48 qmgr;
  SetName(qmgr, argv[1]);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQCONN(qmgr, &hconn, &compCode, &reason);
  if (compCode != MQCC_OK) {
    std::printf("connect failed %d\n", reason);
    return 1;
  }
  MQOD objDesc = MQOD_DEFAULT;
  SetName(objDesc.ObjectName, argv[2]);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQOPEN(hconn, &objDesc, MQOO_INPUT_EXCLUSIVE + MQOO_FAIL_IF_QUIESCING, &hobj,
         &compCode, &reason);
  if (compCode != MQCC_OK) {
    std::printf("open failed %d\n", reason);
    MQDISC(&hconn, &compCode, &reason);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  MQCLOSE(hconn, &hobj, MQCO_NONE, &compCode, &reason);
  MQDISC(&hconn, &compCode, &reason);
  return 0;
}
