// make_queue.cpp -- a C++ program outside the tree: creates a queue manager
// and one queue through the installed mqi_admin.h, or, with --depth, prints
// a queue's depth.
//
// Usage: make_queue QMGR QUEUE [--depth].  Exit status 0 on success, 1
// with a line on standard error when the queue manager refuses.
#include <mqi_admin.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reports a refused administration call and gives the exit status for it.
int Refused(const char* what, const mqadmin::AdminStatus& status) {
  std::fprintf(stderr, "make_queue: %s failed: %d %s\n", what, static_cast<int>(status.reason),
               status.detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--depth")) {
    std::fprintf(stderr, "usage: make_queue QMGR QUEUE [--depth]\n");
    return 2;
  }
  const std::string qmgr = argv[1], queue = argv[2];
  if (argc == 4) {
    std::vector<mqadmin::QueueInfo> queues;
    mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, queue, &queues);
    if (!status.ok()) return Refused("show", status);
    if (queues.size() != 1) return Refused("show", {MQRC_UNKNOWN_OBJECT_NAME, "not one queue"});
    std::printf("%lld\n", static_cast<long long>(queues[0].depth));
    return 0;
  }
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(qmgr, 1208, false);
  if (!status.ok()) return Refused("create queue manager", status);
  status = mqadmin::DefineQueue(qmgr, queue, {});
  if (!status.ok()) return Refused("define queue", status);
  std::printf("make_queue: queue %s on %s\n", queue.c_str(), qmgr.c_str());
  return 0;
}
