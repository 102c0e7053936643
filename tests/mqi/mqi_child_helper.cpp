// mqi_child_helper.cpp -- a small MQI program the multi-process tests start
// as a separate process.  Each command does its MQI work, reports progress
// as one line on standard output, and either exits or waits to be killed.
//
//   hold QMGR IN OUT      get from IN and put three messages to OUT under
//                         syncpoint, print "ready", wait (never commits)
//   commit QMGR IN OUT    the same, then MQCMIT, print "committed", wait
//   exclusive QMGR Q      open Q for exclusive input, print "ready", wait
//   put QMGR Q DELAY_MS   sleep DELAY_MS, put one message and commit, exit
//   shuttle QMGR A B      forever: move one message from A to B (or from B
//                         to A when A is empty) in one unit of work
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mqi.h"

namespace {

// Prints `what` and the reason, then exits with status 2.
[[noreturn]] void Die(const char* what, MQLONG reason) {
  std::printf("error %s %d\n", what, static_cast<int>(reason));
  std::fflush(stdout);
  std::exit(2);
}

// Prints one progress line and makes sure the parent sees it now.
void Report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Copies `text` into a 48-character name field, NUL-padded.
void SetName(MQCHAR48 field, const char* text) {
  std::memset(field, 0, sizeof(MQCHAR48));
  std::memcpy(field, text, std::min(std::strlen(text), sizeof(MQCHAR48)));
}

MQHCONN Connect(const char* qmgr) {
  MQCHAR48 name;
  SetName(name, qmgr);
  MQHCONN hconn;
  MQLONG cc, rc;
  MQCONN(name, &hconn, &cc, &rc);
  if (cc != MQCC_OK) Die("MQCONN", rc);
  return hconn;
}

MQHOBJ Open(MQHCONN hconn, const char* queue, MQLONG options) {
  MQOD od = MQOD_DEFAULT;
  SetName(od.ObjectName, queue);
  MQHOBJ hobj;
  MQLONG cc, rc;
  MQOPEN(hconn, &od, options, &hobj, &cc, &rc);
  if (cc != MQCC_OK) Die("MQOPEN", rc);
  return hobj;
}

void Put(MQHCONN hconn, MQHOBJ hobj, const std::string& body) {
  MQMD md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_SYNCPOINT;
  MQLONG cc, rc;
  MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &rc);
  if (cc != MQCC_OK) Die("MQPUT", rc);
}

// One unit of work: a get from `in` and three copies to `out`.
void CopyUnderSyncpoint(MQHCONN hconn, const char* in, const char* out) {
  MQHOBJ input = Open(hconn, in, MQOO_INPUT_SHARED);
  MQHOBJ output = Open(hconn, out, MQOO_OUTPUT);
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_SYNCPOINT;
  char buffer[1024];
  MQLONG length, cc, rc;
  MQGET(hconn, input, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  if (cc != MQCC_OK) Die("MQGET", rc);
  for (int i = 0; i < 3; ++i) Put(hconn, output, std::string(buffer, length));
}

// Moves one message from `from` to `to` under syncpoint and commits;
// false when `from` is empty.
bool MoveOne(MQHCONN hconn, MQHOBJ from, MQHOBJ to) {
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = MQGMO_SYNCPOINT;
  char buffer[1024];
  MQLONG length, cc, rc;
  MQGET(hconn, from, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  if (rc == MQRC_NO_MSG_AVAILABLE) return false;
  if (cc != MQCC_OK) Die("MQGET", rc);
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_SYNCPOINT;
  MQMD out = MQMD_DEFAULT;
  std::memcpy(out.MsgId, md.MsgId, sizeof out.MsgId);
  out.Persistence = md.Persistence;
  MQPUT(hconn, to, &out, &pmo, length, buffer, &cc, &rc);
  if (cc != MQCC_OK) Die("MQPUT", rc);
  MQCMIT(hconn, &cc, &rc);
  if (cc != MQCC_OK) Die("MQCMIT", rc);
  return true;
}

[[noreturn]] void WaitForKill() {
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string command = argv[1];
  MQHCONN hconn = Connect(argv[2]);
  if (command == "hold" && argc == 5) {
    CopyUnderSyncpoint(hconn, argv[3], argv[4]);
    Report("ready");
    WaitForKill();
  }
  if (command == "commit" && argc == 5) {
    CopyUnderSyncpoint(hconn, argv[3], argv[4]);
    MQLONG cc, rc;
    MQCMIT(hconn, &cc, &rc);
    if (cc != MQCC_OK) Die("MQCMIT", rc);
    Report("committed");
    WaitForKill();
  }
  if (command == "exclusive") {
    Open(hconn, argv[3], MQOO_INPUT_EXCLUSIVE);
    Report("ready");
    WaitForKill();
  }
  if (command == "shuttle" && argc == 5) {
    MQHOBJ a_in = Open(hconn, argv[3], MQOO_INPUT_SHARED);
    MQHOBJ a_out = Open(hconn, argv[3], MQOO_OUTPUT);
    MQHOBJ b_in = Open(hconn, argv[4], MQOO_INPUT_SHARED);
    MQHOBJ b_out = Open(hconn, argv[4], MQOO_OUTPUT);
    Report("ready");
    while (true) {
      while (MoveOne(hconn, a_in, b_out)) {
      }
      while (MoveOne(hconn, b_in, a_out)) {
      }
    }
  }
  if (command == "put" && argc == 5) {
    MQHOBJ output = Open(hconn, argv[3], MQOO_OUTPUT);
    Report("ready");
    ::usleep(static_cast<useconds_t>(std::atoi(argv[4])) * 1000);
    Put(hconn, output, "from child");
    MQLONG cc, rc;
    MQCMIT(hconn, &cc, &rc);
    if (cc != MQCC_OK) Die("MQCMIT", rc);
    MQDISC(&hconn, &cc, &rc);
    Report("done");
    return 0;
  }
  return 64;
}
