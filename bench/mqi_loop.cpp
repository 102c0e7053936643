// mqi_loop.cpp -- the MQI loop: what krq does per message, with nothing
// else (no configuration, no log): MQGET under syncpoint, one MQPUT per
// output queue passing all context, MQCMIT.
#include <cstdio>
#include <cstring>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "mqi_loop.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

constexpr int kMaxOutputs = 99;

}  // namespace

bool CopyAll(Session* session, MQHOBJ input, const std::vector<MQHOBJ>& outputs,
             MQLONG extra_get_options, std::vector<char>* buffer, int64_t* moved,
             double* last_commit) {
  MQHCONN hconn = session->hconn();
  for (;;) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING | extra_get_options;
    // A waiting get ends the loop the same way once the queue is empty,
    // after a short wait that is not part of the figure that matters.
    gmo.WaitInterval = 100;
    MQLONG length = 0, cc = 0, rc = 0;
    MQGET(hconn, input, &md, &gmo, static_cast<MQLONG>(buffer->size()), buffer->data(), &length,
          &cc, &rc);
    if (rc == MQRC_NO_MSG_AVAILABLE) return true;
    if (cc != MQCC_OK) {
      PrintFailure("MQGET", cc, rc);
      return false;
    }
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING | MQPMO_PASS_ALL_CONTEXT;
    pmo.Context = input;
    for (MQHOBJ output : outputs) {
      MQPUT(hconn, output, &md, &pmo, length, buffer->data(), &cc, &rc);
      if (cc != MQCC_OK) {
        PrintFailure("MQPUT", cc, rc);
        return false;
      }
    }
    if (!session->Commit()) return false;
    *last_commit = NowSeconds();
    ++*moved;
  }
}

// --qmgr NAME --count N --size BYTES --outputs K --persistent, and --wait
// and --convert to add MQGMO_WAIT and MQGMO_CONVERT to every get as krq
// gives them (so their cost can be told apart).  Builds a fresh queue
// manager, preloads N messages and times the loop that moves them.
// Returns 0, or 1 on any failure.
int RunMqiLoop(const Options& options) {
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool persistent = options.Flag("persistent");
  MQLONG extra = (options.Flag("wait") ? MQGMO_WAIT : 0) |
                 (options.Flag("convert") ? MQGMO_CONVERT : 0);
  if (outputs < 0 || outputs > kMaxOutputs || size < 0) {
    std::fprintf(stderr, "mqi: bad --outputs or --size\n");
    return 1;
  }
  if (!FreshQueueManager(qmgr, outputs) ||
      !Preload(qmgr, InputQueueName(), count, size, persistent, false))
    return 1;
  Session session;
  MQHOBJ input = MQHO_NONE;
  std::vector<MQHOBJ> handles(static_cast<size_t>(outputs), MQHO_NONE);
  bool ok = session.Connect(qmgr) &&
            session.Open(InputQueueName(),
                         MQOO_INPUT_SHARED | MQOO_SAVE_ALL_CONTEXT | MQOO_FAIL_IF_QUIESCING,
                         &input);
  for (int k = 0; ok && k < outputs; ++k)
    ok = session.Open(OutputQueueName(k + 1),
                      MQOO_OUTPUT | MQOO_PASS_ALL_CONTEXT | MQOO_FAIL_IF_QUIESCING,
                      &handles[static_cast<size_t>(k)]);
  if (!ok) return 1;
  std::vector<char> buffer(static_cast<size_t>(size < 65536 ? 65536 : size));
  int64_t moved = 0;
  double start = NowSeconds();
  double last_commit = start;
  ok = CopyAll(&session, input, handles, extra, &buffer, &moved, &last_commit);
  double elapsed = last_commit - start;
  if (!ok || moved != count) {
    std::fprintf(stderr, "mqi: moved %lld of %lld\n", static_cast<long long>(moved),
                 static_cast<long long>(count));
    return 1;
  }
  std::string variant = std::string(options.Flag("wait") ? "W" : "") +
                        (options.Flag("convert") ? "C" : "");
  Fields fields = {{"get", variant.empty() ? "plain" : variant}};
  for (auto& field : ThroughputFields(persistent, size, outputs, count, elapsed))
    fields.push_back(field);
  Report("mqi", fields);
  return 0;
}

}  // namespace bench
