// mqi_session.cpp -- see mqi_session.h.
#include "mqi_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mqi_admin.h"

namespace bench {

namespace {

// Deep enough for the largest depth measured plus its quit message.
constexpr MQLONG kBenchMaxDepth = 1000000;
constexpr int kPreloadBatch = 500;

// Copies name into a fixed MQI field, NUL-padded.
void SetName(MQCHAR* field, size_t size, const std::string& name) {
  std::memset(field, 0, size);
  std::memcpy(field, name.data(), name.size() < size ? name.size() : size);
}

}  // namespace

std::string InputQueueName() { return "BENCH.IN"; }

std::string OutputQueueName(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "BENCH.OUT%02d", k);
  return name;
}

void PrintFailure(const char* what, MQLONG cc, MQLONG rc) {
  std::fprintf(stderr, "%s CC=%d RC=%d\n", what, static_cast<int>(cc), static_cast<int>(rc));
}

// A missing queue manager is fine to delete-fail on; every other step must
// succeed.  Refuses to run without MQI_DATA: it deletes a queue manager,
// which must never be one in a user's own data directory.
bool FreshQueueManager(const std::string& qmgr, int outputs) {
  const char* data = std::getenv("MQI_DATA");
  if (data == nullptr || data[0] == '\0') {
    std::fprintf(stderr, "set MQI_DATA to a scratch folder first\n");
    return false;
  }
  mqadmin::DeleteQueueManager(qmgr);
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(qmgr, 1208, true);
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = kBenchMaxDepth;
  for (int k = 0; status.ok() && k <= outputs; ++k)
    status = mqadmin::DefineQueue(qmgr, k == 0 ? InputQueueName() : OutputQueueName(k), attributes);
  if (!status.ok())
    std::fprintf(stderr, "queue manager setup: %d %s\n", static_cast<int>(status.reason),
                 status.detail.c_str());
  return status.ok();
}

Session::~Session() {
  if (connected_) Disconnect();
}

bool Session::Connect(const std::string& qmgr) {
  MQCHAR48 name;
  SetName(name, sizeof name, qmgr);
  MQLONG cc = 0, rc = 0;
  MQCONN(name, &hconn_, &cc, &rc);
  if (cc != MQCC_OK) {
    PrintFailure("MQCONN", cc, rc);
    return false;
  }
  connected_ = true;
  return true;
}

bool Session::Open(const std::string& queue, MQLONG options, MQHOBJ* hobj) {
  MQOD od = MQOD_DEFAULT;
  SetName(od.ObjectName, sizeof od.ObjectName, queue);
  MQLONG cc = 0, rc = 0;
  MQOPEN(hconn_, &od, options, hobj, &cc, &rc);
  if (cc != MQCC_OK) PrintFailure(("MQOPEN " + queue).c_str(), cc, rc);
  return cc == MQCC_OK;
}

bool Session::Put(MQHOBJ hobj, const void* body, MQLONG length, bool persistent, bool syncpoint,
                  MQLONG feedback) {
  MQMD md = MQMD_DEFAULT;
  md.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
  md.Feedback = feedback;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = (syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT) | MQPMO_NEW_MSG_ID;
  MQLONG cc = 0, rc = 0;
  MQPUT(hconn_, hobj, &md, &pmo, length, const_cast<void*>(body), &cc, &rc);
  if (cc != MQCC_OK) PrintFailure("MQPUT", cc, rc);
  return cc == MQCC_OK;
}

bool Session::Commit() {
  MQLONG cc = 0, rc = 0;
  MQCMIT(hconn_, &cc, &rc);
  if (cc != MQCC_OK) PrintFailure("MQCMIT", cc, rc);
  return cc == MQCC_OK;
}

bool Session::Disconnect() {
  MQLONG cc = 0, rc = 0;
  MQDISC(&hconn_, &cc, &rc);
  connected_ = false;
  if (cc != MQCC_OK) PrintFailure("MQDISC", cc, rc);
  return cc == MQCC_OK;
}

// Batches of kPreloadBatch puts per unit of work keep the preload quick
// without one huge transaction.
bool Preload(const std::string& qmgr, const std::string& queue, int64_t count, int size,
             bool persistent, bool quit) {
  Session session;
  MQHOBJ hobj = MQHO_NONE;
  if (!session.Connect(qmgr) || !session.Open(queue, MQOO_OUTPUT, &hobj)) return false;
  std::vector<char> body(static_cast<size_t>(size), 'p');
  for (int64_t i = 0; i < count; ++i) {
    if (!session.Put(hobj, body.data(), size, persistent, true)) return false;
    if ((i + 1) % kPreloadBatch == 0 && !session.Commit()) return false;
  }
  if (quit && !session.Put(hobj, "", 0, persistent, true, MQFB_QUIT)) return false;
  return session.Commit() && session.Disconnect();
}

}  // namespace bench
