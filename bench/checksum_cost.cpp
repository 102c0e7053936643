// checksum_cost.cpp -- what the SQLite store's message checksum costs in
// the MQI loop.
//
// The checksum is pure processor work on the path of every message: one
// CRC-32C over descriptor and body when a get checks it, one per put that
// stores a copy.  So its cost is measured directly, as the time of exactly
// those checksums, paired with its reference: the MQI loop that moves the
// same messages, in interleaved short slices (loop, checksums, loop, ...)
// so that a disk or machine that changes speed during the run weighs on
// both alike.  The figure is the checksums' share of the loop's time.
#include <cstdio>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "core/queue_rules.h"
#include "mqi_loop.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

constexpr int kSliceMessages = 200;

}  // namespace

// --qmgr NAME --count N --size BYTES --outputs K --persistent.  Moves N
// messages in slices of 200 through the MQI loop, each slice followed by
// the checksums the store made for it (1 + K per message).  Returns 0, or
// 1 on any failure.
int RunChecksumCost(const Options& options) {
  std::string qmgr = options.Text("qmgr", "BENCH");
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool persistent = options.Flag("persistent");
  if (outputs < 1 || outputs > 99 || size < 0 || count < 1) {
    std::fprintf(stderr, "checksum: bad --outputs, --size or --count\n");
    return 1;
  }
  if (!FreshQueueManager(qmgr, outputs)) return 1;
  Session session;
  MQHOBJ input = MQHO_NONE;
  std::vector<MQHOBJ> handles(static_cast<size_t>(outputs), MQHO_NONE);
  bool ok = session.Connect(qmgr) &&
            session.Open(InputQueueName(), MQOO_INPUT_SHARED | MQOO_SAVE_ALL_CONTEXT, &input);
  for (int k = 0; ok && k < outputs; ++k)
    ok = session.Open(OutputQueueName(k + 1), MQOO_OUTPUT | MQOO_PASS_ALL_CONTEXT,
                      &handles[static_cast<size_t>(k)]);
  if (!ok) return 1;
  std::vector<char> buffer(static_cast<size_t>(size < 65536 ? 65536 : size));
  MQMD md = MQMD_DEFAULT;
  std::vector<char> body(static_cast<size_t>(size), 'p');
  double loop_s = 0, checksum_s = 0;
  int64_t moved_total = 0;
  volatile uint32_t sink = 0;  // keeps the checksums from being optimised away
  for (int64_t done = 0; done < count; done += kSliceMessages) {
    int64_t slice = count - done < kSliceMessages ? count - done : kSliceMessages;
    if (!Preload(qmgr, InputQueueName(), slice, size, persistent, false)) return 1;
    int64_t moved = 0;
    double start = NowSeconds();
    double last_commit = start;
    if (!CopyAll(&session, input, handles, 0, &buffer, &moved, &last_commit) || moved != slice) {
      std::fprintf(stderr, "checksum: moved %lld of %lld\n", static_cast<long long>(moved),
                   static_cast<long long>(slice));
      return 1;
    }
    loop_s += last_commit - start;
    moved_total += moved;
    start = NowSeconds();
    for (int64_t i = 0; i < slice * (1 + outputs); ++i) {
      md.BackoutCount = static_cast<MQLONG>(i);  // a different descriptor each time
      sink = sink + mqi::MessageChecksum(&md, body.data(), body.size());
    }
    checksum_s += NowSeconds() - start;
  }
  double loop_us = loop_s * 1e6 / static_cast<double>(moved_total);
  double checksum_us = checksum_s * 1e6 / static_cast<double>(moved_total);
  Report("checksum", {{"persistent", persistent ? "Y" : "N"},
                      {"size", std::to_string(size)},
                      {"outputs", std::to_string(outputs)},
                      {"count", std::to_string(moved_total)},
                      {"loop_us_per_msg", Fixed(loop_us, 2)},
                      {"checksum_us_per_msg", Fixed(checksum_us, 3)},
                      {"share_percent", Fixed(loop_us > 0 ? 100 * checksum_us / loop_us : 0, 3)}});
  return 0;
}

}  // namespace bench
