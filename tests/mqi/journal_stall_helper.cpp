// journal_stall_helper.cpp -- the processes of the journal stall tests.
//
//   hold-lock INDEX   take the journal index's mutex (file INDEX) through
//                     the library's own IndexMap, record this process as
//                     its holder, print "locked" and stop (SIGSTOP); once
//                     continued, release it and exit
//   hold-sync INDEX   record this process in every slot of a sync in
//                     flight, each covering everything written, as a
//                     committer does before its fdatasync, print
//                     "syncing" and stop; once continued, give that up
//                     and exit
//   call KIND QMGR QUEUE
//                     prepare KIND, print "ready", wait for a line on
//                     standard input, do it and print "reason N" (the
//                     first failure's reason, else 0):
//                       connect  MQCONN
//                       put      MQPUT of one persistent message "late"
//                                outside syncpoint (connected and opened
//                                before "ready")
//                       persist  five such puts, "p0".."p4" with the pid
//                       commit   five units of work, each one persistent
//                                put "p0".."p4" with the pid and MQCMIT
//                       work     one persistent put "open" inside a unit
//                                of work, left open: after "reason N"
//                                it stops (SIGSTOP); once continued it
//                                backs the unit of work out and exits
//                       show     mqadmin::ShowQueues of every queue
//
// Each dies with its parent (PR_SET_PDEATHSIG), so that a stopped holder
// never outlives a test that was killed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "stores/journal/journal_index.h"

namespace {

namespace journal = mqi::journal;

// Prints one line and makes sure the parent sees it now.
void Report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Maps the index at `path`; exits with status 2 when it cannot.
void MapIndex(const char* path, journal::IndexMap* map) {
  mqi::Status status = map->Open(path);
  if (!status.ok()) {
    Report("error open index " + std::to_string(status.reason) + " " + status.detail);
    std::exit(2);
  }
}

// Takes the index mutex as a store session does; exits with status 2 when
// it cannot.
void LockIndex(journal::Header* h) {
  int rc = pthread_mutex_lock(&h->mutex);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&h->mutex);
  } else if (rc != 0) {
    Report(std::string("error lock ") + std::strerror(rc));
    std::exit(2);
  }
}

int HoldLock(const char* path) {
  journal::IndexMap map;
  MapIndex(path, &map);
  journal::Header* h = map.header();
  LockIndex(h);
  journal::Store(h->holder_pid, static_cast<int32_t>(::getpid()));
  Report("locked");
  ::raise(SIGSTOP);
  journal::Store(h->holder_pid, int32_t{0});
  pthread_mutex_unlock(&h->mutex);
  return 0;
}

int HoldSync(const char* path) {
  journal::IndexMap map;
  MapIndex(path, &map);
  journal::Header* h = map.header();
  int32_t me = static_cast<int32_t>(::getpid());
  // Every sync slot, each covering the whole journal written so far: no
  // committer finds one free, and every one finds its record covered.
  LockIndex(h);
  for (journal::Syncer& s : h->syncers) {
    s.gen = h->generation;
    s.target = ~uint64_t{0};
    s.claim = 1;
    s.pid = me;
  }
  pthread_mutex_unlock(&h->mutex);
  Report("syncing");
  ::raise(SIGSTOP);
  LockIndex(h);
  for (journal::Syncer& s : h->syncers)
    if (s.pid == me) s = journal::Syncer{};
  pthread_mutex_unlock(&h->mutex);
  return 0;
}

// Copies `text` into a 48-character name field, NUL-padded.
void SetName(MQCHAR48 field, const std::string& text) {
  std::memset(field, 0, sizeof(MQCHAR48));
  std::memcpy(field, text.data(), std::min(text.size(), sizeof(MQCHAR48)));
}

// Connects to `qmgr`; returns the reason.
MQLONG Connect(const std::string& qmgr, MQHCONN* hconn) {
  MQCHAR48 name;
  SetName(name, qmgr);
  MQLONG cc = MQCC_FAILED, rc = MQRC_UNEXPECTED_ERROR;
  MQCONN(name, hconn, &cc, &rc);
  return rc;
}

// Puts one persistent message `body`, outside syncpoint unless `syncpoint`;
// returns the reason.
MQLONG PutPersistent(MQHCONN hconn, MQHOBJ hobj, const std::string& body, bool syncpoint = false) {
  MQMD md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;
  MQLONG cc = MQCC_FAILED, rc = MQRC_UNEXPECTED_ERROR;
  MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &rc);
  return rc;
}

int Call(const std::string& kind, const std::string& qmgr, const std::string& queue) {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  bool puts = kind == "put" || kind == "persist" || kind == "commit" || kind == "work";
  if (puts) {
    MQLONG rc = Connect(qmgr, &hconn);
    if (rc == MQRC_NONE) {
      MQOD od = MQOD_DEFAULT;
      SetName(od.ObjectName, queue);
      MQLONG cc = MQCC_FAILED;
      MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
    }
    if (rc != MQRC_NONE) {
      Report("error prepare " + std::to_string(rc));
      return 2;
    }
  } else if (kind != "connect" && kind != "show") {
    Report("error unknown call " + kind);
    return 2;
  }
  Report("ready");
  std::string go;
  std::getline(std::cin, go);
  MQLONG reason = MQRC_NONE;
  if (kind == "connect") {
    reason = Connect(qmgr, &hconn);
  } else if (kind == "show") {
    std::vector<mqadmin::QueueInfo> queues;
    reason = mqadmin::ShowQueues(qmgr, "", &queues).reason;
  } else if (kind == "put") {
    reason = PutPersistent(hconn, hobj, "late");
  } else if (kind == "work") {
    reason = PutPersistent(hconn, hobj, "open", true);
    Report("reason " + std::to_string(reason));
    ::raise(SIGSTOP);
    MQLONG cc = MQCC_FAILED;
    MQBACK(hconn, &cc, &reason);
    MQDISC(&hconn, &cc, &reason);
    return 0;
  } else {
    // persist, or commit: each put its own unit of work.
    bool commit = kind == "commit";
    for (int i = 0; i < 5 && reason == MQRC_NONE; ++i) {
      reason = PutPersistent(hconn, hobj,
                             "p" + std::to_string(i) + " " + std::to_string(::getpid()), commit);
      MQLONG cc = MQCC_FAILED;
      if (commit && reason == MQRC_NONE) MQCMIT(hconn, &cc, &reason);
    }
  }
  Report("reason " + std::to_string(reason));
  // No MQDISC: the store may still be stalled; a connection whose process
  // ended is recovered by the next one.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-lock" && argc == 3) return HoldLock(argv[2]);
  if (mode == "hold-sync" && argc == 3) return HoldSync(argv[2]);
  if (mode == "call" && argc == 5) return Call(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: journal_stall_helper hold-lock INDEX | hold-sync INDEX | "
               "call KIND QMGR QUEUE\n");
  return 2;
}
