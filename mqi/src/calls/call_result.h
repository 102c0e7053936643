// call_result.h -- how each MQI call reports its outcome.
#ifndef MQI_SRC_CALL_RESULT_H
#define MQI_SRC_CALL_RESULT_H

#include <exception>
#include <new>

#include "mqi.h"

namespace mqi {

// The completion code that goes with `reason` when it is a failure.
struct CallResult {
  MQLONG comp = MQCC_OK;
  MQLONG reason = MQRC_NONE;
};

inline CallResult Succeeded() { return {MQCC_OK, MQRC_NONE}; }
inline CallResult Warned(MQLONG reason) { return {MQCC_WARNING, reason}; }
inline CallResult Failed(MQLONG reason) { return {MQCC_FAILED, reason}; }

// Runs `body` (returning a CallResult) and stores its outcome.  No C++
// exception crosses the C boundary: out of memory is 2071, anything else
// 2195.  Without somewhere to report to, the call does nothing at all.
template <typename Body>
void RunCall(PMQLONG comp, PMQLONG reason, Body body) {
  if (comp == nullptr || reason == nullptr) return;
  CallResult result;
  try {
    result = body();
  } catch (const std::bad_alloc&) {
    result = Failed(MQRC_STORAGE_NOT_AVAILABLE);
  } catch (...) {
    result = Failed(MQRC_UNEXPECTED_ERROR);
  }
  *comp = result.comp;
  *reason = result.reason;
}

}  // namespace mqi

#endif  // MQI_SRC_CALL_RESULT_H
