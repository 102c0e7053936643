// fuzz_journal_recovery.cpp -- the journal store's recovery over arbitrary
// journal bytes.
//
// One journal queue manager with two queues in a scratch data directory.
// Each input becomes the record area of its only segment file (behind a
// valid segment header, so that the records themselves are what is
// fuzzed); the shared index is thrown away, as after a reboot, and a
// connection rebuilds it from the journal.  Every message it then offers
// must come out of a browse and a get whole (the store checks each against
// its checksum), and the rebuild must be stable: a second rebuild from what
// the first left finds the same number of messages on each queue.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mqi.h"
#include "mqi_admin.h"
#include "stores/journal/journal_format.h"

namespace {

const char kQMgr[] = "FUZZJ";
const char* const kQueues[] = {"FUZZ.Q1", "FUZZ.Q2"};
std::string folder;

// Writes `data` as segment 0, the journal's only file: a valid header,
// then the bytes.  Files an earlier input's calls added (a segment the
// drain rolled into, a spare) go first: they belong to another journal,
// and a journal mixing two histories is no state the store can make.
void WriteSegment(const uint8_t* data, size_t size) {
  if (DIR* dir = ::opendir((folder + "/journal").c_str())) {
    while (struct dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ::unlink((folder + "/journal/" + entry->d_name).c_str());
    ::closedir(dir);
  }
  uint64_t total = mqi::journal::kSegmentHeaderBytes + size;
  total = std::max<uint64_t>(65536, (total + 4095) / 4096 * 4096);
  std::vector<char> bytes(total, 0);
  mqi::journal::SegmentHeader header = mqi::journal::MakeSegmentHeader(1, 1, total);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (size > 0) std::memcpy(bytes.data() + mqi::journal::kSegmentHeaderBytes, data, size);
  std::string path = folder + "/journal/seg-0000";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  fuzz::Check(fd >= 0, "segment file cannot be written");
  fuzz::Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
              "segment file short write");
  ::close(fd);
}

// The depth of each queue as a fresh rebuild finds it.
std::vector<int64_t> Depths() {
  ::unlink((folder + "/index").c_str());
  std::vector<int64_t> depths;
  for (const char* queue : kQueues) {
    std::vector<mqadmin::QueueInfo> info;
    mqadmin::AdminStatus status = mqadmin::ShowQueues(kQMgr, queue, &info);
    fuzz::Check(status.ok() && info.size() == 1, "show failed after a rebuild");
    depths.push_back(info.empty() ? -1 : info[0].depth);
  }
  return depths;
}

// Browses and then gets every message of every queue; each must come out
// whole or be refused as damaged (2195), never anything else.
void DrainAll() {
  MQCHAR48 name = {};
  std::memcpy(name, kQMgr, sizeof kQMgr - 1);
  MQHCONN hconn;
  MQLONG cc, rc;
  MQCONN(name, &hconn, &cc, &rc);
  fuzz::Check(rc == MQRC_NONE, "connect failed after a rebuild");
  if (rc != MQRC_NONE) return;
  std::vector<char> buffer(1 << 20);
  for (const char* queue : kQueues) {
    MQOD od = MQOD_DEFAULT;
    std::strncpy(od.ObjectName, queue, sizeof od.ObjectName);
    MQHOBJ hobj;
    MQOPEN(hconn, &od, MQOO_INPUT_SHARED | MQOO_BROWSE, &hobj, &cc, &rc);
    fuzz::Check(rc == MQRC_NONE, "open failed after a rebuild");
    for (MQLONG mode : {MQGMO_BROWSE_FIRST, 0}) {
      MQLONG options = mode;
      for (int i = 0; i < 100000; ++i) {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = options | MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
        MQLONG length = 0;
        MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length,
              &cc, &rc);
        if (rc == MQRC_NO_MSG_AVAILABLE) break;
        fuzz::Check(
            rc == MQRC_NONE || rc == MQRC_TRUNCATED_MSG_ACCEPTED || rc == MQRC_UNEXPECTED_ERROR,
            "a recovered message came out with an unexpected reason");
        if (mode == MQGMO_BROWSE_FIRST) options = MQGMO_BROWSE_NEXT;
      }
    }
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
  }
  MQDISC(&hconn, &cc, &rc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string data = fuzz::ScratchFolder("journal");
  setenv("MQI_DATA", data.c_str(), 1);
  setenv("MQI_STORE", "journal", 1);
  fuzz::SilenceStandardOutput();
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(kQMgr, 1208, true);
  fuzz::Check(status.ok(), "queue manager cannot be created");
  for (const char* queue : kQueues)
    fuzz::Check(mqadmin::DefineQueue(kQMgr, queue, {}).ok(), "queue cannot be defined");
  folder = data + "/" + kQMgr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  WriteSegment(data, size);
  std::vector<int64_t> first = Depths();
  std::vector<int64_t> second = Depths();
  fuzz::Check(first == second, "a second rebuild found other messages than the first");
  DrainAll();
  return 0;
}
