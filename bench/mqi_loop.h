// mqi_loop.h -- the copy loop the MQI benchmarks time.
#ifndef KRQ_BENCH_MQI_LOOP_H
#define KRQ_BENCH_MQI_LOOP_H

#include <cstdint>
#include <vector>

#include "mqi_session.h"

namespace bench {

// The copy loop over an open input handle and output handles: MQGET under
// syncpoint, one MQPUT per output passing all context, MQCMIT.  Moves
// messages until the queue is empty; *moved counts them and *last_commit
// is the moment (NowSeconds) the last one was committed.  False on any
// failure other than the empty queue that ends the loop.
bool CopyAll(Session* session, MQHOBJ input, const std::vector<MQHOBJ>& outputs,
             MQLONG extra_get_options, std::vector<char>* buffer, int64_t* moved,
             double* last_commit);

}  // namespace bench

#endif  // KRQ_BENCH_MQI_LOOP_H
