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
//   moves QMGR A B N      as shuttle, but N moves, then disconnect, print
//                         "moved", exit
//   fill QMGR Q           put under syncpoint to Q until a put is refused
//                         with 2053 (full), commit, print "put N", exit
//   browse QMGR Q [FDS]   connect, browse Q from first to last, print
//                         "browsed N reason R" (N messages seen, R the
//                         reason that ended the browse), disconnect, exit;
//                         with FDS, first one such round unprinted, then
//                         the printed one with at most FDS descriptors
#include <sys/resource.h>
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

// One connection browsing `queue` from first to last: the messages seen
// and the reason that ended the browse (MQCONN's or MQOPEN's when those
// failed: *failed_call names it).
int BrowseAll(const char* qmgr, const char* queue, MQLONG* reason, const char** failed_call) {
  MQCHAR48 name;
  SetName(name, qmgr);
  MQHCONN hconn;
  MQLONG cc;
  MQCONN(name, &hconn, &cc, reason);
  *failed_call = "MQCONN";
  if (cc != MQCC_OK) return 0;
  MQOD od = MQOD_DEFAULT;
  SetName(od.ObjectName, queue);
  MQHOBJ hobj;
  MQOPEN(hconn, &od, MQOO_BROWSE, &hobj, &cc, reason);
  *failed_call = "MQOPEN";
  int seen = 0;
  MQLONG options = MQGMO_BROWSE_FIRST;
  while (cc == MQCC_OK) {
    *failed_call = nullptr;
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options | MQGMO_NO_SYNCPOINT;
    static char buffer[65536];
    MQLONG length = 0;
    MQGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, reason);
    if (cc == MQCC_OK) ++seen;
    options = MQGMO_BROWSE_NEXT;
  }
  MQLONG rc;
  MQDISC(&hconn, &cc, &rc);
  return seen;
}

// The browse command (see the top of the file).
int Browse(int argc, char** argv) {
  MQLONG reason = 0;
  const char* failed_call = nullptr;
  if (argc == 5) {
    // The sanitizers' checks need descriptors of their own the first time
    // they meet a piece of code; after this round they have met it, so the
    // limited round below sees only what the library does.
    BrowseAll(argv[2], argv[3], &reason, &failed_call);
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(std::atol(argv[4]));
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 70;
  }
  int seen = BrowseAll(argv[2], argv[3], &reason, &failed_call);
  if (failed_call != nullptr) Die(failed_call, reason);
  std::printf("browsed %d reason %d\n", seen, static_cast<int>(reason));
  std::fflush(stdout);
  return 0;
}

[[noreturn]] void WaitForKill() {
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string command = argv[1];
  if (command == "browse") return Browse(argc, argv);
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
  if (command == "moves" && argc == 6) {
    MQHOBJ a_in = Open(hconn, argv[3], MQOO_INPUT_SHARED);
    MQHOBJ a_out = Open(hconn, argv[3], MQOO_OUTPUT);
    MQHOBJ b_in = Open(hconn, argv[4], MQOO_INPUT_SHARED);
    MQHOBJ b_out = Open(hconn, argv[4], MQOO_OUTPUT);
    Report("ready");
    // Each move one unit of work; a queue that is empty (the others took
    // its messages) sends this one the other way.
    bool forward = true;
    for (int left = std::atoi(argv[5]); left > 0;) {
      if (forward ? MoveOne(hconn, a_in, b_out) : MoveOne(hconn, b_in, a_out)) --left;
      else forward = !forward;
    }
    MQLONG cc, rc;
    MQDISC(&hconn, &cc, &rc);
    if (cc != MQCC_OK) Die("MQDISC", rc);
    Report("moved");
    return 0;
  }
  // fill: puts under syncpoint until the queue is full, then commits;
  // fill-now: the same with each put outside syncpoint.
  if ((command == "fill" || command == "fill-now") && argc == 4) {
    MQHOBJ output = Open(hconn, argv[3], MQOO_OUTPUT);
    int put = 0;
    for (;; ++put) {
      MQMD md = MQMD_DEFAULT;
      MQPMO pmo = MQPMO_DEFAULT;
      pmo.Options = command == "fill" ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;
      char body[] = "place";
      MQLONG cc, rc;
      MQPUT(hconn, output, &md, &pmo, sizeof body - 1, body, &cc, &rc);
      if (rc == MQRC_Q_FULL) break;
      if (cc != MQCC_OK) Die("MQPUT", rc);
    }
    MQLONG cc, rc;
    MQCMIT(hconn, &cc, &rc);
    if (cc != MQCC_OK) Die("MQCMIT", rc);
    MQDISC(&hconn, &cc, &rc);
    std::printf("put %d\n", put);
    std::fflush(stdout);
    return 0;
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
