// fault_point.h -- the seam through which tests inject faults at named
// points of the queue manager ("after-write", "before-sync", ...).
//
// The library only names the points.  What happens there is defined by a
// test program that links a definition of mqi_test_fault_point (for
// instance one that kills the process with SIGKILL at the point an
// environment variable names); in every other program the weak reference
// stays null and a fault point costs one comparison.
#ifndef MQI_SRC_FAULT_POINT_H
#define MQI_SRC_FAULT_POINT_H

extern "C" void mqi_test_fault_point(const char* point) __attribute__((weak));

namespace mqi {

// Passes `point` to the test program's hook, if it has one.
inline void FaultPoint(const char* point) {
  if (mqi_test_fault_point != nullptr) mqi_test_fault_point(point);
}

}  // namespace mqi

#endif  // MQI_SRC_FAULT_POINT_H
